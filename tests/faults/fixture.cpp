// The fault suite's fixture: the run's shared CA key and sshd, per-case
// homes, Gateways and zel runs, panes, and cases run side by side.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "faults/harness.h"

namespace zel::faults {

namespace {

// The CA key and the sshd of a run, made on first use by any thread.
struct Shared {
  // Members are destroyed in reverse order, so `sshd` is gone before the directory that holds its
  // CA key.
  std::optional<TempDir> dir;
  std::string ca;
  std::unique_ptr<testing::Sshd> sshd;
  // Empty when everything was made; otherwise SetUp fails each test of the suite with this text.
  std::string error;
};
std::mutex shared_mu;
Shared* shared = nullptr;

// The lock is held through the whole set-up, so threads that arrive meanwhile wait and then get
// the finished object. The returned reference is used without the lock and is valid until
// TearDownTestSuite.
Shared& GetShared() {
  std::lock_guard lock(shared_mu);
  if (shared != nullptr) return *shared;
  // Published before the steps that can fail, so a failure is kept and returned to later callers
  // instead of being tried again.
  shared = new Shared;
  auto dir = TempDir::Create("zel-faults-shared-");
  if (!dir) {
    shared->error = "cannot make the shared directory";
    return *shared;
  }
  shared->dir.emplace(std::move(*dir));
  const std::string ca = shared->dir->Path() + "/user_ca";
  if (!testing::RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "faults-ca", "-f", ca})) {
    shared->error = "cannot make the CA key";
    return *shared;
  }
  shared->ca = ca;
  std::string pub = ReadText(ca + ".pub");
  // "key\n" gives index 2, so the erase starts at 3. If the file held nothing but line feeds, or
  // nothing at all, npos + 1 wraps to 0 and the whole string goes.
  pub.erase(pub.find_last_not_of('\n') + 1);
  shared->sshd = std::make_unique<testing::Sshd>(pub);
  // The object is kept even when it did not start, so TearDown can still print its log.
  if (!shared->sshd->ok()) shared->error = shared->sshd->error();
  return *shared;
}

}  // namespace

// The next suite starts from a null pointer and makes its own key and sshd. No thread may still
// hold a reference from GetShared here.
void FaultTest::TearDownTestSuite() {
  std::lock_guard lock(shared_mu);
  delete shared;
  shared = nullptr;
}

void FaultTest::SetUp() {
  Shared& s = GetShared();
  ASSERT_TRUE(s.error.empty()) << s.error;
  auto dir = TempDir::Create("zel-faults-");
  ASSERT_TRUE(dir.has_value());
  dir_.emplace(std::move(*dir));
}

void FaultTest::TearDown() {
  // `sshd` is null when the directory or the key could not be made. The log spans the whole suite,
  // so lines of earlier tests can appear in it.
  if (HasFailure() && GetShared().sshd) {
    const std::string full = GetShared().sshd->Log();
    // Refusals and fatal errors first, wherever they are: the end of a busy
    // log is mostly other sessions' ordinary lines.
    std::string refusals;
    std::istringstream lines(full);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("drop connection") != std::string::npos || line.find("fatal") != std::string::npos ||
          line.find("error:") != std::string::npos) {
        refusals += line + "\n";
      }
    }
    // A log of 10000 bytes is printed from offset 6000, which may fall inside a line.
    const std::string tail = full.size() > 4000 ? full.substr(full.size() - 4000) : full;
    std::fprintf(stderr, "--- sshd refusals and errors ---\n%s--- sshd log (end) ---\n%s\n", refusals.c_str(),
                 tail.c_str());
  }
  dir_.reset();
}

const std::string& FaultTest::CAKey() { return GetShared().ca; }

testing::Sshd& FaultTest::SharedSshd() { return *GetShared().sshd; }

// One counter serves both Gateway directories and run files, so parallel cases never get the same
// number within a test.
int FaultTest::NextNumber() {
  std::lock_guard lock(names_mu_);
  return names_++;
}

std::unique_ptr<Gateway> FaultTest::NewGateway(const std::vector<std::string>& flags) {
  const std::string dir = Dir() + "/gw-" + std::to_string(NextNumber());
  std::vector<std::string> all = {"--server", "127.0.0.1=" + std::to_string(SharedSshd().port())};
  all.insert(all.end(), flags.begin(), flags.end());
  return std::make_unique<Gateway>(dir, CAKey(), all);
}

// The name is used as it is, without a number, so each case of a test needs its own.
Home FaultTest::NewHome(const std::string& name) {
  Home h;
  h.root = Dir() + "/" + name;
  h.home = h.root + "/home";
  h.tmp = h.root + "/tmp";
  h.bin = h.root + "/bin";
  std::filesystem::create_directories(h.home);
  std::filesystem::create_directories(h.tmp);
  std::filesystem::create_directories(h.bin);
  const std::string ssh = h.bin + "/ssh";
  // The wrapper adds one line per start, then execs the shim's ssh, which keeps the process id and
  // passes signals and the exit status through unchanged.
  WriteText(ssh, "#!/bin/sh\necho started >> " + shellQuote(h.root + "/ssh-started") + "\nexec " +
                     shellQuote(SharedSshd().ShimDir() + "/ssh") + " \"$@\"\n");
  ::chmod(ssh.c_str(), 0755);
  return h;
}

// An entry without a value means the variable is to be unset, as StartPane does with `env -u`. The
// home's bin comes first in PATH so that its ssh wrapper is found before any other.
Env FaultTest::ZelEnv(const Home& h, const std::string& gateway_url) const {
  const char* path = std::getenv("PATH");
  return {
      {"HOME", h.home},
      {"TMPDIR", h.tmp},
      {"PATH", h.bin + ":" + (path ? path : "/usr/bin:/bin")},
      {"ZEL_GATEWAY", gateway_url},
      {"USER", testing::CurrentUser()},
      {"ZEL_HOLD_WINDOW", std::nullopt},
      {"ZEL_LOG_SERVER", std::nullopt},
      {"ZEL_CLIENT_ID", std::nullopt},
      {"ZEL_TEST_PAUSE_AT", std::nullopt},
  };
}

std::unique_ptr<Proc> FaultTest::StartZel(const Home& h, const std::string& gateway_url,
                                          const std::vector<std::string>& args, const std::string& input,
                                          const Env& extra, const std::string& binary) {
  const std::string prefix = h.root + "/run-" + std::to_string(NextNumber());
  WriteText(prefix + ".in", input);
  Env env = ZelEnv(h, gateway_url);
  // `extra` is applied last, so it can replace or unset what ZelEnv chose.
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Proc>(argv, env, prefix + ".in", prefix);
}

// The result of the wait is dropped: a run that outlives `limit` is still returned, and the caller
// has to check that it ended.
std::unique_ptr<Proc> FaultTest::RunZel(const Home& h, const std::string& gateway_url,
                                        const std::vector<std::string>& args, const std::string& input,
                                        std::chrono::milliseconds limit) {
  auto p = StartZel(h, gateway_url, args, input);
  p->Wait(limit);
  return p;
}

std::string FaultTest::Enroll(const Home& h, const std::string& gateway_url) {
  auto p = RunZel(h, gateway_url, {"enroll"}, "", 30s);
  EXPECT_EQ(p->ExitCode(), 0) << p->Describe();
  const std::string label = "  Device ID:  ";
  std::string out = p->Out();
  auto at = out.find(label);
  // EXPECT_EQ above does not stop the function, so failure is tested again here and gives an empty
  // ID.
  if (p->ExitCode() != 0 || at == std::string::npos) return {};
  return out.substr(at + label.size(), 64);
}

bool FaultTest::StartPane(const Tmux& tmux, const std::string& name, const Home& h, const std::string& gateway_url,
                          const PaneOptions& options) {
  // Unsets and assignments are gathered apart because `env` takes its `-u` options before the
  // first NAME=value.
  std::string command = "env", sets;
  for (const auto& [k, v] : ZelEnv(h, gateway_url)) {
    if (v) {
      sets += " " + k + "=" + shellQuote(*v);
    } else {
      command += " -u " + k;
    }
  }
  command += sets;
  command += " " + shellQuote(ZEL_BINARY) + " connect " + shellQuote(Target());
  const std::string r = shellQuote(h.root);
  // The inner sh writes its own process id and then execs the command, so without a prefix zel.pid
  // names zel itself. Moving intr to ^B lets Ctrl-C through as an ordinary byte. `$?` is saved
  // before the next stty would overwrite it, and `done` is touched last, so once it exists the
  // other files have been written.
  std::string script = "cd " + r + " || exit 1\n" + options.setup + "\n" +
                       "stty intr ^B -ixon\n"
                       "stty -g > stty.before\n"
                       "sh -c 'echo $$ > zel.pid; exec \"$@\"' zel " +
                       options.zel_prefix + " " + command + "\n" +
                       "echo $? > rc\n"
                       "stty -g > stty.after\n" +
                       options.teardown + "\n" + "touch done\n";
  const std::string path = h.root + "/pane.sh";
  if (!WriteText(path, script)) return false;
  return tmux.NewSession(name, (options.runner.empty() ? "" : options.runner + " ") + "/bin/sh " + shellQuote(path));
}

void FaultTest::RunParallel(const std::vector<std::pair<std::string, std::function<void()>>>& cases) {
  std::vector<std::thread> threads;
  threads.reserve(cases.size());
  for (const auto& c : cases) {
    // Capturing the element by reference is enough, since `cases` outlives the threads joined
    // below. A failed ASSERT in a case returns from that case alone; the others run on.
    threads.emplace_back([&c] {
      // gtest keeps traces per thread, so the case's name has to be set inside its own thread.
      SCOPED_TRACE(c.first);
      c.second();
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace zel::faults
