/*
 * Starts programs in the background, waits for them by polling, and inspects what they leave on
 * disk. Proc spawns a program with its output going to files and holds its exit status once a wait
 * method has reaped it. Gateway wraps a Proc, learns its port from that output file and then talks
 * to it over HTTP, while Tmux drives terminals through the tmux command. WaitFor is the polling
 * loop under the Gateway and Tmux waits. The remaining checks read key files, cast files and
 * /proc, with ssh-keygen and python3 as outside readers.
 */
#include "faults/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/http.h"
#include "json/reader.h"
#include "support/process.h"

namespace zel::faults {

// A file that cannot be opened reads as an empty string, so pollers may call this before the file
// exists.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool WriteText(const std::string& path, const std::string& text) {
  // Close-on-exec: cases run in parallel threads that start programs, and a
  // program that inherited this descriptor would keep the file open for
  // writing as long as it runs, so running the file (a stand-in ssh) would
  // fail with "Text file busy".
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // One write call must take the whole text; a short write counts as failure and is not continued.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first in the condition so that the descriptor is released even when the write
  // failed.
  return ::close(fd) == 0 && ok;
}

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes after the whole match, so matches do not overlap: "aa" in "aaaa" counts 2.
  // `what` must not be empty, since its length is what moves the search on.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look catches a condition that came true during the final sleep, and gives a zero
  // limit its single check. The time `cond` itself takes is not cut short.
  return cond();
}

// ---- Proc ----

Proc::Proc(const std::vector<std::string>& argv, const Env& env, const std::string& stdin_path,
           const std::string& output_prefix)
    : out_path_(output_prefix + ".out"), err_path_(output_prefix + ".err") {
  std::vector<std::string> env_strings = testing::EnvironmentWith(env);
  std::vector<std::string> argv_copy = argv;
  std::vector<char*> envp = testing::NullTerminated(env_strings), args = testing::NullTerminated(argv_copy);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY, 0);
  // O_TRUNC drops the output of an earlier program that used the same prefix, which would
  // otherwise mix with this one's.
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // The two signal sets above take effect only through these flags. Without them the child would
  // inherit the blocked and ignored signals of the test process.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  start_ = Clock::now();
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program. On failure pid_
  // stays -1, which makes Started() false and turns the signal and wait methods into no-ops.
  if (posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

Proc::~Proc() {
  // Once the program has been reaped its process ID may belong to another process, so it must not
  // be signalled again. SIGKILL also ends a stopped program, so the blocking wait is not held up
  // by one.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
}

void Proc::Signal(int sig) const {
  if (pid_ > 0 && !ended_) ::kill(pid_, sig);
}

// WUNTRACED makes waitpid report stops as well as ends. Each stop is reported once, so a second
// call for the same stop runs into the limit.
bool Proc::WaitStopped(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || ended_) return false;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG | WUNTRACED);
    if (r == pid_) {
      if (WIFSTOPPED(status)) return true;
      // waitpid hands over an end just once, so it is recorded here too; a later Wait() then
      // answers from ended_ instead of asking the kernel again.
      ended_ = true;
      status_ = status;
      end_ = Clock::now();
      return false;
    }
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Without WUNTRACED a stopped program counts as still running. The limit is tested after waitpid,
// so even a limit of 0 ms makes one real check, which the Gateway constructor relies on.
bool Proc::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return false;
  if (ended_) return true;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ended_ = true;
      status_ = status;
      // This is the moment the end was noticed, so Seconds() can exceed the true run time by about
      // one polling pause.
      end_ = Clock::now();
      return true;
    }
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Also -1 while the program has not been reaped, so ask Ended() to tell that from death by a
// signal.
int Proc::ExitCode() const { return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
int Proc::TermSignal() const { return ended_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }

double Proc::Seconds() const {
  auto end = ended_ ? end_ : Clock::now();
  return std::chrono::duration<double>(end - start_).count();
}

std::string Proc::Describe() const {
  // The running case must come first, because TermSignal() and ExitCode() give 0 and -1 before the
  // end is recorded.
  std::string what = !ended_             ? "still running"
                     : TermSignal() != 0 ? "signal " + std::to_string(TermSignal())
                                         : "exit " + std::to_string(ExitCode());
  return what + " after " + std::to_string(Seconds()) + " s\n--- stdout ---\n" + Out() + "--- stderr ---\n" + Err();
}

// ---- Gateway ----

Gateway::Gateway(const std::string& dir, const std::string& ca_key, const std::vector<std::string>& flags) {
  // Port 0 lets the kernel pick a free port, so Gateways running side by side do not collide; the
  // real number is read back below.
  std::vector<std::string> argv = {ZEL_DEVGW_BINARY, "--port", "0", "--ca-key", ca_key};
  argv.insert(argv.end(), flags.begin(), flags.end());
  std::filesystem::create_directories(dir);
  proc_ = std::make_unique<Proc>(argv, Env{}, "", dir + "/devgw");
  if (!proc_->Started()) {
    error_ = "cannot start zel-devgw";
    return;
  }
  const std::string prefix = "listening on 127.0.0.1:";
  // Waiting for the line feed keeps a half-written port, such as 401 of 40123, from being parsed.
  // Wait(0ms) ends the polling early when the program has already died.
  WaitFor([&] { return ReadText(dir + "/devgw.out").find('\n') != std::string::npos || proc_->Wait(0ms); }, 20s);
  std::string line = ReadText(dir + "/devgw.out");
  // atoi starts right after the prefix and stops at the line feed. Any other first line leaves
  // port_ at 0, which is reported as a failed start.
  if (line.starts_with(prefix)) port_ = std::atoi(line.c_str() + prefix.size());
  if (port_ <= 0) error_ = "zel-devgw did not start: " + proc_->Describe();
}

Gateway::~Gateway() { Kill(); }

void Gateway::Signal(int sig) const { proc_->Signal(sig); }

// May be called again, as the destructor does: after the reaping, Signal() does nothing and Wait()
// returns at once.
void Gateway::Kill() {
  proc_->Signal(SIGKILL);
  proc_->Wait(10s);
}

Result<std::string> Gateway::Admin(const std::string& method, const std::string& path, const std::string& body) const {
  http::Request req;
  req.method = method;
  req.url = URL() + path;
  req.body = body;
  // A stopped Gateway still has its connections accepted by the kernel, so without a limit this
  // call could hang the test.
  req.timeout = 10s;
  auto r = http::Do(req);
  if (!r) return Fail(r.error());
  // Integer division keeps the hundreds digit: 204 gives 2 and passes, 302 gives 3 and fails.
  if (r->status / 100 != 2) return Fail(Errorf("%s %s: status %d", method.c_str(), path.c_str(), r->status));
  return std::move(r->body);
}

std::vector<std::string> Gateway::RequestPaths() const {
  std::vector<std::string> out;
  auto body = Admin("GET", "/admin/log");
  if (!body) return out;
  auto v = json::Parse(*body);
  if (!v || !v->IsArray()) return out;
  for (const json::Value& e : v->AsArray()) {
    const json::Value* p = e.IsObject() ? e.Find("path") : nullptr;
    // An entry without a string path still adds an empty string, so positions in the result match
    // those in the log.
    out.push_back(p != nullptr && p->IsString() ? p->AsString() : "");
  }
  return out;
}

bool Gateway::WaitRequest(const std::string& prefix, std::chrono::milliseconds limit) const {
  // Each round fetches the whole log, so a request that arrived before this call counts as well. A
  // failed fetch looks like an empty log and is retried.
  return WaitFor(
      [&] {
        auto paths = RequestPaths();
        return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return p.starts_with(prefix); });
      },
      limit);
}

std::vector<std::string> Gateway::Pending() const {
  std::vector<std::string> ids;
  auto body = Admin("GET", "/admin/pending");
  if (!body) return ids;
  auto v = json::Parse(*body);
  if (!v || !v->IsArray()) return ids;
  for (const json::Value& r : v->AsArray()) {
    const json::Value* id = r.IsObject() ? r.Find("request_id") : nullptr;
    if (id != nullptr && id->IsString()) ids.push_back(id->AsString());
  }
  return ids;
}

// ---- Tmux ----

Tmux::Tmux(const std::string& dir) : sock_(dir + "/tmux.sock") {}
Tmux::~Tmux() { Run({"kill-server"}); }

bool Tmux::Run(const std::vector<std::string>& args, std::string* out) const {
  std::vector<std::string> argv = {"tmux", "-S", sock_, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunQuiet(argv, out);
}

// The lone ";" argument separates two tmux commands within one call. With two calls, a command
// that ends quickly could close its pane before remain-on-exit was set.
bool Tmux::NewSession(const std::string& name, const std::string& command, int cols, int rows) const {
  // The pane stays readable after its command has ended.
  return Run({"new-session", "-d", "-s", name, "-x", std::to_string(cols), "-y", std::to_string(rows), command, ";",
              "set-option", "-t", name, "remain-on-exit", "on"});
}

bool Tmux::Type(const std::string& name, const std::string& line) const {
  // With -l the text is typed letter by letter, even if it spells a key name; the Enter key
  // therefore needs a second call without it.
  return Run({"send-keys", "-t", name, "-l", line}) && Run({"send-keys", "-t", name, "Enter"});
}

std::string Tmux::Screen(const std::string& name) const {
  std::string out;
  // -J joins wrapped lines, so a text wider than the pane can still be found in one piece, and -S
  // -200 includes up to 200 lines of scrollback.
  Run({"capture-pane", "-p", "-J", "-S", "-200", "-t", name}, &out);
  return out;
}

bool Tmux::WaitScreen(const std::string& name, const std::string& text, std::chrono::milliseconds limit) const {
  return WaitFor([&] { return Screen(name).find(text) != std::string::npos; }, limit);
}

// ---- Home ----

std::vector<std::string> Home::ZelTempDirs() const {
  std::vector<std::string> out;
  for (const auto& n : List(tmp)) {
    if (n.starts_with("zel-")) out.push_back(n);
  }
  return out;
}

// ---- checks ----

std::optional<std::string> KeyIDOfFile(const std::string& path) {
  std::string out;
  if (!testing::RunQuiet({"ssh-keygen", "-y", "-P", "", "-f", path}, &out)) return std::nullopt;
  std::istringstream words(out);
  std::string type, blob;
  words >> type >> blob;
  if (type != "ssh-ed25519") return std::nullopt;
  auto wire = Base64Decode(blob);
  // string "ssh-ed25519" (4 + 11 bytes), then string key (4 + 32 bytes).
  if (!wire || wire->size() != 51) return std::nullopt;
  // Offset 19 is 4 + 11 for the type string plus 4 for the key's length field. The size check
  // above keeps the 32 bytes from there inside the buffer.
  return crypto::Sha256Hex(std::span<const std::uint8_t>(wire->data() + 19, 32));
}

std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& comm) {
  std::vector<pid_t> out;
  for (const auto& name : List("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadText("/proc/" + name + "/stat");
    // The name may itself hold spaces and parentheses, so it runs from the first "(" to the last
    // ")". "42 (a) b) S 7" gives the name "a) b", state S and parent 7.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    // Linux cuts the name in this file to 15 characters, so a longer `comm` matches nothing.
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm) out.push_back(std::stoi(name));
  }
  return out;
}

bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie still accepts signal 0, so its state has to be read. If the entry vanishes in
  // between, the answer is false and a later call finds the process gone.
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
}

namespace {

// Prints the event count on the first line and then the problems. Finding problems does not change
// the exit status, so a non-zero one means the script itself failed, for example on a file it
// cannot open.
constexpr const char* kCastCheck = R"py(
import json, sys
data = open(sys.argv[1], 'rb').read()
problems = []
if not data:
    problems.append('empty file')
elif not data.endswith(b'\n'):
    problems.append('last line has no line feed: %r' % data[-80:])
lines = data.split(b'\n')
if lines and lines[-1] == b'':
    lines.pop()
events = 0
for n, raw in enumerate(lines, 1):
    try:
        v = json.loads(raw.decode('utf-8'))
    except Exception as e:
        problems.append('line %d is not JSON (%s): %r' % (n, e, raw[:120]))
        continue
    if n == 1:
        if not isinstance(v, dict) or v.get('version') != 2:
            problems.append('line 1 is not a version 2 header: %r' % raw[:120])
    elif not (isinstance(v, list) and len(v) == 3 and isinstance(v[0], (int, float))
              and v[1] in ('o', 'i', 'r') and isinstance(v[2], str)):
        problems.append('line %d is not an event: %r' % (n, raw[:120]))
    else:
        events += 1
print(events)
for p in problems:
    print(p)
)py";

}  // namespace

std::string CastProblems(const std::string& path, int* events) {
  auto r = testing::RunProgram({"/usr/bin/env", "python3", "-c", kCastCheck, path});
  if (r.exit_code != 0) return "python3 failed: " + r.err;
  auto nl = r.out.find('\n');
  // Output "3\n" sets 3 events and returns no problems; whatever follows the first line feed is
  // returned as the problem text. `events` stays untouched when python3 fails.
  if (events != nullptr) *events = std::atoi(r.out.substr(0, nl).c_str());
  return nl == std::string::npos ? "" : r.out.substr(nl + 1);
}

std::string CastOutput(const std::string& path) {
  std::string out;
  std::istringstream lines(ReadText(path));
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    auto v = json::Parse(line);
    // Lines that do not parse or have the wrong shape are passed over silently, so a torn last
    // line adds nothing; CastProblems is what reports them.
    if (!v || !v->IsArray() || v->AsArray().size() != 3) continue;
    const auto& a = v->AsArray();
    if (a[1].IsString() && a[1].AsString() == "o" && a[2].IsString()) out += a[2].AsString();
  }
  return out;
}

}  // namespace zel::faults
