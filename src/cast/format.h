#pragma once
// The asciicast version 2 format, one line at a time: a header object, then
// one event array [time, code, data] per line, time in seconds since the
// start. Writing gives the exact bytes a recording holds; reading takes what
// the file holds and refuses what is not the format (never fatal for a line).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zel::cast {

// The longest line read; a longer one counts as damaged.
inline constexpr std::size_t kMaxLine = 1 << 20;

// Identification of a session, the header's "meta" object: written with
// every key, in this order; read with the keys present, others empty.
struct SessionMeta {
  std::string SessionID;   // "session_id": the Gateway's request ID, the file's base name
  std::string User;        // "user"
  std::string Host;        // "host"
  std::string DeviceID;    // "device_id": key ID of the device key
  std::string GatewayURL;  // "gateway_url"
  std::string RequestID;   // "request_id": same value as SessionID
  std::string StartedAt;   // "started_at": RFC 3339, whole seconds, "Z"
};

struct Header {
  int width = 80;
  int height = 24;
  std::int64_t timestamp = 0;  // seconds since the epoch; 0 when absent or not a time
  std::string title;
  std::string shell = "/bin/sh";  // "env"."SHELL"
  std::string term;               // "env"."TERM"
  SessionMeta meta;
};

struct Event {
  double time = 0;   // seconds since the start
  std::string code;  // "o", "i", "r", ...
  std::string data;
};

// The header line with its "\n", members in name order. A width or height
// of 0 or less is written as 80 or 24.
std::string EncodeHeader(const Header& h);
// The header of a first line (without its "\n"). Errors: "the first line is
// no JSON object", "not an asciicast version 2 header", or the JSON error.
// A dimension missing or outside 1..10000 reads as 80 or 24.
Result<Header> ParseHeader(std::string_view line);

// An event line is "[" time "," code "," data "]\n". The two halves are
// apart so a writer can encode the data before it takes the time.
void AppendEventTime(std::string& out, double seconds);
void AppendEventData(std::string& out, std::string_view code, std::string_view data);
std::string EncodeEvent(const Event& ev);
// One event line (without its "\n"); nullopt when it is not a [number,
// string, string] array with a finite time of 0 or more.
std::optional<Event> ParseEventLine(std::string_view line);

// A time offset in seconds, to the nanosecond for sessions of any length.
double OffsetSeconds(std::chrono::nanoseconds since_start);

}  // namespace zel::cast
