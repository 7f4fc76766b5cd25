#include "client/session/launch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/look_path.h"
#include "base/strings.h"
#include "base/time.h"
#include "client/session/host_key.h"
#include "client/session/launch_child.h"
#include "client/session/launch_relay.h"
#include "client/session/pty.h"
#include "client/session/signals.h"
#include "client/session/terminal.h"
#include "protocol/openssh_key.h"

namespace zel::session {
namespace {

// How long a child asked to end (by the signal that is ending the program)
// gets before it is killed.
constexpr int kEndGraceMs = 2000;

constexpr const char* kCertKeyType = "ssh-ed25519-cert-v01@openssh.com";

// The outcome of a child run, and the terminating signal that cut it short
// (0 when none): the caller then cleans up and ends the same way.
struct Outcome {
  Result<void> result;
  int fatal = 0;
};

std::vector<std::string> withProgramName(std::vector<std::string> args) {
  args.insert(args.begin(), "ssh");
  return args;
}

// Runs the program found on PATH on the program's own standard streams.
Outcome runOnOwnStreams(const std::string& program, const std::vector<std::string>& argv, SignalWatch& sigs) {
  auto path = LookPath(program);
  if (!path) return {Fail(path.error())};
  if (int sig = sigs.TakeTerminating()) return {{}, sig};
  sigset_t defaults = sigs.ChildDefaults(false);
  auto child = Child::Start(*path, argv, ChildOptions{{}, -1, &sigs.ChildMask(), &defaults});
  if (!child) return {Fail(child.error())};

  int fatal = 0;
  while (fatal == 0 && !child->TryWait()) {
    pollfd p[2] = {{sigs.Fd(), POLLIN, 0}, {child->Fd(), POLLIN, 0}};
    bool has_fd = child->Fd() >= 0;
    if (::poll(p, has_fd ? 2 : 1, has_fd ? -1 : 20) < 0 && errno != EINTR) break;
    // The child shares the terminal: window changes reach it directly.
    fatal = sigs.TakeTerminating();
  }
  if (fatal != 0) {
    // Pass the signal on (from a terminal the child has had it already).
    child->End(fatal, false, kEndGraceMs);
    return {{}, fatal};
  }
  child->Wait();
  std::string text = exitText(child->Status());
  if (text.empty()) return {};
  return {Fail(Error::New(std::move(text)))};
}

Outcome runPassthrough(const std::string& user, const std::string& host, std::int64_t port, const std::string& key_path,
                       const std::string& cert_path, SignalWatch& sigs, const SshExtras& extras) {
  return runOnOwnStreams("ssh", withProgramName(buildSSHArgs(user, host, port, key_path, cert_path, false, extras)),
                         sigs);
}

bool isHostKeyAlias(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '-') return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == ':';
  });
}

// The options every run of ssh gets from zel, first, so that they win.
// With a known-hosts file of zel's own (the Gateway's host CA), host keys
// are checked against it alone and strictly: no prompt, no key learnt on
// first use, a host without a certificate from the CA refused.
std::vector<std::string> fixedOptions(const std::string& key_path, const std::string& cert_path,
                                      const std::string& known_hosts, const std::string& host_key_record = {},
                                      const std::string& host_key_alias = {}) {
  std::vector<std::string> args = {"-o", "StrictHostKeyChecking=accept-new"};
  if (!known_hosts.empty()) {
    args = {"-o", "StrictHostKeyChecking=yes", "-o", sshOptionPath("UserKnownHostsFile", known_hosts)};
    // It only notes the key ssh was offered, so that a refusal can be explained.
    if (std::string observer = hostKeyObserver(host_key_record); !observer.empty()) {
      args.insert(args.end(), {"-o", "KnownHostsCommand=" + observer});
    }
    // The certificate names the canonical name and aliases, not "DB1" or
    // "db1." as typed; a name unfit for ssh's option line is left out, and
    // ssh then checks the typed name, as strictly.
    if (isHostKeyAlias(host_key_alias)) args.insert(args.end(), {"-o", "HostKeyAlias=" + host_key_alias});
  }
  const std::vector<std::string> rest = {
      "-o", Sprintf("ConnectTimeout=%d", 10),
      "-o", "CertificateFile=" + cert_path,
      "-o", "IdentitiesOnly=yes",
      "-i", key_path,
  };
  args.insert(args.end(), rest.begin(), rest.end());
  return args;
}

Result<void> writeKeyFiles(std::span<const std::uint8_t, 64> private_key, std::span<const std::uint8_t> certificate,
                           const std::string& key_path, const std::string& cert_path) {
  ZEL_TRY_ASSIGN_WRAP(auto&& pem, protocol::marshalEd25519PrivateKey(private_key), "write key");
  auto written = WriteFile(key_path, pem, 0600);
  crypto::Wipe({reinterpret_cast<std::uint8_t*>(pem.data()), pem.size()});
  if (!written) return Fail(written.error().Wrap("write key"));

  std::string line = kCertKeyType;
  line.append(" ").append(Base64Encode(certificate)).append("\n");
  ZEL_TRY_WRAP(WriteFile(cert_path, line, 0644), "write cert");
  return {};
}

// A failed ssh run under the Gateway's host CA: when the key ssh was offered
// is what failed, the error says why in zel's words.
// `seen` is the note ssh's KnownHostsCommand left, empty when there is none.
Outcome explainHostKey(Outcome out, const std::string& seen, const std::string& host, std::int64_t port,
                       const SshExtras& extras) {
  if (out.result || out.fatal != 0 || seen.empty()) return out;
  // The certificate is held to the name ssh checked; the user's own
  // known_hosts remembers keys under the name they typed.
  const std::string& checked = isHostKeyAlias(extras.host_key_alias) ? extras.host_key_alias : host;
  std::string why = hostKeyRefusal(seen, checked, extras.host_ca, Time::Now(), rememberedHostKeys(host, port));
  if (why.empty()) return out;
  return {Fail(Errorf("%s (%s)", why.c_str(), out.result.error().Text().c_str()))};
}

// The launch after the signals are watched, in the key directory its caller
// owns. Its owners are declared in the order of the clean-up, reversed: when
// it returns, by any path, the terminal's mode comes back first, then the
// recording is closed; the key directory goes after it, last.
Outcome runLaunchIn(const TempDir& dir, const std::string& user, const std::string& host, std::int64_t port,
                    std::span<const std::uint8_t, 64> private_key, std::span<const std::uint8_t> certificate,
                    const recorder::SessionMeta& meta, SignalWatch& sigs, const SshExtras& extras) {
  const std::string key_path = dir.Path() + "/id_ed25519";
  const std::string cert_path = key_path + "-cert.pub";
  if (auto r = writeKeyFiles(private_key, certificate, key_path, cert_path); !r) return {Fail(r.error())};

  if (!IsTerminal(STDIN_FILENO)) {
    log::Print("[zel] stdin is not a terminal — falling back to passthrough (no recording)");
    return runPassthrough(user, host, port, key_path, cert_path, sigs, extras);
  }

  std::optional<winsize> size;
  if (auto ws = GetWindowSize(STDIN_FILENO)) size = *ws;
  auto rec = recorder::NewRecorder(size ? size->ws_col : 0, size ? size->ws_row : 0, meta);
  if (!rec) {
    log::Printf("[zel] WARNING: recorder unavailable (%s) — running without recording", rec.error().Text().c_str());
    return runPassthrough(user, host, port, key_path, cert_path, sigs, extras);
  }
  recorder::Recorder& recording = **rec;
  // The file name is the Gateway's request ID.
  if (recording.Kept().empty()) {
    std::fprintf(stderr, "[zel] session recording → %s\n", TerminalSafe(recording.Path()).c_str());
  } else {
    std::fprintf(stderr, "[zel] session recording → %s (%s exists and is kept)\n",
                 TerminalSafe(recording.Path()).c_str(), TerminalSafe(recording.Kept()).c_str());
  }
  std::fflush(stderr);

  auto argv = withProgramName(buildSSHArgs(user, host, port, key_path, cert_path, true, extras));

  // The child's terminal starts with the user's settings and size, as if ssh
  // ran on the user's terminal itself; ssh gives the remote terminal the
  // same settings, echo included. (Text typed ahead waits in the relay until
  // ssh has turned this terminal's echo off.)
  termios mode{};
  bool have_mode = ::tcgetattr(STDIN_FILENO, &mode) == 0;
  auto pty = OpenPty(have_mode ? &mode : nullptr, size ? &*size : nullptr);
  if (!pty) return {Fail(pty.error().Wrap("open pty"))};

  // The child's standard output and error: a pipe, not the terminal. The
  // terminal's line discipline passes output on 4 KiB at a time, each
  // handed over by a kernel worker, and that limits a session flooding its
  // output to a fraction of what a pipe carries; the terminal stays the
  // child's input and controlling terminal (its mode, its size, ssh's
  // prompts), and the relay applies its output processing.
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return {Fail(SysError("pipe", "", errno).Wrap("stdout pipe"))};
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);

  std::optional<RawMode> raw;
  if (auto r = RawMode::Enter(STDIN_FILENO)) {
    raw.emplace(std::move(*r));
  } else {
    log::Printf("[zel] could not set raw mode (%s) — input may be line-buffered", r.error().Text().c_str());
  }

  auto path = LookPath("ssh");
  if (!path) return {Fail(path.error().Wrap("start ssh"))};
  if (int sig = sigs.TakeTerminating()) return {{}, sig};
  sigset_t defaults = sigs.ChildDefaults(true);
  auto child = Child::Start(*path, argv, ChildOptions{pty->slave_path, out_write.Get(), &sigs.ChildMask(), &defaults});
  if (!child) return {Fail(child.error().Wrap("start ssh"))};
  // Only the child holds the terminal's slave side now, so reading the
  // master ends (EIO) once the child and what it started have closed it.
  pty->slave.Reset();
  out_write.Reset();

  auto fatal =
      relaySession(*child, RelayFds{pty->master.Get(), out_read.Get(), STDIN_FILENO, STDOUT_FILENO}, &recording, sigs);
  pty->master.Reset();
  if (!fatal) return {Fail(fatal.error())};
  if (*fatal != 0) return {{}, *fatal};

  int status = child->Status();
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return {Fail(Errorf("ssh exited %d", WEXITSTATUS(status)))};
  }
  return {Fail(Errorf("ssh exited %d", -1))};
}

Outcome runLaunch(const std::string& user, const std::string& host, std::int64_t port,
                  std::span<const std::uint8_t, 64> private_key, std::span<const std::uint8_t> certificate,
                  const recorder::SessionMeta& meta, SignalWatch& sigs, const SshExtras& given) {
  auto dir = TempDir::Create("zel-");
  if (!dir) return {Fail(dir.error().Wrap("create temp dir"))};
  SshExtras extras = given;
  if (!extras.known_hosts.empty() && sshTakesKnownHostsCommand()) extras.host_key_record = dir->Path() + "/host-key";
  Outcome out = runLaunchIn(*dir, user, host, port, private_key, certificate, meta, sigs, extras);
  // The key material goes before anything else is done.
  std::string seen = extras.host_key_record.empty() ? "" : ReadFile(extras.host_key_record).value_or("");
  RemoveAll(dir->Path());
  return explainHostKey(std::move(out), seen, host, port, extras);
}
}  // namespace

std::string sshOptionPath(std::string_view name, std::string_view path) {
  // ssh splits these options' values at white space, outside double quotes.
  if (path.find_first_of(" \t") == std::string_view::npos) return std::string(name) + "=" + std::string(path);
  return std::string(name) + "=\"" + std::string(path) + "\"";
}

std::vector<std::string> buildSSHArgs(const std::string& user, const std::string& host, std::int64_t port,
                                      const std::string& key_path, const std::string& cert_path, bool force_tty,
                                      const SshExtras& extras) {
  std::vector<std::string> args =
      fixedOptions(key_path, cert_path, extras.known_hosts, extras.host_key_record, extras.host_key_alias);
  if (force_tty) args.push_back("-tt");
  if (port > 0 && port != 22) {
    args.push_back("-p");
    args.push_back(Sprintf("%lld", static_cast<long long>(port)));
  }
  args.insert(args.end(), extras.options.begin(), extras.options.end());
  if (!extras.command.empty()) args.push_back("--");
  args.push_back(user + "@" + host);
  args.insert(args.end(), extras.command.begin(), extras.command.end());
  return args;
}

std::vector<std::string> buildSCPArgs(std::int64_t port, const std::string& ssh_path, const std::string& key_path,
                                      const std::string& cert_path, const std::vector<std::string>& options,
                                      const std::vector<std::string>& files, const std::string& known_hosts,
                                      const std::string& host_key_alias) {
  std::vector<std::string> args = {"-S", ssh_path};
  auto fixed = fixedOptions(key_path, cert_path, known_hosts, {}, host_key_alias);
  args.insert(args.end(), fixed.begin(), fixed.end());
  if (port > 0 && port != 22) {
    args.push_back("-P");
    args.push_back(Sprintf("%lld", static_cast<long long>(port)));
  }
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  args.insert(args.end(), files.begin(), files.end());
  return args;
}

Result<void> spawnSCP(std::int64_t port, std::span<const std::uint8_t, 64> private_key,
                      std::span<const std::uint8_t> certificate, const std::vector<std::string>& options,
                      const std::vector<std::string>& files, const std::string& known_hosts,
                      const std::string& host_key_alias) {
  SignalWatch sigs;
  ZEL_TRY_WRAP(sigs.Start(), "watch signals");
  Outcome out = [&]() -> Outcome {
    auto dir = TempDir::Create("zel-");
    if (!dir) return {Fail(dir.error().Wrap("create temp dir"))};
    const std::string key_path = dir->Path() + "/id_ed25519";
    const std::string cert_path = key_path + "-cert.pub";
    if (auto r = writeKeyFiles(private_key, certificate, key_path, cert_path); !r) return {Fail(r.error())};
    // scp runs the same ssh that connect would.
    auto ssh = LookPath("ssh");
    if (!ssh) return {Fail(ssh.error().Wrap("start scp"))};
    auto args = buildSCPArgs(port, *ssh, key_path, cert_path, options, files, known_hosts, host_key_alias);
    args.insert(args.begin(), "scp");
    return runOnOwnStreams("scp", args, sigs);
  }();
  if (out.fatal != 0) sigs.Reraise(out.fatal);
  return std::move(out.result);
}

Result<void> spawnSSHPassthrough(const std::string& user, const std::string& host, std::int64_t port,
                                 const std::string& key_path, const std::string& cert_path, const SshExtras& extras) {
  SignalWatch sigs;
  ZEL_TRY_WRAP(sigs.Start(), "watch signals");
  Outcome out = runPassthrough(user, host, port, key_path, cert_path, sigs, extras);
  if (out.fatal != 0) sigs.Reraise(out.fatal);
  return std::move(out.result);
}

Result<void> spawnSSH(const std::string& user, const std::string& host, std::int64_t port,
                      std::span<const std::uint8_t, 64> private_key, std::span<const std::uint8_t> certificate,
                      const recorder::SessionMeta& meta, const SshExtras& extras) {
  // Watch the terminating signals before the key reaches the disk, so that
  // every way out passes the clean-up: the owners in runLaunch put the
  // terminal back, close the recording and remove the key directory when it
  // returns, and only then may a signal it took end the program.
  SignalWatch sigs;
  ZEL_TRY_WRAP(sigs.Start(), "watch signals");
  Outcome out = runLaunch(user, host, port, private_key, certificate, meta, sigs, extras);
  if (out.fatal != 0) sigs.Reraise(out.fatal);
  return std::move(out.result);
}

}  // namespace zel::session
