/*
 * Sets up a private directory with keys, configuration and log, runs an OpenSSH server from it and
 * writes an ssh wrapper that knows this server. The constructors all go through start(), which
 * makes or adopts the host key, writes and checks the configuration, spawns sshd, waits until the
 * port answers and ends with writeShim(). A failing step leaves its reason in error_ or just
 * returns false, and the constructor then calls Stop(), so a positive pid_ marks success. The
 * directory outlives Stop(), which keeps the log readable until the object goes away.
 */
#include "support/sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/loopback.h"
#include "support/process.h"

extern char** environ;

namespace zel::testing {
namespace {

// sshd executes itself again for its connections and insists on being started by an absolute path.
constexpr const char* kSshd = "/usr/sbin/sshd";

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The mode given to open is reduced by the umask and has no effect on an existing file, so fchmod
// sets it exactly. A short write or a failing close counts as failure.
bool writeAll(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, mode);
  return ::close(fd) == 0 && ok;
}

}  // namespace

// Another process can take the port before sshd binds it; start() makes up for that by trying
// again.
int Sshd::FreePort() { return BindLoopback(0, false).port; }

namespace {

// Starts a program found through PATH with empty standard input and returns its process ID, or -1.
// The caller must wait for it.
pid_t spawn(const std::vector<std::string>& argv, const char* out_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_path) {
    posix_spawn_file_actions_addopen(&fa, 1, out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error shares the open file of standard output, and with it the write position, so
    // the two do not overwrite each other.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<std::string> copy = argv;
  std::vector<char*> args = NullTerminated(copy);
  pid_t pid = -1;
  CleanSpawnAttr attr;
  int rc = posix_spawnp(&pid, args[0], &fa, attr.Get(), args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace

std::string CurrentUser() {
  if (passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
  return "root";
}

// Output goes through a temporary file rather than a pipe, so nothing has to be drained while
// waiting. `out` is filled even when the program exits with an error, which is how start() gets
// the complaint of "sshd -t".
bool RunQuiet(const std::vector<std::string>& argv, std::string* out) {
  std::string tmp;
  std::string path;
  if (out) {
    char name[] = "/tmp/sshd-harness-out-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) return false;
    ::close(fd);
    path = name;
  }
  pid_t pid = spawn(argv, out ? path.c_str() : nullptr);
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) {
    *out = readAll(path);
    ::unlink(path.c_str());
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Sshd::Sshd(const std::string& user_ca_pubkey, SshdOptions options) {
  // start() can fail after sshd is already running, for example while writing the shim; stopping
  // it here makes ok() false.
  if (!start(user_ca_pubkey, options)) Stop();
}

Sshd::Sshd(const std::string& user_ca_pubkey, SshdOptions options, const std::string& host_ca_key) {
  if (!start(user_ca_pubkey, options, host_ca_key)) Stop();
}

Sshd::Sshd(const std::string& user_ca_pubkey, SshdOptions options, const HostKeyFiles& host) {
  if (!start(user_ca_pubkey, options, {}, host)) Stop();
}

Sshd::~Sshd() {
  // The server goes first, since it still writes its log into the directory. The error_code form
  // of remove_all reports errors without throwing, as a destructor needs.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

void Sshd::Stop() {
  // Makes a second call harmless and keeps -1 away from kill, where it would mean every process
  // this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string Sshd::KnownHostsLine() const { return "[127.0.0.1]:" + std::to_string(port_) + " " + host_pub_; }

std::string Sshd::Log() const { return readAll(dir_ + "/sshd.log"); }

bool Sshd::start(const std::string& user_ca_pubkey, const SshdOptions& options, const std::string& host_ca_key,
                 const HostKeyFiles& host) {
  // The name becomes part of the AuthorizedPrincipalsCommand line, where a blank would split the
  // argument, a newline would begin another directive and '%' would start a token.
  if (options.host_name.empty() || options.host_name.find_first_of(" \t\n%\"'\\") != std::string::npos) {
    error_ = "host name unfit for sshd_config: " + options.host_name;
    return false;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string root = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string templ = root + "/sshd-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    error_ = "mkdtemp: " + std::string(std::strerror(errno));
    return false;
  }
  // mkdtemp has replaced the X's in place. dir_ is set only now, so the destructor never removes a
  // directory that was not created here.
  dir_ = templ;

  // As root, sshd insists on its privilege-separation directory.
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);

  // A given key is used where it lies, and its public half must be beside it as "<key>.pub",
  // because that file is read below.
  const std::string key = host.key.empty() ? dir_ + "/host_ed25519" : host.key;
  if (host.key.empty() && !RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", key})) {
    error_ = "ssh-keygen failed";
    return false;
  }
  std::string host_cert;
  if (!host.certificate.empty()) host_cert = "HostCertificate " + host.certificate + "\n";
  // ssh-keygen puts the certificate next to the public key: host_ed25519.pub gives
  // host_ed25519-cert.pub. It is valid from five minutes ago until an hour from now, and takes the
  // place of a certificate given in `host`.
  if (!host_ca_key.empty()) {
    if (!RunQuiet({"ssh-keygen", "-q", "-s", host_ca_key, "-h", "-I", "test-host", "-n", options.host_name, "-V",
                   "-5m:+1h", key + ".pub"})) {
      error_ = "ssh-keygen -s failed";
      return false;
    }
    host_cert = "HostCertificate " + key + "-cert.pub\n";
  }
  // The trailing newline, and the blank an empty key comment may leave, are trimmed so that
  // KnownHostsLine() stays a single clean line.
  host_pub_ = readAll(key + ".pub");
  while (!host_pub_.empty() && (host_pub_.back() == '\n' || host_pub_.back() == ' ')) host_pub_.pop_back();
  if (!writeAll(dir_ + "/user_ca.pub", user_ca_pubkey + "\n", 0644)) {
    error_ = "write user_ca.pub failed";
    return false;
  }

  // A principal names the login and this host; a certificate for the login
  // on another host is refused here. sshd runs the command as a user with no
  // rights (it needs none); without root it can run it only as itself.
  const std::string principals =
      "AuthorizedPrincipalsCommand /bin/echo %u@" + options.host_name + "\nAuthorizedPrincipalsCommandUser " +
      (::geteuid() == 0 && ::getpwnam("nobody") != nullptr ? "nobody" : CurrentUser()) + "\n";
  // Each attempt writes the configuration again because the port is part of it. With host.port
  // set, all attempts use that same port; otherwise each asks for a new one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = host.port != 0 ? host.port : FreePort();
    std::string config = "Port " + std::to_string(port_) +
                         "\n"
                         "ListenAddress 127.0.0.1\n"
                         "HostKey " +
                         key + "\n" + host_cert + "PidFile " + dir_ + "/sshd.pid\n" + "TrustedUserCAKeys " + dir_ +
                         "/user_ca.pub\n" + principals +
                         (options.revoked_keys.empty() ? "" : "RevokedKeys " + options.revoked_keys + "\n") +
                         "AuthorizedKeysFile none\n"
                         "PermitRootLogin prohibit-password\n"
                         "PubkeyAuthentication yes\n"
                         "PasswordAuthentication no\n"
                         "KbdInteractiveAuthentication no\n"
                         "UsePAM no\n"
                         "StrictModes no\n"
                         "PrintMotd no\n"
                         "PrintLastLog no\n"
                         "X11Forwarding no\n"
                         "AllowTcpForwarding local\n"
                         "Subsystem sftp internal-sftp\n"
                         "LogLevel VERBOSE\n"
                         // Tests open several sessions at once on a busy
                         // machine; the default (10:30:100) starts refusing
                         // unauthenticated connections at random at ten.
                         "MaxStartups 200\n";
    if (!writeAll(dir_ + "/sshd_config", config, 0600)) {
      error_ = "write sshd_config failed";
      return false;
    }
    std::string check;
    // Test mode reports a bad configuration or key at once, with a message. Another port would not
    // cure that, so there is no retry.
    if (!RunQuiet({kSshd, "-t", "-f", dir_ + "/sshd_config"}, &check)) {
      error_ = "sshd -t: " + check;
      return false;
    }
    // -D keeps sshd in the foreground. Without it the started process would fork and exit, and
    // pid_ would no longer name the server that Stop() must end.
    pid_ = spawn({kSshd, "-D", "-f", dir_ + "/sshd_config", "-E", dir_ + "/sshd.log"}, nullptr);
    if (pid_ < 0) {
      error_ = "spawn sshd failed";
      return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG only looks. If sshd has exited, this call has reaped it, and pid_ is cleared so
      // that the Stop() below does nothing.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;  // gone: probably lost the port to someone else; try another
      }
      if (LoopbackPortAnswers(port_)) return writeShim();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Ends a server that is still running but did not answer within ten seconds, before the next
    // attempt starts another.
    Stop();
  }
  error_ = "sshd did not start: " + Log();
  return false;
}

// Runs once, after the server answers: the known_hosts line needs the final port_ and host_pub_,
// and mkdir fails if the directory is already there.
bool Sshd::writeShim() {
  shim_dir_ = dir_ + "/bin";
  if (::mkdir(shim_dir_.c_str(), 0700) != 0) {
    error_ = "mkdir shim dir failed";
    return false;
  }
  const std::string known = dir_ + "/known_hosts";
  if (!writeAll(known, KnownHostsLine() + "\n", 0600)) return false;
  const std::string conf = dir_ + "/ssh_config";
  // BatchMode makes ssh fail instead of asking, so a wrong host key cannot hang a test.
  // UpdateHostKeys off keeps ssh from adding keys to the file written above.
  std::string config = "UserKnownHostsFile " + known + "\n" +
                       "GlobalKnownHostsFile /dev/null\n"
                       "UpdateHostKeys no\n"
                       "BatchMode yes\n"
                       "LogLevel ERROR\n";
  if (!writeAll(conf, config, 0600)) return false;
  // No word of the test's paths is split by the shell: all are quoted.
  std::string shim =
      "#!/bin/sh\n"
      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
      ShimArgsLog() + "'\n" + "echo -- >> '" + ShimArgsLog() + "'\n" + "exec /usr/bin/ssh -F '" + conf + "' \"$@\"\n";
  // The shim must be executable to be found on PATH. It ends in exec, so the caller sees the exit
  // status of ssh itself and its signals reach ssh.
  if (!writeAll(shim_dir_ + "/ssh", shim, 0755)) {
    error_ = "write ssh shim failed";
    return false;
  }
  return true;
}

}  // namespace zel::testing
