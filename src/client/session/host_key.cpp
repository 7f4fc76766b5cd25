/*
 * Explains a host key refusal in two stages around an ssh run. Beforehand, one function asks
 * whether ssh accepts a KnownHostsCommand and another builds the command that notes the offered
 * key. After a failed run, hostKeyRefusal decodes that note and returns the first check that
 * fails, using the keys rememberedHostKeys found to word the case of a plain key. Questions to ssh
 * and ssh-keygen go through runCapture, which bounds their output and the time spent reading it.
 */
#include "client/session/host_key.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/look_path.h"
#include "base/strings.h"
#include "protocol/ssh_wire.h"

namespace zel::session {
namespace {

// The note is a key line: a certificate of a large RSA key stays far below.
constexpr std::size_t kMaxSeenBytes = 64 * 1024;

// The form OpenSSH prints: the 32-byte digest encodes to 44 characters, and dropping the one '='
// of padding leaves 43.
std::string fingerprint(std::span<const std::uint8_t> blob) {
  std::string b = Base64Encode(crypto::Sha256(blob));
  while (!b.empty() && b.back() == '=') b.pop_back();
  return "SHA256:" + b;
}

// The number of SSH strings a certificate carries for its public key, by
// the certificate's type; 0 for a type not known here.
int keyFields(std::string_view type) {
  // Ed25519 carries the public key alone; ECDSA a curve name and a point, RSA an exponent and a
  // modulus, DSA its four numbers. A 0 makes hostKeyRefusal report the certificate as unreadable.
  if (type.starts_with("ssh-ed25519-cert-")) return 1;
  if (type.starts_with("ecdsa-sha2-") || type.starts_with("ssh-rsa-cert-")) return 2;
  if (type.starts_with("ssh-dss-cert-")) return 4;
  return 0;
}

struct Captured {
  std::string out;
  int status = 0;  // the wait status
};

// A program's standard output, read under a limit and a deadline; nullopt
// when it cannot be run or does not finish in time.
std::optional<Captured> runCapture(const std::vector<std::string>& argv) {
  auto path = LookPath(argv[0]);
  if (!path) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec; the copy dup2 makes on standard output is not, so it is the
  // one the program keeps.
  posix_spawn_file_actions_adddup2(&actions, write_end.Get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // posix_spawn takes non-const pointers; they point into `argv`, which outlives the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, the read below would never see end of file.
  write_end.Reset();
  if (rc != 0) return std::nullopt;

  constexpr std::size_t kLimit = 1 << 20;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string out;
  bool done = false;
  while (!done && out.size() <= kLimit) {
    // Worked out anew each round, so a program that trickles output cannot stretch the five
    // seconds.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{read_end.Get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(read_end.Get(), buf, sizeof buf);
    if (n <= 0) {
      // Only end of file counts as done; a timeout, a read error or too much output leaves it
      // false, and the partial output is dropped.
      done = n == 0;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Killed before the wait, which could otherwise block on a program that is still running.
  if (!done) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!done) return std::nullopt;
  return Captured{std::move(out), status};
}

}  // namespace

std::string hostKeyObserver(std::string_view record) {
  // ssh splits the value into words (quotes kept together), expands
  // %-tokens and ${VAR} in them, and runs the first without a shell.
  if (record.empty() || record.find_first_of("\"'\\%$\r\n") != std::string_view::npos) return {};
  // The word after the script becomes $0, and ssh's %t and %K become $1 and $2, so neither the
  // path nor the key is parsed as shell code. The output goes to the file and not to ssh, which
  // would take it as known-hosts lines.
  return "/bin/sh -c 'echo \"$1 $2\" > \"$0\"' \"" + std::string(record) + "\" %t %K";
}

// An empty result also covers a note that is too long or malformed, since nothing can then be said
// about the key. The checks run from the kind of key to the CA, the certificate type, the names
// and the dates.
std::string hostKeyRefusal(std::string_view seen, std::string_view host, const Bytes& ca_blob, const Time& now,
                           const std::vector<std::string>& remembered) {
  if (seen.size() > kMaxSeenBytes) return {};
  while (!seen.empty() && (seen.back() == '\n' || seen.back() == ' ')) seen.remove_suffix(1);
  std::size_t sp = seen.find(' ');
  if (sp == std::string_view::npos) return {};
  const std::string type(seen.substr(0, sp));
  const std::string b64(seen.substr(sp + 1));
  auto blob = Base64Decode(b64);
  if (!blob) return {};
  const std::string shown = TerminalSafe(host);

  if (!type.ends_with("-cert-v01@openssh.com")) {
    // With nothing remembered, or with this very key remembered, the key has not changed: the
    // message below then says only that it lacks a certificate.
    const bool known_other = !remembered.empty() && std::ranges::find(remembered, b64) == remembered.end();
    if (known_other) {
      return Sprintf(
          "host key changed: %s presents the %s key %s, which is neither the key your ~/.ssh/known_hosts "
          "remembers for it nor certified by the Gateway's host CA",
          shown.c_str(), TerminalSafe(type).c_str(), fingerprint(*blob).c_str());
    }
    return Sprintf(
        "the host key of %s is not certified by the Gateway's host CA: it presents the plain %s key %s "
        "(has the host been set up for host certificates?)",
        shown.c_str(), TerminalSafe(type).c_str(), fingerprint(*blob).c_str());
  }

  protocol::SSHReader r(*blob);
  std::string_view inner;
  std::span<const std::uint8_t> skip, key_id, principals, critical, extensions, reserved, ca_key, signature;
  std::uint64_t serial = 0, after = 0, before = 0;
  std::uint32_t cert_type = 0;
  // The type inside the blob must match the one in the note, as it decides how many key fields are
  // skipped next. The fields are read in their wire order, and the first failed read stops the
  // rest.
  bool ok = r.String(inner) && inner == type && r.String(skip);  // the nonce
  for (int i = 0; ok && i < keyFields(type); ++i) ok = r.String(skip);
  ok = ok && keyFields(type) > 0 && r.U64(serial) && r.U32(cert_type) && r.String(key_id) && r.String(principals) &&
       r.U64(after) && r.U64(before) && r.String(critical) && r.String(extensions) && r.String(reserved) &&
       r.String(ca_key) && r.String(signature);
  if (!ok) return Sprintf("the host certificate of %s cannot be read", shown.c_str());
  if (!std::ranges::equal(ca_key, ca_blob)) {
    return Sprintf(
        "the host key of %s is not certified by the Gateway's host CA: its certificate is signed by "
        "another CA (%s)",
        shown.c_str(), fingerprint(ca_key).c_str());
  }
  // In OpenSSH certificates type 1 is for users and 2 for hosts.
  if (cert_type != 2) return Sprintf("the certificate %s presents is not a host certificate", shown.c_str());
  std::vector<std::string> names;
  // The principals field is itself a packed run of SSH strings. An empty list restricts nothing,
  // so any host name passes; otherwise the match is exact, case included.
  protocol::SSHReader pr(principals);
  for (std::string_view p; !pr.Empty() && pr.String(p);) names.emplace_back(p);
  if (!names.empty() && std::ranges::find(names, host) == names.end()) {
    return Sprintf("the host certificate of %s is for other names (%s): set the host up again under this name",
                   shown.c_str(), TerminalSafe(Join(names, ", ")).c_str());
  }
  const std::int64_t t = now.Unix();
  // A clock before 1970 becomes 0; cast as it is, a negative time would turn into a huge unsigned
  // one.
  const std::uint64_t at = t < 0 ? 0 : static_cast<std::uint64_t>(t);
  // The start is included and the end is not: with 100 to 200, times 100 and 199 pass and 200 is
  // refused.
  if (at < after || at >= before) {
    return Sprintf("the host certificate of %s is not valid now: renew it by setting the host up again", shown.c_str());
  }
  return {};
}

bool sshTakesKnownHostsCommand() {
  // No configuration read: a Match exec in it would run for nothing.
  auto run = runCapture({"ssh", "-G", "-F", "/dev/null", "-o", "KnownHostsCommand=/bin/true", "zel-probe"});
  // With -G ssh prints its settings and exits without connecting, so the host name need not exist.
  // An option it does not know gives a nonzero exit; a missing ssh or a timeout also counts as no.
  return run && WIFEXITED(run->status) && WEXITSTATUS(run->status) == 0;
}

std::vector<std::string> rememberedHostKeys(std::string_view host, std::int64_t port) {
  std::vector<std::string> keys;
  auto home = HomeDir();
  if (!home) return keys;
  const std::string file = *home + "/.ssh/known_hosts";
  // Only tests that the file can be read; the search itself is left to ssh-keygen.
  if (!ReadFile(file)) return keys;
  // known_hosts writes other ports in brackets: db1 with 2222 is looked up as "[db1]:2222", with
  // 22 or 0 as "db1".
  const std::string name =
      port > 0 && port != 22 ? "[" + std::string(host) + "]:" + std::to_string(port) : std::string(host);
  auto run = runCapture({"ssh-keygen", "-F", name, "-f", file});
  if (!run) return keys;
  for (std::string_view rest = run->out; !rest.empty();) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // Skips ssh-keygen's own "# Host" lines and marker lines such as @cert-authority and @revoked,
    // which do not list an ordinary host key.
    if (line.empty() || line.front() == '#' || line.front() == '@') continue;
    // "<names> <type> <base64> [comment]"
    std::size_t a = line.find(' ');
    std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view key = line.substr(b + 1);
    // From "db1 ssh-ed25519 AAAA me" this keeps "AAAA", the form hostKeyRefusal compares with the
    // note.
    keys.emplace_back(key.substr(0, key.find(' ')));
  }
  return keys;
}

}  // namespace zel::session
