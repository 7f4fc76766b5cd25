// zel-launch-driver: runs the ssh launch with fixed inputs, so that terminal
// tests and the relay benchmark can drive it without a Gateway. Put a
// stand-in "ssh" first on PATH to see what the launch does.
//
//   zel-launch-driver [--passthrough] [--port N] [--session-id ID]
//                     [--seed-hex HEX64] [--cert-hex HEX] [--result FILE]
//                     [--stalled-lookup] user host
//
// --stalled-lookup first runs a probe whose name lookup never ends, as a
// stalled resolver's would: its lookup thread is still there during the
// launch.
//
// The outcome ("ok" or the error text) goes to standard error and, with
// --result, into FILE; the exit status is 0 or 1. Before the launch starts,
// ZEL_LAUNCH_T0 is set to the monotonic clock in nanoseconds, so that a
// stand-in can measure the time from the call to its own start.

#include <time.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/log.h"
#include "client/recorder/recorder.h"
#include "client/session/launch.h"
#include "client/session/probe.h"
#include "client/session/signals.h"

namespace {

bool parseHex(std::string_view hex, zel::Bytes& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    if (ec != std::errc() || end != hex.data() + i + 2) return false;
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: zel-launch-driver [--passthrough] [--port N] [--session-id ID] "
               "[--seed-hex HEX64] [--cert-hex HEX] [--result FILE] [--stalled-lookup] user host\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does, before any thread exists.
  zel::IgnoreError(zel::session::RouteSignals(), "retried, and reported, when a launch watches signals");
  zel::log::SetOutput(stdout);
  bool passthrough = false;
  bool stalled_lookup = false;
  long long port = 0;
  std::string session_id = "driver-session";
  std::string result_file;
  zel::Bytes seed(32, 7);
  zel::Bytes cert = {'c', 'e', 'r', 't', 0, 1, 2, 0xff};
  std::string user, host;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--passthrough") {
      passthrough = true;
    } else if (a == "--stalled-lookup") {
      stalled_lookup = true;
    } else if (a == "--port") {
      const char* v = value();
      if (v == nullptr) return usage();
      std::string_view text(v);
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      if (ec != std::errc() || end != text.data() + text.size()) return usage();
    } else if (a == "--session-id") {
      const char* v = value();
      if (v == nullptr) return usage();
      session_id = v;
    } else if (a == "--seed-hex") {
      const char* v = value();
      if (v == nullptr || !parseHex(v, seed) || seed.size() != 32) return usage();
    } else if (a == "--cert-hex") {
      const char* v = value();
      if (v == nullptr || !parseHex(v, cert)) return usage();
    } else if (a == "--result") {
      const char* v = value();
      if (v == nullptr) return usage();
      result_file = v;
    } else if (user.empty()) {
      user = a;
    } else if (host.empty()) {
      host = a;
    } else {
      return usage();
    }
  }
  if (user.empty() || host.empty()) return usage();

  std::array<std::uint8_t, 64> key{};
  std::memcpy(key.data(), seed.data(), 32);
  auto pub = zel::crypto::Ed25519PublicFromSeed(std::span<const std::uint8_t, 32>(key.data(), 32));
  if (!pub) {
    std::fprintf(stderr, "%s\n", pub.error().Text().c_str());
    return 1;
  }
  std::memcpy(key.data() + 32, pub->data(), 32);

  zel::recorder::SessionMeta meta{
      session_id, user, host, "driver-device", "http://127.0.0.1:1", session_id, "2026-01-02T03:04:05Z"};

  // The connect flow has used the random source (for the ephemeral key)
  // before it launches; do the same so that its one-time set-up is not
  // counted as launch time.
  std::array<std::uint8_t, 16> warm{};
  zel::IgnoreError(zel::crypto::RandomBytes(warm), "only warms the random source");

  if (stalled_lookup) {
    auto never = [](const std::string&, const std::string&) -> zel::Result<std::vector<zel::session::Endpoint>> {
      for (;;) ::pause();
    };
    zel::IgnoreError(zel::session::probeWithin("stalled.invalid", 22, std::chrono::milliseconds(50), never),
                     "the probe is meant to run out of time");
  }

  zel::Result<void> r;
  if (passthrough) {
    r = zel::session::spawnSSHPassthrough(user, host, port, "/nonexistent/key", "/nonexistent/key-cert.pub");
  } else {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    std::string t0 = std::to_string(static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
    ::setenv("ZEL_LAUNCH_T0", t0.c_str(), 1);
    r = zel::session::spawnSSH(user, host, port, key, cert, meta);
  }
  zel::crypto::Wipe(key);
  std::string outcome = r ? "ok" : r.error().Text();
  std::fprintf(stderr, "%s\n", outcome.c_str());
  if (!result_file.empty()) {
    if (auto w = zel::WriteFile(result_file, outcome + "\n", 0600); !w) {
      std::fprintf(stderr, "%s\n", w.error().Text().c_str());
      return 1;
    }
  }
  return r ? 0 : 1;
}
