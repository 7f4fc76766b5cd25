#include "cast/format.h"

#include <cmath>

#include "base/strings.h"
#include "json/reader.h"
#include "json/writer.h"

namespace zel::cast {
namespace {

std::string member(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.Find(name);
  return v != nullptr && v->IsString() ? v->AsString() : std::string();
}

int dimension(const json::Value& obj, std::string_view name, int fallback) {
  const json::Value* v = obj.Find(name);
  if (v == nullptr || !v->IsNumber()) return fallback;
  double d = v->AsDouble();
  return d >= 1 && d <= 10000 ? static_cast<int>(d) : fallback;
}

}  // namespace

std::string EncodeHeader(const Header& h) {
  const SessionMeta& m = h.meta;
  std::string out;
  out.reserve(512);
  out += R"({"env":{"SHELL":)";
  json::AppendString(out, h.shell);
  out += R"(,"TERM":)";
  json::AppendString(out, h.term);
  out += Sprintf(R"(},"height":%d,"meta":{"session_id":)", h.height > 0 ? h.height : 24);
  json::AppendString(out, m.SessionID);
  out += R"(,"user":)";
  json::AppendString(out, m.User);
  out += R"(,"host":)";
  json::AppendString(out, m.Host);
  out += R"(,"device_id":)";
  json::AppendString(out, m.DeviceID);
  out += R"(,"gateway_url":)";
  json::AppendString(out, m.GatewayURL);
  out += R"(,"request_id":)";
  json::AppendString(out, m.RequestID);
  out += R"(,"started_at":)";
  json::AppendString(out, m.StartedAt);
  out += Sprintf(R"(},"timestamp":%lld,"title":)", static_cast<long long>(h.timestamp));
  json::AppendString(out, h.title);
  out += Sprintf(R"(,"version":2,"width":%d})", h.width > 0 ? h.width : 80);
  out += '\n';
  return out;
}

Result<Header> ParseHeader(std::string_view line) {
  auto v = json::Parse(line);
  if (!v) return Fail(v.error());
  if (!v->IsObject()) return Fail(Error::New("the first line is no JSON object"));
  const json::Value* version = v->Find("version");
  if (version == nullptr || !version->IsNumber() || version->AsDouble() != 2) {
    return Fail(Error::New("not an asciicast version 2 header"));
  }
  Header h;
  h.width = dimension(*v, "width", 80);
  h.height = dimension(*v, "height", 24);
  // Only a time a clock could give: converting a far larger number is undefined.
  if (const json::Value* ts = v->Find("timestamp"); ts != nullptr && ts->IsNumber()) {
    double d = ts->AsDouble();
    if (d > 0 && d < 1e12) h.timestamp = static_cast<std::int64_t>(d);
  }
  h.title = member(*v, "title");
  h.shell.clear();
  if (const json::Value* env = v->Find("env"); env != nullptr && env->IsObject()) {
    h.shell = member(*env, "SHELL");
    h.term = member(*env, "TERM");
  }
  if (const json::Value* m = v->Find("meta"); m != nullptr && m->IsObject()) {
    h.meta.SessionID = member(*m, "session_id");
    h.meta.User = member(*m, "user");
    h.meta.Host = member(*m, "host");
    h.meta.DeviceID = member(*m, "device_id");
    h.meta.GatewayURL = member(*m, "gateway_url");
    h.meta.RequestID = member(*m, "request_id");
    h.meta.StartedAt = member(*m, "started_at");
  }
  return h;
}

void AppendEventTime(std::string& out, double seconds) {
  out.push_back('[');
  json::AppendNumber(out, seconds);
}

void AppendEventData(std::string& out, std::string_view code, std::string_view data) {
  out.push_back(',');
  json::AppendString(out, code);
  out.push_back(',');
  json::AppendString(out, data);
  out.append("]\n");
}

std::string EncodeEvent(const Event& ev) {
  std::string out;
  AppendEventTime(out, ev.time);
  AppendEventData(out, ev.code, ev.data);
  return out;
}

std::optional<Event> ParseEventLine(std::string_view line) {
  auto v = json::Parse(line);
  if (!v || !v->IsArray() || v->AsArray().size() != 3) return std::nullopt;
  const json::Array& a = v->AsArray();
  if (!a[0].IsNumber() || !a[1].IsString() || !a[2].IsString()) return std::nullopt;
  double t = a[0].AsDouble();
  if (!std::isfinite(t) || t < 0) return std::nullopt;
  return Event{t, a[1].AsString(), a[2].AsString()};
}

double OffsetSeconds(std::chrono::nanoseconds since_start) {
  auto ns = since_start.count();
  // Whole seconds and the fraction separately, so long sessions keep nanosecond precision.
  return static_cast<double>(ns / 1000000000) +  // NOLINT(bugprone-integer-division)
         static_cast<double>(ns % 1000000000) / 1e9;
}

}  // namespace zel::cast
