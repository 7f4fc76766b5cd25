#include "client/cli/connect.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/strings.h"
#include "base/unicode.h"
#include "client/gateway/identity.h"
#include "client/gateway/reach.h"
#include "client/session/session.h"

namespace zel::cli {
namespace {

// Shortest text that reads back as the same double: plain decimal for
// decimal exponents -4..5, else mantissa and a signed exponent of at least
// two digits ("1e+06", "1.5e-07").
std::string formatNumber(double d) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  auto e = s.find('e');
  if (e == std::string::npos) return s;  // inf / nan, not produced by JSON
  const char* digits = s.c_str() + e + 1;
  if (*digits == '+') ++digits;  // from_chars takes no plus sign
  int exp = 0;
  std::from_chars(digits, s.c_str() + s.size(), exp);
  if (d == 0 || (exp >= -4 && exp < 6)) {
    auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return std::string(buf, fixed.ptr);
  }
  return s;
}

void appendValue(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      out += "<nil>";
      break;
    case json::Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      break;
    case json::Value::Kind::kNumber:
      out += formatNumber(v.AsDouble());
      break;
    case json::Value::Kind::kString:
      out += v.AsString();
      break;
    case json::Value::Kind::kArray: {
      out += "[";
      bool first = true;
      for (const auto& e : v.AsArray()) {
        if (!first) out += " ";
        first = false;
        appendValue(out, e);
      }
      out += "]";
      break;
    }
    case json::Value::Kind::kObject: {
      // json::Object keeps its members sorted by name already.
      out += "map[";
      bool first = true;
      for (const auto& [name, e] : v.AsObject()) {
        if (!first) out += " ";
        first = false;
        out += name;
        out += ":";
        appendValue(out, e);
      }
      out += "]";
      break;
    }
  }
}

}  // namespace

std::string formatValue(const json::Value& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

Target parseTarget(std::string_view target) {
  // "@" is ASCII, so the first byte equal to it is also the first code point.
  if (auto at = target.find('@'); at != std::string_view::npos) {
    return Target{ToLower(target.substr(0, at)), std::string(target.substr(at + 1))};
  }
  const char* user = std::getenv("USER");
  return Target{ToLower(user != nullptr && *user != '\0' ? user : "root"), std::string(target)};
}

Result<session::SshExtras> sshExtras(const Settings& settings) {
  session::SshExtras extras;
  const std::pair<const char*, const std::vector<std::string>*> kinds[] = {
      {"-L", &settings.localForwards}, {"-R", &settings.remoteForwards}, {"-D", &settings.dynamicForwards}};
  for (const auto& [flag, values] : kinds) {
    for (const std::string& v : *values) {
      // ssh would take the value as its own option otherwise.
      if (v.empty() || v[0] == '-') return Fail(Errorf("invalid %s value %s", flag, Quote(v).c_str()));
      extras.options.push_back(flag);
      extras.options.push_back(v);
    }
  }
  if (settings.forwardAgent) extras.options.push_back("-A");
  if (settings.forwardX11) extras.options.push_back("-X");
  extras.command = settings.remoteCommand;
  return extras;
}

Result<void> runConnect(const Settings& settings, const std::string& target) {
  ZEL_TRY_ASSIGN(auto extras, sshExtras(settings));
  auto t = parseTarget(target);
  auto s = session::NewSession(settings.gatewayURL, settings.logServerAddr);
  s.SetReason(settings.connectReason);
  return s.Run(t.user, t.host, settings.connectPort, extras);
}

Result<void> runStatusTo(const Settings& settings, std::FILE* out) {
  auto s = session::NewSession(settings.gatewayURL, "");
  auto health = s.CheckHealth();
  if (!health) {
    // The update-required text says it all, and main prints the error: a
    // line of our own beside it would say the same thing twice.
    if (health.error().Is(gateway::ErrUpdateRequired)) return Fail(health.error());
    if (auto why = gateway::ExplainUnreachable(health.error())) {
      return Fail(health.error().Wrapf("Gateway unreachable: %w (" + why->cause + "; fix: " + why->fix + ")"));
    }
    return Fail(health.error().Wrap("Gateway unreachable"));
  }
  std::string text = "Gateway: " + settings.gatewayURL + "\n";
  // Names and values are the Gateway's texts: shown, never able to drive the terminal.
  for (const auto& [name, value] : *health) {
    text += "  " + TerminalSafe(name) + ": " + TerminalSafe(formatValue(value)) + "\n";
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return {};
}

Result<void> runStatus(const Settings& settings) { return runStatusTo(settings, stdout); }

}  // namespace zel::cli
