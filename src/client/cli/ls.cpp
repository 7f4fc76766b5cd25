/*
 * Fetches the servers this device may reach and prints them as an aligned table or as JSON. runLs
 * drives it: listServers needs the key ID from deviceKeyID before it can ask the Gateway, and a
 * failure in either returns before anything is written. Both formatters build the whole text first
 * and take the ports from serverPorts, so table and JSON agree on them.
 */
#include "client/cli/ls.h"

#include "base/strings.h"
#include "base/unicode.h"
#include "client/device/key_store.h"
#include "client/gateway/client.h"
#include "client/session/port.h"
#include "json/writer.h"

namespace zel::cli {

// Code points, which is what a terminal lines up for the names zel meets.
std::size_t displayWidth(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    // DecodeRune moves i past the code point it read, which is why the loop has no step of its
    // own.
    DecodeRune(s, i);
    ++n;
  }
  return n;
}

Result<std::string> deviceKeyID() {
  // Recovery comes before the load, so that the signer is read after an interrupted key rotation
  // has been dealt with.
  device::recoverInterruptedDeviceKeyRotation();
  auto signer = device::loadDeviceSigner();
  if (!signer) {
    if (signer.error().Is(device::errDeviceNotEnrolled)) {
      return Fail(Error::New("this device is not enrolled: run 'zel enroll' first"));
    }
    return Fail(signer.error().Wrap("device key error"));
  }
  return (*signer)->KeyID();
}

Result<std::vector<protocol::Server>> listServers(const Settings& settings) {
  ZEL_TRY_ASSIGN(auto key_id, deviceKeyID());
  auto client = gateway::NewClient(settings.gatewayURL);
  ZEL_TRY_ASSIGN_WRAP(auto servers, client.ListServers(key_id),
                      "could not list the servers of " + TerminalSafe(settings.gatewayURL));
  return servers;
}

std::vector<std::int64_t> serverPorts(const protocol::Server& s) {
  // The list wins over the single port: Ports {2222, 22} with Port 22 gives {2222, 22}, while an
  // empty list with Port 0 gives none.
  if (!s.Ports.empty()) return s.Ports;
  if (s.Port > 0) return {s.Port};
  return {};
}

std::string formatServers(const std::vector<protocol::Server>& servers) {
  std::vector<std::string> names;
  std::size_t width = 0;
  for (const auto& s : servers) {
    // The Gateway's text: shown, never able to drive the terminal.
    names.push_back(TerminalSafe(s.Hostname));
    width = std::max(width, displayWidth(names.back()));
  }
  std::string out;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto ports = serverPorts(servers[i]);
    // With names of 3 and 6 columns the short one gets 6 - 3 + 2 = 5 spaces and the long one 2, so
    // the ports line up.
    out += names[i] + std::string(width - displayWidth(names[i]) + 2, ' ');
    out += ports.empty() ? "-" : session::formatInts(ports);
    out += "\n";
  }
  return out;
}

std::string formatServersJSON(const std::vector<protocol::Server>& servers) {
  json::Array list;
  for (const auto& s : servers) {
    json::Array ports;
    for (std::int64_t p : serverPorts(s)) ports.emplace_back(static_cast<double>(p));
    list.emplace_back(json::Object{{"host", s.Hostname}, {"ports", std::move(ports)}});
  }
  auto text = json::Write(json::Value(std::move(list)));
  return (text ? *text : std::string("[]")) + "\n";
}

Result<void> runLs(const Settings& settings, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto servers, listServers(settings));
  std::string text;
  // JSON is chosen before the empty check, so a script gets an empty array rather than a sentence
  // it cannot parse.
  if (settings.json) {
    text = formatServersJSON(servers);
  } else if (servers.empty()) {
    text = "No servers are listed for this device.\n";
  } else {
    text = formatServers(servers);
  }
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
  return {};
}

std::unique_ptr<Command> newLsCmd() {
  auto cmd = std::make_unique<Command>("ls", "List the servers this device may reach");
  cmd->Long(
      "List the servers this device may reach, as the Gateway lists them, one per line with their SSH ports.\n"
      "The first port of a server is the one 'zel connect' uses unless -p says otherwise.");
  cmd->AddFlag(Flag::Bool("json", "Print the list as JSON", &Settings::json));
  cmd->WithArgs(Args::kNone).Run([](Command&, const Settings& settings) { return runLs(settings, stdout); });
  return cmd;
}

}  // namespace zel::cli
