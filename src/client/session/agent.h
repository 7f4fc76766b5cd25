#pragma once
// A one-key agent for one ssh: it speaks the agent protocol on a Unix socket,
// lists exactly one certificate and signs with its private key, for the one
// process allowed (checked by the socket's peer credentials), and holds the
// key in memory only. It stops serving once that process has closed its
// connection after a signature, or after kAgentServeLimit; the socket file
// goes when it stops, the key when the object goes; a SocketWatchdog removes
// it also when this process is killed outright.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "base/error.h"
#include "base/fs.h"
#include "client/session/watchdog.h"

namespace zel::session {

// How long the agent waits for its ssh to come and sign.
inline constexpr std::chrono::seconds kAgentServeLimit{60};
// The largest agent message read (a sign request carries a session ID and
// a user-auth request: a few hundred bytes).
inline constexpr std::uint32_t kAgentMessageLimit = 64 * 1024;

// The answer (with its length prefix) to one agent message (its type byte
// and contents, without the length): the identity list, a signature of the
// data when the request names the certificate, else SSH_AGENT_FAILURE.
// `signed_one` is set when a signature was made.
Bytes agentAnswer(std::span<const std::uint8_t> message, std::span<const std::uint8_t, 64> private_key,
                  std::span<const std::uint8_t> certificate, bool* signed_one = nullptr);

class OneKeyAgent {
 public:
  // Binds the socket at `path` (mode 0600; a socket left there by a killed
  // run is removed first, anything else is an error) and starts serving.
  // The caller holds the lock that makes the path its own. The watchdog,
  // when given, is armed with the socket.
  static Result<std::unique_ptr<OneKeyAgent>> Start(const std::string& path, pid_t peer,
                                                    std::span<const std::uint8_t, 64> private_key,
                                                    std::span<const std::uint8_t> certificate,
                                                    SocketWatchdog* watchdog = nullptr,
                                                    std::chrono::milliseconds limit = kAgentServeLimit);
  OneKeyAgent(const OneKeyAgent&) = delete;
  OneKeyAgent& operator=(const OneKeyAgent&) = delete;
  // Stops serving, removes the socket and wipes the key.
  ~OneKeyAgent();

  // Readable once the agent has stopped serving on its own.
  int DoneFd() const { return done_read_.Get(); }

 private:
  OneKeyAgent() = default;
  void serve();
  void serveConnection(int fd);

  std::string path_;
  pid_t peer_ = 0;
  std::array<std::uint8_t, 64> key_{};
  Bytes certificate_;
  std::chrono::milliseconds limit_{};
  bool signed_ = false;
  UniqueFd listen_, stop_read_, stop_write_, done_read_, done_write_;
  std::thread thread_;
};

}  // namespace zel::session
