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
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "client/recorder/recorder.h"

namespace zel::session {

// What the user adds to ssh's command line: port forwarding options (pairs
// such as "-L", "8080:localhost:80", placed after zel's own options, which
// ssh lets win) and a command to run instead of the login shell.
// known_hosts and host_ca are not the user's: when set, zel's own
// known-hosts file, which ssh then uses alone with strict checking, and the
// Gateway's host CA in it (its SSH wire encoding), which a refused host key
// is checked against to say why.
struct SshExtras {
  std::vector<std::string> options;
  std::vector<std::string> command;
  std::string known_hosts;
  Bytes host_ca;
  // Set by the launch: where ssh's KnownHostsCommand notes the key it was offered.
  std::string host_key_record;
  // With known_hosts: the host's canonical name as the approving answer
  // names it, which its host certificate names whatever spelling was typed.
  std::string host_key_alias;
};

// Runs ssh for user@host (port 0 or less: ssh's default) with the 64-byte
// Ed25519 private key and the certificate blob (SSH wire encoding). Errors:
// "create temp dir: %w", "write key: %w", "write cert: %w", "open pty: %w",
// "start ssh: %w", and "ssh exited %d" with ssh's exit status, or -1 when a
// signal ended it.
Result<void> spawnSSH(const std::string& user, const std::string& host, std::int64_t port,
                      std::span<const std::uint8_t, 64> private_key, std::span<const std::uint8_t> certificate,
                      const recorder::SessionMeta& meta, const SshExtras& extras = {});

// Runs ssh on the program's own standard streams, without recording and
// without "-tt". The outcome as the platform words it: "exit status N",
// "signal: <description>", or why it could not start.
Result<void> spawnSSHPassthrough(const std::string& user, const std::string& host, std::int64_t port,
                                 const std::string& key_path, const std::string& cert_path,
                                 const SshExtras& extras = {});

// Runs the system's scp on the program's own standard streams (progress as
// scp shows it), with the key and certificate in a private temporary
// directory that is removed on every path, signals included. `options` go
// before the files (such as "-r"); `files` are scp's source and destination
// words. Errors as spawnSSHPassthrough's.
Result<void> spawnSCP(std::int64_t port, std::span<const std::uint8_t, 64> private_key,
                      std::span<const std::uint8_t> certificate, const std::vector<std::string>& options,
                      const std::vector<std::string>& files, const std::string& known_hosts = {},
                      const std::string& host_key_alias = {});

// scp's arguments after its name: "-S" and the ssh to run, the fixed
// options of ssh (with known_hosts and host_key_alias as buildSSHArgs
// takes them), "-P PORT" for a port other than 22 above 0, the user's
// options (such as "-r"), "--", files.
std::vector<std::string> buildSCPArgs(std::int64_t port, const std::string& ssh_path, const std::string& key_path,
                                      const std::string& cert_path, const std::vector<std::string>& options,
                                      const std::vector<std::string>& files, const std::string& known_hosts = {},
                                      const std::string& host_key_alias = {});

// "NAME=PATH" for an ssh option naming a file, the path in double quotes
// when it holds white space (a path holding a double quote is not supported).
std::string sshOptionPath(std::string_view name, std::string_view path);

// The arguments after the program name: the fixed options (with
// extras.known_hosts: "-o StrictHostKeyChecking=yes -o
// UserKnownHostsFile=PATH" in place of "-o StrictHostKeyChecking=accept-new",
// and with extras.host_key_record "-o KnownHostsCommand=..." after them, and
// with extras.host_key_alias "-o HostKeyAlias=NAME" last), "-tt" when
// force_tty, "-p PORT" for a port other than 22 above 0, the extra options,
// then user@host. With a remote command: "--", user@host and the command's
// words, so that none of them is ever read as an option of ssh.
std::vector<std::string> buildSSHArgs(const std::string& user, const std::string& host, std::int64_t port,
                                      const std::string& key_path, const std::string& cert_path, bool force_tty,
                                      const SshExtras& extras = {});

}  // namespace zel::session
