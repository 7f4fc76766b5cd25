#pragma once
// The ground of the fault-injection suite: programs run in the background
// (so that a test can stop, kill and time them), the development Gateway
// under the test's own hand (killed, frozen and thawed at any step), a
// throwaway sshd trusting the one CA that every Gateway of a run signs
// with, per-case homes with their own TMPDIR, and checks on what a run left
// behind (key files that ssh-keygen must read, cast files that must stay
// valid line by line).

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/strings.h"
#include "support/process.h"
#include "support/sshd.h"

namespace zel::faults {

using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::optional<std::string>>;
using namespace std::chrono_literals;

std::string ReadText(const std::string& path);
bool WriteText(const std::string& path, const std::string& text);
// Entry names in a directory, sorted; empty when it cannot be read.
std::vector<std::string> List(const std::string& dir);
std::string Joined(const std::vector<std::string>& names);
bool PathExists(const std::string& path);
size_t Count(const std::string& text, const std::string& what);

// Waits up to `limit` for `cond`; true when it came.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// A program running in the background. Standard input comes from a file
// (/dev/null when none is named), standard output and standard error go to
// files, and the program starts with default signal dispositions and an
// empty signal mask whatever the test process has.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const Env& env, const std::string& stdin_path,
       const std::string& output_prefix);
  ~Proc();  // kills and reaps it if it still runs
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // True once the program has stopped itself (SIGSTOP); false when it ended
  // or the time ran out.
  bool WaitStopped(std::chrono::milliseconds limit);
  // True when it ended within `limit`; it keeps running otherwise.
  bool Wait(std::chrono::milliseconds limit);
  bool Ended() const { return ended_; }
  int ExitCode() const;    // -1 when a signal ended it
  int TermSignal() const;  // 0 when it exited
  // Seconds from the start to the end (or to now while it runs).
  double Seconds() const;
  std::string Out() const { return ReadText(out_path_); }
  // Without the first contact's pinning notice (testing::WithoutPinNotice).
  std::string Err() const { return testing::WithoutPinNotice(ReadText(err_path_)); }
  // "exit N" or "signal N", with both outputs, for failure messages.
  std::string Describe() const;

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
  Clock::time_point start_, end_;
  std::string out_path_, err_path_;
};

// The development Gateway, started on a free loopback port with the run's
// shared CA key. The test holds its process: it can kill it (the Gateway
// dies), stop it (it hangs: connections are accepted by the kernel and
// never answered) and let it go on.
class Gateway {
 public:
  Gateway(const std::string& dir, const std::string& ca_key, const std::vector<std::string>& flags);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Signal(int sig) const;
  // SIGKILL and reap: nothing listens on the port afterwards.
  void Kill();

  Result<std::string> Admin(const std::string& method, const std::string& path, const std::string& body = {}) const;
  bool AddFault(const std::string& spec) const { return Admin("POST", "/admin/faults", spec).has_value(); }
  bool Configure(const std::string& settings) const { return Admin("POST", "/admin/config", settings).has_value(); }
  // Paths of the API requests received so far, oldest first.
  std::vector<std::string> RequestPaths() const;
  // Waits until a request whose path starts with `prefix` has arrived.
  bool WaitRequest(const std::string& prefix, std::chrono::milliseconds limit = 20s) const;
  // IDs of the undecided certificate requests.
  std::vector<std::string> Pending() const;

 private:
  std::unique_ptr<Proc> proc_;
  int port_ = 0;
  std::string error_;
};

// A tmux server of the test's own (private socket, no configuration file).
class Tmux {
 public:
  explicit Tmux(const std::string& dir);
  ~Tmux();
  bool Run(const std::vector<std::string>& args, std::string* out = nullptr) const;
  // A detached session `name` of cols x rows running `command` in /bin/sh.
  bool NewSession(const std::string& name, const std::string& command, int cols = 100, int rows = 30) const;
  bool Type(const std::string& name, const std::string& line) const;
  std::string Screen(const std::string& name) const;
  bool WaitScreen(const std::string& name, const std::string& text, std::chrono::milliseconds limit = 20s) const;

 private:
  std::string sock_;
};

// One case's world on disk: <root>/home (HOME), <root>/tmp (TMPDIR) and a
// per-case "ssh" in <root>/bin that notes each start in <root>/ssh-started
// before handing over to the sshd harness's shim.
struct Home {
  std::string root, home, tmp, bin;
  std::string KeyDir() const { return home + "/.zel"; }
  std::string KeyPath() const { return KeyDir() + "/device_key"; }
  std::string BackupPath() const { return KeyPath() + ".bak"; }
  std::string SessionsDir() const { return KeyDir() + "/sessions"; }
  bool SshStarted() const { return PathExists(root + "/ssh-started"); }
  std::vector<std::string> ZelTempDirs() const;
};

// The key ID (lower-case hex SHA-256 of the raw Ed25519 public key) of the
// private key file, as ssh-keygen reads it; nullopt when ssh-keygen cannot
// read the file as an unencrypted Ed25519 private key.
std::optional<std::string> KeyIDOfFile(const std::string& path);

// The process IDs of the children of `parent` whose command name is `comm`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& comm);
// True once the process is gone (or a zombie nobody reaps).
bool ProcessGone(pid_t pid);

// Problems of a cast file read line by line by an independent JSON reader
// (python3): each line must end in a line feed and parse, the first as the
// header object (version 2), the others as [number, "o"|"i"|"r", string].
// Empty when all is well; `events` gets the number of event lines.
std::string CastProblems(const std::string& path, int* events = nullptr);
// The "o" data of a cast file's events, joined.
std::string CastOutput(const std::string& path);

// The test fixture: a CA key and an sshd shared by all tests of a run,
// made on first use, and helpers to make homes and run zel.
class FaultTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Made once per run, safe to call from the threads of parallel cases.
  static const std::string& CAKey();
  static testing::Sshd& SharedSshd();

  // A new Gateway trusting nothing but listing the shared sshd as
  // 127.0.0.1, with the given extra flags. Stored in the test's directory.
  std::unique_ptr<Gateway> NewGateway(const std::vector<std::string>& flags = {});
  // A new per-case world under the test's directory.
  Home NewHome(const std::string& name);
  // The environment zel runs with in `h` against `gateway_url`.
  Env ZelEnv(const Home& h, const std::string& gateway_url) const;
  // zel in the background, standard input from a file holding `input`
  // (`binary`: the program to run, e.g. the test build ZEL_PAUSING_BINARY).
  std::unique_ptr<Proc> StartZel(const Home& h, const std::string& gateway_url, const std::vector<std::string>& args,
                                 const std::string& input = "", const Env& extra = {},
                                 const std::string& binary = ZEL_BINARY);
  // zel to its end (killed after `limit`).
  std::unique_ptr<Proc> RunZel(const Home& h, const std::string& gateway_url, const std::vector<std::string>& args,
                               const std::string& input = "", std::chrono::milliseconds limit = 60s);
  // `zel enroll` in `h`; the key ID it made, or empty after a failure.
  std::string Enroll(const Home& h, const std::string& gateway_url);

  // `zel connect` on a terminal: a tmux session `name` runs <root>/pane.sh,
  // which notes the terminal mode (stty -g) in <root>/stty.before, runs zel
  // (its process ID in <root>/zel.pid), notes its exit status in <root>/rc
  // and the mode again in <root>/stty.after, then touches <root>/done.
  // `runner` goes before the script (e.g. "unshare -m"), `setup` and
  // `teardown` are shell lines run before and after, and `zel_prefix` goes
  // before the zel command (e.g. "prlimit --fsize=16384").
  struct PaneOptions {
    std::string runner, setup, zel_prefix, teardown;
  };
  bool StartPane(const Tmux& tmux, const std::string& name, const Home& h, const std::string& gateway_url,
                 const PaneOptions& options = {});

  static std::string Target() { return testing::CurrentUser() + "@127.0.0.1"; }
  const std::string& Dir() const { return dir_->Path(); }

  // Runs the cases at the same time, each on a thread of its own, and
  // waits for all of them.
  static void RunParallel(const std::vector<std::pair<std::string, std::function<void()>>>& cases);

 private:
  int NextNumber();

  std::optional<TempDir> dir_;
  std::mutex names_mu_;
  int names_ = 0;
};

}  // namespace zel::faults
