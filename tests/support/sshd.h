#pragma once
// A throwaway OpenSSH server on 127.0.0.1 for end-to-end tests and an "ssh"
// shim that keeps the system's ssh away from the user's own files.
//
// The server has its own host key, listens on a free unprivileged port,
// trusts exactly one user certificate authority, takes no authorized keys
// and no passwords, allows local port forwarding and SFTP (for scp), and
// lets the current user log in (root included, by key or certificate only).
// Like every host set up for zel, it has a host name and accepts for a login
// only a certificate whose principal is "<login>@<host name>": its
// AuthorizedPrincipalsCommand echoes "%u@<name>", run as nobody when sshd
// runs as root, and as the current user otherwise (an unprivileged sshd can
// run its commands only as itself).
// Everything lives in a private directory that goes away with the object.
//
// ssh reads ~/.ssh from the password database, not from HOME, so a test
// HOME alone would not keep it from reading the real user's configuration
// and writing to their known_hosts. The shim is a directory to put first on
// PATH: its "ssh" runs the real one with a private configuration (known
// hosts = this server's host key only) and logs its arguments.

#include <sys/types.h>

#include <string>
#include <vector>

namespace zel::testing {

struct SshdOptions {
  // The name this host accepts principals for.
  std::string host_name = "127.0.0.1";
  // When not empty, the RevokedKeys file (a key revocation list); sshd reads
  // it at every login, so it may be written after the start.
  std::string revoked_keys;
};

// A host key made and certified before the host starts (SetUpHost in
// support/gateway_server.h), and the port the Gateway lists the host at.
struct HostKeyFiles {
  std::string key;          // the private key
  std::string certificate;  // the certificate sshd presents for it
  int port = 0;
};

class Sshd {
 public:
  // Starts sshd trusting the user CA whose public key line
  // ("ssh-ed25519 AAAA...") is given. On failure returns an object whose
  // ok() is false and whose error() says why (with the server's log).
  explicit Sshd(const std::string& user_ca_pubkey, SshdOptions options = {});
  // The same, with the host key certified by the OpenSSH host CA private key
  // in host_ca_key (ssh-keygen -s, principal host_name): sshd presents the
  // certificate.
  Sshd(const std::string& user_ca_pubkey, SshdOptions options, const std::string& host_ca_key);
  // The same, with this host key and certificate, on host.port.
  Sshd(const std::string& user_ca_pubkey, SshdOptions options, const HostKeyFiles& host);
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // "[127.0.0.1]:PORT ssh-ed25519 AAAA..." for a known_hosts file.
  std::string KnownHostsLine() const;
  // The server's log so far.
  std::string Log() const;

  // A directory holding the "ssh" shim for this server; put it first on PATH.
  // Each run appends its arguments, one per line, then a line "--", to
  // ShimArgsLog().
  const std::string& ShimDir() const { return shim_dir_; }
  std::string ShimArgsLog() const { return dir_ + "/ssh-args.log"; }

  // Stops the server now (the destructor does it otherwise).
  void Stop();

  // A loopback port that nothing listened on a moment ago.
  static int FreePort();

 private:
  bool start(const std::string& user_ca_pubkey, const SshdOptions& options, const std::string& host_ca_key = {},
             const HostKeyFiles& host = {});
  bool writeShim();

  std::string dir_;
  std::string shim_dir_;
  std::string host_pub_;
  std::string error_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The current user's login name (from the password database).
std::string CurrentUser();

// Runs a helper program (ssh-keygen and the like) and waits; true on exit 0.
// Its output goes to `out` when given.
bool RunQuiet(const std::vector<std::string>& argv, std::string* out = nullptr);

}  // namespace zel::testing
