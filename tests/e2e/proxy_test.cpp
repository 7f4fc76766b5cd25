// The system's ssh tools through `zel proxy` as their ProxyCommand, against
// the development Gateway and the loopback sshd: each connection takes the
// connect road, its key reaches that one ssh through the proxy's agent, and
// no key material is left behind on any ending.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>

#include <regex>
#include <set>
#include <thread>

#include "e2e/world.h"

namespace zel::e2e {
namespace {

class Proxy : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    ASSERT_TRUE(gw_->Configure("approve_after=0").has_value());
    ASSERT_TRUE(gw_->ClearLog().has_value());
    config_ = test_dir_->Path() + "/ssh_config";
    // The lines `zel ssh-config` writes for a host, and the test's own
    // (the throwaway sshd's host key is not what this is about).
    std::ofstream(config_) << "Host 127.0.0.1\n"
                           << "  ProxyCommand " << ZEL_BINARY << " proxy --reason " << Marker() << " %r %h %p\n"
                           << "  IdentityAgent " << home_ << "/.zel/agent/%r@%h:%p\n"
                           << "  IdentitiesOnly no\n"
                           << "  IdentityFile /dev/null\n"
                           << "  UserKnownHostsFile /dev/null\n  GlobalKnownHostsFile /dev/null\n"
                           << "  StrictHostKeyChecking no\n  BatchMode yes\n  LogLevel ERROR\n";
  }

  // What ssh and the tools that run it see: the system's ssh, not the
  // test shim, with this test's HOME.
  std::map<std::string, std::optional<std::string>> ToolEnv() const {
    auto env = Env();
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env["GIT_SSH_COMMAND"] = "ssh -F " + config_;
    env["GIT_CONFIG_NOSYSTEM"] = "1";
    for (const char* who : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) env[who] = "tester";
    for (const char* who : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"}) env[who] = "tester@example.invalid";
    return env;
  }

  testing::RunResult Tool(std::vector<std::string> argv, std::chrono::seconds limit = std::chrono::seconds(60)) {
    argv[0] = "/usr/bin/" + argv[0];
    testing::RunOptions opts;
    opts.env = ToolEnv();
    opts.timeout = limit;
    opts.cwd = test_dir_->Path();
    return testing::RunProgram(argv, opts);
  }

  // Names this test's proxies among those of the tests running beside it.
  std::string Marker() const { return "e2e-" + std::filesystem::path(test_dir_->Path()).filename().string(); }

  std::string Host() const { return testing::CurrentUser() + "@127.0.0.1"; }

  // Certificate requests the Gateway received.
  size_t Requests() const {
    auto log = gw_->RequestLog();
    if (!log) return 0;
    return std::count_if(log->begin(), log->end(), [](const auto& r) { return r.path == "/v1/cert/request"; });
  }

  // Whatever the runs left in the agent directory and in TMPDIR, but the
  // lock files (empty; the kernel lets go of them with their holder).
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& f : ListDir(home_ + "/.zel/agent")) {
      if (!f.ends_with(".lock")) out.push_back(f);
    }
    for (const auto& f : ListDir(tmp_)) out.push_back(f);
    return out;
  }

  // The agent's answer to a request for its identities, sent from this
  // process.
  static std::string AgentList(const std::string& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
    const char request[] = {0, 0, 0, 1, 11};
    if (::send(fd.Get(), request, sizeof request, MSG_NOSIGNAL) != sizeof request) return "";
    std::string answer(8192, '\0');
    ssize_t n = ::read(fd.Get(), answer.data(), answer.size());
    answer.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return answer;
  }

  // How many processes have `path` open.
  static int Holders(const std::string& path) {
    int n = 0;
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
      std::error_code fd_ec;
      for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(fd.path(), link_ec) == path) {
          ++n;
          break;
        }
      }
    }
    return n;
  }

  std::string config_;
};

TEST_F(Proxy, TheSystemToolsConnectThroughIt) {
  Enroll();
  const std::string dir = test_dir_->Path();
  std::ofstream(dir + "/up.txt") << "up-" << std::string(100000, 'x') << "\n";

  // ssh: standard output is the remote command's alone; the proxy's
  // progress went to standard error.
  auto ssh = Tool({"ssh", "-F", config_, Host(), "echo remote-$((6*7))"});
  ASSERT_EQ(ssh.exit_code, 0) << ssh.out << ssh.err;
  EXPECT_EQ(ssh.out, "remote-42\n");
  EXPECT_NE(ssh.err.find("Waiting for approval..."), std::string::npos) << ssh.err;
  EXPECT_NE(ssh.err.find("Certificate received! Connected to 127.0.0.1:" + std::to_string(sshd_->port())),
            std::string::npos)
      << ssh.err;

  // scp both ways, sftp, rsync, and git clone and push to a bare repository.
  auto up = Tool({"scp", "-F", config_, dir + "/up.txt", Host() + ":" + dir + "/remote.txt"});
  EXPECT_EQ(up.exit_code, 0) << up.err;
  auto down = Tool({"scp", "-F", config_, Host() + ":" + dir + "/remote.txt", dir + "/down.txt"});
  EXPECT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(ReadText(dir + "/down.txt"), ReadText(dir + "/up.txt"));

  std::ofstream(dir + "/batch") << "put " << dir << "/up.txt " << dir << "/sftp.txt\nls " << dir << "\n";
  auto sftp = Tool({"sftp", "-F", config_, "-b", dir + "/batch", Host()});
  EXPECT_EQ(sftp.exit_code, 0) << sftp.err;
  EXPECT_EQ(ReadText(dir + "/sftp.txt"), ReadText(dir + "/up.txt"));
  size_t tools = 4;

  if (testing::RunQuiet({"sh", "-c", "command -v rsync"})) {
    auto rsync = Tool({"rsync", "-e", "ssh -F " + config_, dir + "/up.txt", Host() + ":" + dir + "/rsync.txt"});
    EXPECT_EQ(rsync.exit_code, 0) << rsync.err;
    EXPECT_EQ(ReadText(dir + "/rsync.txt"), ReadText(dir + "/up.txt"));
    ++tools;
  }
  if (testing::RunQuiet({"sh", "-c", "command -v git"})) {
    ASSERT_EQ(Tool({"git", "init", "-q", "--bare", dir + "/repo.git"}).exit_code, 0);
    auto clone = Tool({"git", "clone", "-q", Host() + ":" + dir + "/repo.git", dir + "/work"});
    ASSERT_EQ(clone.exit_code, 0) << clone.err;
    std::ofstream(dir + "/work/file") << "pushed\n";
    const std::string work = dir + "/work";
    ASSERT_EQ(Tool({"git", "-C", work, "add", "file"}).exit_code, 0);
    ASSERT_EQ(Tool({"git", "-C", work, "commit", "-q", "-m", "one"}).exit_code, 0);
    auto push = Tool({"git", "-C", work, "push", "-q", "origin", "HEAD"});
    EXPECT_EQ(push.exit_code, 0) << push.err;
    auto log = Tool({"git", "--git-dir", dir + "/repo.git", "log", "--format=%s"});
    EXPECT_EQ(log.out, "one\n");
    tools += 2;
  }
  // One approval each, each with its own certificate.
  EXPECT_EQ(Requests(), tools);
  EXPECT_EQ(Count(sshd_->Log(), "Accepted publickey for " + testing::CurrentUser()), tools);
  EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();
}

// ssh hands the connection to a child of its own and ends (ControlPersist,
// as Ansible uses it): the connection, and so the proxy, outlive it, and
// the next ssh goes through that connection without another approval.
TEST_F(Proxy, AConnectionSharedByControlPersistOutlivesTheFirstSsh) {
  Enroll();
  const std::vector<std::string> shared = {"ssh",
                                           "-F",
                                           config_,
                                           "-o",
                                           "ControlMaster=auto",
                                           "-o",
                                           "ControlPath=" + test_dir_->Path() + "/cm-%C",
                                           "-o",
                                           "ControlPersist=60"};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> argv = shared;
    argv.insert(argv.end(), more.begin(), more.end());
    return Tool(argv);
  };
  auto first = with({Host(), "echo one"});
  EXPECT_EQ(first.out, "one\n") << first.err;
  auto second = with({Host(), "echo two"});
  EXPECT_EQ(second.out, "two\n") << second.err;
  EXPECT_EQ(Requests(), 1u);
  EXPECT_EQ(with({"-O", "exit", Host()}).exit_code, 0);
  const std::string pattern = "proxy --reason " + Marker();
  EXPECT_TRUE(WaitFor([&] { return !testing::RunQuiet({"pgrep", "-f", pattern}); })) << "the proxy outlived it all";
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(Proxy, ARefusalEndsWithTheReasonAndSshsOwnFailure) {
  Enroll();
  ASSERT_TRUE(gw_->Configure("approve_after=manual").has_value());
  std::thread denier([&] {
    WaitFor([&] { return gw_->PendingRequests().value_or(std::vector<std::string>{}).size() == 1; });
    auto ids = gw_->PendingRequests();
    if (ids && !ids->empty()) (void)gw_->Deny(ids->front(), "not today");
  });
  auto r = Tool({"ssh", "-F", config_, Host(), "true"});
  denier.join();
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Permission denied: not today\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Connection closed"), std::string::npos) << r.err;
  EXPECT_TRUE(Leftovers().empty());
}

// Ten connections at once: one approval wait is shown, the others wait for
// it in one line each, and every connection has its own certificate.
TEST_F(Proxy, ABurstShowsOneWaitAndGetsACertificateEach) {
  Enroll();
  ASSERT_TRUE(gw_->Configure("approve_after=manual").has_value());
  constexpr int kBurst = 10;
  std::vector<testing::RunResult> runs(kBurst);
  std::vector<std::thread> threads;
  for (int i = 0; i < kBurst; ++i) {
    threads.emplace_back([&, i] { runs[i] = Tool({"ssh", "-F", config_, Host(), "echo burst-" + std::to_string(i)}); });
  }
  // The first to ask holds its approval until every other run has come
  // to wait for it (has the burst's lock file open).
  ASSERT_TRUE(WaitFor([&] { return gw_->PendingRequests().value_or(std::vector<std::string>{}).size() == 1; }));
  const std::string lock = home_ + "/.zel/locks/" + Host();
  EXPECT_TRUE(WaitFor([&] { return Holders(lock) == kBurst; })) << Holders(lock);
  ASSERT_TRUE(gw_->Configure("approve_after=0").has_value());
  ASSERT_TRUE(gw_->Approve(gw_->PendingRequests().value().front()).has_value());
  for (auto& t : threads) t.join();
  size_t shown = 0, waited = 0;
  std::string all;
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(runs[i].exit_code, 0) << runs[i].err;
    all += "--- " + std::to_string(i) + "\n" + runs[i].err;
    EXPECT_EQ(runs[i].out, "burst-" + std::to_string(i) + "\n");
    shown += Count(runs[i].err, "Waiting for approval...");
    waited += Count(runs[i].err, "waiting for the approval asked by another connection");
  }
  // Each waiter was decided at once (the development Gateway approves on
  // the first poll now), so none showed a wait of its own.
  EXPECT_EQ(shown, 1u) << all;
  EXPECT_EQ(waited, static_cast<size_t>(kBurst - 1)) << all;
  std::set<std::string> serials;
  std::regex serial("ED25519-CERT SHA256:[^ ]+ ID [^ ]+ \\(serial ([0-9]+)\\)");
  const std::string log = sshd_->Log();
  for (std::sregex_iterator it(log.begin(), log.end(), serial), end; it != end; ++it) serials.insert((*it)[1]);
  EXPECT_EQ(serials.size(), static_cast<size_t>(kBurst)) << log;
  EXPECT_TRUE(Leftovers().empty());
}

// A run that waited for another's approval and is not decided at once (no
// reuse window here) shows its own wait: it never waits in silence.
TEST_F(Proxy, AWaiterThatMustAskAgainShowsItsWait) {
  Enroll();
  ASSERT_TRUE(gw_->Configure("approve_after=manual").has_value());
  auto pending = [&] { return gw_->PendingRequests().value_or(std::vector<std::string>{}); };
  testing::RunResult first, second;
  std::thread a([&] { first = Tool({"ssh", "-F", config_, Host(), "echo a"}); });
  ASSERT_TRUE(WaitFor([&] { return pending().size() == 1; }));
  const std::string first_id = pending().front();
  std::thread b([&] { second = Tool({"ssh", "-F", config_, Host(), "echo b"}); });
  EXPECT_TRUE(WaitFor([&] { return Holders(home_ + "/.zel/locks/" + Host()) == 2; }));
  ASSERT_TRUE(gw_->Approve(first_id).has_value());
  ASSERT_TRUE(WaitFor([&] { return pending().size() == 1 && pending().front() != first_id; }));
  ASSERT_TRUE(gw_->Approve(pending().front()).has_value());
  a.join();
  b.join();
  EXPECT_EQ(first.out, "a\n") << first.err;
  EXPECT_EQ(second.out, "b\n") << second.err;
  EXPECT_NE(second.err.find("waiting for the approval asked by another connection\nRequest ID: "), std::string::npos)
      << second.err;
  EXPECT_EQ(Count(second.err, "Waiting for approval..."), 1u) << second.err;
}

// The proxy ended at each point of its road: while the approval is open,
// while it holds the key for ssh, and during the session, by each
// terminating signal and by SIGKILL. ssh fails, nothing of the key stays,
// and the next connection works.
TEST_F(Proxy, EndedAtAnyPointItLeavesNoKey) {
  Enroll();
  struct Case {
    const char* when;
    int sig;
  };
  const Case cases[] = {{"approval", SIGTERM}, {"approval", SIGKILL}, {"session", SIGINT},
                        {"session", SIGHUP},   {"session", SIGKILL},  {"ssh", SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.when) + " " + strsignal(c.sig));
    ASSERT_TRUE(gw_->Configure(std::string("approve_after=") + (c.when == std::string("approval") ? "manual" : "0"))
                    .has_value());
    const std::string mark = test_dir_->Path() + "/mark";
    ::unlink(mark.c_str());
    std::thread run([&] {
      // The remote side stays until the test ends it.
      Tool({"ssh", "-F", config_, Host(), "touch " + mark + "; sleep 30"}, std::chrono::seconds(40));
    });
    const std::string pattern = "proxy --reason " + Marker();
    auto pid_of = [&](const char* what) {
      std::string out;
      // The oldest: the proxy, not the watchdog it forked.
      testing::RunQuiet({"pgrep", "-o", "-f", what}, &out);
      return std::atoi(out.c_str());
    };
    if (c.when == std::string("approval")) {
      ASSERT_TRUE(WaitFor([&] { return !gw_->PendingRequests().value_or(std::vector<std::string>{}).empty(); }));
    } else {
      ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(mark); }));
    }
    const std::string ssh_pattern = "ssh -F " + config_;
    int pid = pid_of(c.when == std::string("ssh") ? ssh_pattern.c_str() : pattern.c_str());
    ASSERT_GT(pid, 1);
    ::kill(pid, c.sig);
    run.join();
    // A proxy whose ssh was killed ends by itself (the pipes close).
    EXPECT_TRUE(WaitFor([&] { return pid_of(pattern.c_str()) == 0; })) << "the proxy outlived its ssh";
    EXPECT_TRUE(Leftovers().empty()) << Leftovers().front();
    for (const auto& id : gw_->PendingRequests().value_or(std::vector<std::string>{})) (void)gw_->Expire(id);
  }
  ASSERT_TRUE(gw_->Configure("approve_after=0").has_value());
  auto after = Tool({"ssh", "-F", config_, Host(), "echo after"});
  EXPECT_EQ(after.out, "after\n") << after.err;
}

// The moment the proxy holds the key for ssh: approved, connected, its
// agent listening, ssh not yet come. This test stands in for ssh (it is the
// proxy's parent, so the agent serves it): the certificate is listed there.
// Every ending removes the socket (the key was never on disk), SIGKILL
// included, and the next run works.
TEST_F(Proxy, WhileItHoldsTheKeyForSsh) {
  Enroll();
  const std::string agent = home_ + "/.zel/agent/" + Host() + ":22";
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    int in[2], out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    std::vector<std::string> argv = {ZEL_BINARY, "proxy", testing::CurrentUser(), "127.0.0.1", "22"};
    std::vector<std::string> env = testing::EnvironmentWith(ToolEnv());
    const std::string err = test_dir_->Path() + "/proxy.err";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDERR_FILENO);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(argv[0].c_str(), testing::NullTerminated(argv).data(), testing::NullTerminated(env).data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The host's greeting comes through once the proxy is connected; its
    // agent listens from before that.
    std::string greeting;
    char buf[256];
    while (greeting.find('\n') == std::string::npos) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      greeting.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(greeting.starts_with("SSH-2.0-")) << greeting << ReadText(err);
    struct stat st {};
    ASSERT_EQ(::lstat(agent.c_str(), &st), 0) << ReadText(err);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(AgentList(agent).find("ssh-ed25519-cert-v01@openssh.com"), std::string::npos);
    testing::RunOptions as_other;
    as_other.env = {{"SSH_AUTH_SOCK", agent}};
    auto listed = testing::RunProgram({"/usr/bin/ssh-add", "-L"}, as_other);
    // ssh-add is not the proxy's parent: it is not served.
    EXPECT_NE(listed.exit_code, 0) << listed.out;

    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    ::close(in[1]);
    ::close(out[0]);
    // After SIGKILL the watchdog removes the socket, a moment later.
    EXPECT_TRUE(WaitFor([&] { return Leftovers().empty(); })) << Leftovers().front();
  }
  auto after = Tool({"ssh", "-F", config_, Host(), "echo after"});
  EXPECT_EQ(after.out, "after\n") << after.err;
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace zel::e2e
