#pragma once
// The SSH launch, the last step of a connection: the ephemeral key and the
// certificate go into a private temporary directory, the system's `ssh` runs
// against the target with them (recorded on a pseudo-terminal when standard
// input is a terminal, else on the program's own streams), and the key
// material is removed again on every path, also when the program is ended by
// SIGHUP, SIGTERM or SIGINT (it then ends as that signal would).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/recorder/recorder.h"

namespace zel::session {

// Runs ssh for user@host (port 0 or less: ssh's default) with the 64-byte
// Ed25519 private key and the certificate blob (SSH wire encoding). Errors:
// "create temp dir: %w", "write key: %w", "write cert: %w", "open pty: %w",
// "start ssh: %w", and "ssh exited %d" with ssh's exit status, or -1 when a
// signal ended it.
Result<void> spawnSSH(const std::string& user, const std::string& host, std::int64_t port,
                      std::span<const std::uint8_t, 64> private_key, std::span<const std::uint8_t> certificate,
                      const recorder::SessionMeta& meta);

// Runs ssh on the program's own standard streams, without recording and
// without "-tt". The outcome as the platform words it: "exit status N",
// "signal: <description>", or why it could not start.
Result<void> spawnSSHPassthrough(const std::string& user, const std::string& host, std::int64_t port,
                                 const std::string& key_path, const std::string& cert_path);

// The arguments after the program name: the fixed options, "-tt" when
// force_tty, "-p PORT" for a port other than 22 above 0, then user@host.
std::vector<std::string> buildSSHArgs(const std::string& user, const std::string& host, std::int64_t port,
                                      const std::string& key_path, const std::string& cert_path, bool force_tty);

}  // namespace zel::session
