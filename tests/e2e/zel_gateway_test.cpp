// The real client against zel-gateway: enroll, approval of the device and of
// each request through the admin commands (from another thread, as a person
// would), a throwaway sshd trusting the Gateway's CA, and the session.

#include <fstream>
#include <future>
#include <regex>

#include "base/crypto.h"
#include "base/encoding.h"
#include "e2e/world.h"
#include "json/reader.h"
#include "support/gateway_server.h"
#include "support/http_server.h"
#include "support/tmux.h"

namespace zel::e2e {
namespace {

// Runs the real zel binary against a live zel-gateway and sshd on loopback, and checks what the
// client prints, its exit status and the Gateway's audit record. SetUp builds the Gateway first,
// because the sshd needs its CA key and the host certificate it issues. A test then enrolls a
// device, starts a connect that blocks until its request is decided, and meanwhile finds that
// request and decides it through admin commands. Only after the decision does it collect the
// client's result. Tests that change the configuration stop the Gateway, append to its config file
// and start it again on the port kept in the fixture.
class ZelGateway : public ::testing::Test {
 protected:
  // A failed ASSERT here makes googletest skip the test body but still run TearDown, so the
  // members may be only partly set there.
  void SetUp() override {
    auto t = TempDir::Create("e2e-gw-");
    ASSERT_TRUE(t);
    dir_.emplace(std::move(*t));
    gw_ = std::make_unique<testing::GatewayServer>();
    ASSERT_TRUE(gw_->Error().empty()) << gw_->Error();
    // Kept in a field because tests restart the Gateway on the same port, where a client that is
    // already waiting goes on polling.
    port_ = testing::Sshd::FreePort();
    ASSERT_TRUE(gw_->Start(port_)) << gw_->Error();
    // The host as the deployment guide sets one up, certified by this
    // Gateway's host CA.
    auto host = testing::SetUpHost(*gw_, "127.0.0.1", dir_->Path() + "/host", testing::Sshd::FreePort());
    ASSERT_TRUE(host) << host.error().Text();
    sshd_ = std::make_unique<testing::Sshd>(gw_->CAPublicKeyLine(), testing::SshdOptions{}, *host);
    ASSERT_TRUE(sshd_->ok()) << sshd_->error();
    // The device belongs to the user whose login it asks for; "it" approves
    // devices and "ops" requests, each as themselves through sudo.
    ASSERT_EQ(gw_->Admin({"person", "add", testing::CurrentUser()}).exit_code, 0);
    ASSERT_EQ(gw_->Admin({"approver", "add", "ops", "--password-stdin"}, "a long password\n").exit_code, 0);
    home_ = dir_->Path() + "/home";
    tmp_ = dir_->Path() + "/tmp";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(tmp_);
  }

  void TearDown() override {
    // gw_ is still null when SetUp failed at the temporary directory, hence the check before the
    // log is read.
    if (HasFailure()) std::fprintf(stderr, "--- gateway log ---\n%s\n", gw_ ? gw_->Log().c_str() : "");
  }

  testing::RunResult Zel(const std::vector<std::string>& args, const std::string& input = "") {
    // The counter gives each run its own input file. It is a plain int, so two Zel calls must not
    // start at the same time; tests collect a background run before they start the next one.
    const std::string in = dir_->Path() + "/stdin-" + std::to_string(runs_++);
    // The temporary stream is destroyed at the end of this statement, so the input is flushed and
    // closed before the shell opens the file.
    std::ofstream(in) << input;
    // The shell is there only to redirect standard input. The argument after the script becomes $0
    // and the rest "$@", so Zel({"connect", "u@h"}) executes the zel binary with those two
    // arguments. Because of exec zel replaces the shell, and the exit status seen is zel's own.
    // Passing the arguments this way also spares them any shell quoting.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$ZEL_E2E_STDIN\"", ZEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    testing::RunOptions opts;
    // The sshd's shim directory stands first in PATH, so a program in it is found before the
    // system's program of the same name. HOME and TMPDIR point into the test's own directory,
    // which keeps the device key away from the real user's home and lets later runs in the same
    // test find it again.
    opts.env = {{"HOME", home_},
                {"TMPDIR", tmp_},
                {"PATH", sshd_->ShimDir() + ":" + (path ? path : "/usr/bin:/bin")},
                {"ZEL_GATEWAY", gw_->URL()},
                {"USER", testing::CurrentUser()},
                {"ZEL_E2E_STDIN", in},
                {"ZEL_HOLD_WINDOW", std::nullopt},
                {"ZEL_LOG_SERVER", std::nullopt},
                {"ZEL_CLIENT_ID", std::nullopt}};
    opts.timeout = std::chrono::seconds(90);
    return testing::RunProgram(argv, opts);
  }

  // An admin command run by `person` through sudo.
  testing::RunResult As(const std::string& person, const std::vector<std::string>& args) {
    // The person is named in SUDO_USER, the variable in which sudo passes on the invoking user, so
    // a single test process can act as several people.
    return gw_->Admin(args, "", {{"SUDO_USER", person}});
  }
  // "ops" is the approver account that SetUp creates. "it" has no such account and can approve
  // devices but not requests, as the two-approver test checks.
  testing::RunResult Decide(const std::vector<std::string>& args) { return As("ops", args); }

  // zel enroll, then an admin approves the device by the code it showed.
  void EnrollAndApprove(const std::vector<std::string>& flags = {"--owner", testing::CurrentUser()}) {
    // The device key that this creates stays in home_, where each later connect of the test picks
    // it up. A failed ASSERT in this helper returns from the helper only, not from the calling
    // test.
    auto r = Zel({"enroll"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("Verification code: ([0-9]{4}-[0-9]{4})"))) << r.out;
    std::vector<std::string> args = {"device", "approve", m[1].str()};
    // The flags follow the code. By default they make the current user the owner, whom SetUp
    // registered as a person; the two-approver test passes another owner.
    args.insert(args.end(), flags.begin(), flags.end());
    auto a = As("it", args);
    ASSERT_EQ(a.exit_code, 0) << a.err;
    EXPECT_TRUE(a.out.starts_with("Device approved.\n  Device ID:  ")) << a.out;
  }

  // The ID of the one pending request, once there is one.
  std::string PendingRequest() {
    std::string id;
    // Polls, because the request appears only some time after connect was started on the other
    // thread. If none shows up in time, id stays empty, and callers must check for that before
    // using it.
    WaitFor([&] {
      auto r = gw_->Admin({"requests", "--pending"});
      std::smatch m;
      // The match refers into r.out, which ends with this call of the lambda, so the ID is copied
      // out as a string.
      if (std::regex_search(r.out, m, std::regex("^(req_[0-9a-f]{32})\n"))) id = m[1].str();
      return !id.empty();
    });
    return id;
  }

  std::future<testing::RunResult> ConnectInBackground() {
    // std::launch::async is required: under the default policy the call might be deferred until
    // get(), and PendingRequest would wait for a request nobody sends. The returned future blocks
    // in its destructor until zel has ended, so a test that stops early still waits here, and the
    // fixture outlives the thread that uses it.
    return std::async(std::launch::async, [this] {
      // The arithmetic is left to the remote shell. The input contains "remote-$((6*7))" but never
      // "remote-42", so finding the latter in the output proves that a shell ran the command and
      // that the input was not merely echoed.
      return Zel({"connect", Target()}, "echo remote-$((6*7))\nexit\n");
    });
  }

  static std::string Target() { return testing::CurrentUser() + "@127.0.0.1"; }

  std::unique_ptr<testing::GatewayServer> gw_;
  std::unique_ptr<testing::Sshd> sshd_;
  int port_ = 0;
  std::optional<TempDir> dir_;
  std::string home_, tmp_;
  int runs_ = 0;
};

TEST_F(ZelGateway, EnrollApproveConnectApproveRunsTheSession) {
  EnrollAndApprove();
  auto session = ConnectInBackground();
  const std::string id = PendingRequest();
  ASSERT_FALSE(id.empty());
  auto approved = Decide({"request", "approve", id});
  ASSERT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_NE(approved.out.find("Request approved; certificate issued.\n  Request ID:  " + id + "\n"), std::string::npos)
      << approved.out;

  // Must come after the decision: get() blocks this thread, which is the one that approves.
  auto r = session.get();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("(sig verify enabled)"), std::string::npos) << r.out;
  // Target() names no port and the sshd listens on a freely chosen one, so the client can know it
  // only from the Gateway.
  EXPECT_NE(r.out.find("Port: " + std::to_string(sshd_->port()) + " (from gateway)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Request ID: " + id + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nremote-42\n"), std::string::npos) << r.out;

  // Every step is on record, the certificate with its serial and principal.
  auto audit = gw_->Admin({"audit", "--json"}).out;
  for (const char* action :
       {"device.enrolled", "device.approved", "request.created", "request.approved", "certificate.issued"}) {
    EXPECT_NE(audit.find(std::string("\"action\":\"") + action + "\""), std::string::npos) << action << audit;
  }
  EXPECT_NE(audit.find("\"principal\":\"" + testing::CurrentUser() + "@127.0.0.1\""), std::string::npos);
  // The certificate's key ID is the request ID, which ties a login made with the certificate back
  // to the request that allowed it.
  EXPECT_NE(audit.find("\"key_id\":\"" + id + "\""), std::string::npos);

  // No key or certificate material in the Gateway's log or the admin output.
  std::string device_key = ReadText(home_ + "/.zel/device_key");
  // With an empty string, substr(40, 40) below would throw std::out_of_range instead of reporting
  // a failure.
  ASSERT_FALSE(device_key.empty());
  // Collected after the session has ended, so the log covers enrollment, approval and issue.
  const std::string everything = gw_->Log() + audit + approved.out + gw_->Admin({"requests"}).out;
  // "AAAA" is the base64 form of three zero bytes. An OpenSSH key or certificate blob begins with
  // a four-byte length of its short type name, whose first three bytes are zero, so its text
  // starts with these letters.
  for (const char* secret : {"PRIVATE KEY", "ssh-ed25519-cert", "AAAA"}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }
  // Searches for a 40-character piece from inside the key file instead of the whole file, so a
  // partial copy that holds this piece is found as well.
  EXPECT_EQ(everything.find(device_key.substr(40, 40)), std::string::npos);
}

// A host set up without its host key: host setup says clients will refuse
// it, and they do, before any login, saying why.
TEST_F(ZelGateway, AHostSetUpWithoutItsHostKeyIsRefusedSayingWhy) {
  // A second sshd beside the fixture's. It trusts the same user CA but gets no host setup, and the
  // name localhost keeps it apart from the certified 127.0.0.1.
  testing::Sshd plain(gw_->CAPublicKeyLine(), testing::SshdOptions{.host_name = "localhost", .revoked_keys = ""});
  ASSERT_TRUE(plain.ok()) << plain.error();
  ASSERT_EQ(gw_->Admin({"server", "add", "localhost", "--port", std::to_string(plain.port())}).exit_code, 0);
  auto setup = gw_->Admin({"host", "setup", "localhost"});
  // The missing host key is a warning on standard error, not a failure: the exit status stays 0.
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  EXPECT_NE(setup.err.find("zel clients will refuse localhost"), std::string::npos) << setup.err;

  EnrollAndApprove();
  auto session = std::async(std::launch::async, [this] {
    return Zel({"connect", testing::CurrentUser() + "@localhost"}, "echo remote-$((6*7))\nexit\n");
  });
  const std::string id = PendingRequest();
  ASSERT_FALSE(id.empty());
  // The request is approved on purpose, so that the refusal below comes from the host key and not
  // from a missing certificate.
  ASSERT_EQ(Decide({"request", "approve", id}).exit_code, 0);
  auto r = session.get();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.err.find("the host key of localhost is not certified by the Gateway's host CA: it presents the plain "
                       "ssh-ed25519 key SHA256:"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("remote-42"), std::string::npos);
  // sshd logs this line when a key login succeeds. Its absence shows that the client gave up
  // before logging in, not merely before running the command.
  EXPECT_EQ(plain.Log().find("Accepted publickey"), std::string::npos);
}

// With the Gateway's default extensions a forwarded port works, and a rule
// with a reuse window lets the next connection in without another approval.
TEST_F(ZelGateway, ForwardingIsPermittedAndAReuseWindowCoversTheNextConnection) {
  ASSERT_EQ(gw_->Stop(), 0);
  // Appending keeps the settings already in the file, and each [[policy]] header adds one more
  // entry to a TOML array of tables. The leading line feed keeps the header on its own line even
  // if the file does not end in one. The stream closes with the statement, before the Gateway
  // starts.
  std::ofstream(gw_->StateDir() + "/config.toml", std::ios::app)
      << "\n[[policy]]\nname = \"burst\"\nreuse_seconds = 600\nreuse_max = 2\n";
  ASSERT_TRUE(gw_->Start(port_)) << gw_->Error();
  EnrollAndApprove();
  const int local = testing::Sshd::FreePort();
  const std::string forward = std::to_string(local) + ":127.0.0.1:" + std::to_string(sshd_->port());
  auto run = std::async(std::launch::async, [&] {
    // The remote sleep holds the session, and with it the tunnel, open for four seconds; the
    // greeting has to be read within that time.
    return Zel({"connect", "-L", forward, Target(), "--", "sleep", "4"});
  });
  const std::string id = PendingRequest();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Decide({"request", "approve", id}).exit_code, 0);
  // Through the tunnel, the far end is sshd itself, which greets first.
  std::string greeting;
  // Tried repeatedly, because the local port starts to listen only some time after the approval.
  EXPECT_TRUE(WaitFor([&] { return (greeting = Greeting(local)).starts_with("SSH-2.0-"); })) << greeting;
  auto r = run.get();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  // Covered by the first approval: nobody is asked.
  auto again = Zel({"connect", Target()}, "echo remote-$((6*7))\nexit\n");
  // This run is in the foreground with nobody to approve it, so it can succeed only if the earlier
  // approval covers it.
  EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("\nremote-42\n"), std::string::npos) << again.out;
  auto audit = gw_->Admin({"audit", "--json"}).out;
  EXPECT_NE(audit.find("\"action\":\"request.covered\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"covered_by\":\"" + id + "\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"extensions\":[\"permit-pty\",\"permit-port-forwarding\"]"), std::string::npos) << audit;
}

TEST_F(ZelGateway, APendingRequestSurvivesARestart) {
  EnrollAndApprove();
  auto session = ConnectInBackground();
  const std::string id = PendingRequest();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(gw_->Stop(), 0);
  // The client keeps polling a Gateway that is down for a moment.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // The same port is essential, since the waiting client still polls the URL it was started with.
  ASSERT_TRUE(gw_->Start(port_)) << gw_->Error();
  // Uses the ID read before the stop, so it succeeds only if the Gateway kept the request across
  // the restart.
  ASSERT_EQ(Decide({"request", "approve", id}).exit_code, 0);
  auto r = session.get();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nremote-42\n"), std::string::npos) << r.out;
}

// Ctrl-C typed into a real terminal while zel waits: the request is
// withdrawn at the Gateway, nobody can approve it any more, and zel ends as
// the interrupt would have ended it.
TEST_F(ZelGateway, CtrlCDuringTheWaitWithdrawsTheRequest) {
  if (!testing::Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  EnrollAndApprove();
  testing::Tmux tmux(dir_->Path() + "/tmux.sock");
  const char* path = std::getenv("PATH");
  // Single quotes keep the shell from expanding anything in the value. A value that contains a
  // single quote itself would break the command.
  auto quote = [](const std::string& v) { return "'" + v + "'"; };
  // A trap, not an ignored SIGINT, so that zel starts with the default
  // reaction and the shell lives on to tell zel's exit status.
  const std::string command = "trap 'echo interrupted' INT; env HOME=" + quote(home_) + " TMPDIR=" + quote(tmp_) +
                              " PATH=" + quote(sshd_->ShimDir() + ":" + (path ? path : "/usr/bin:/bin")) +
                              " ZEL_GATEWAY=" + quote(gw_->URL()) + " " + quote(ZEL_BINARY) + " connect " +
                              quote(Target()) + "; echo exit=$?; sleep 60";
  ASSERT_TRUE(tmux.Start(command, 200, 20));
  // The interrupt must not be typed earlier: before this line appears there may be no request to
  // withdraw.
  ASSERT_TRUE(tmux.WaitFor("Waiting for approval...")) << tmux.Capture();
  const std::string id = PendingRequest();
  ASSERT_FALSE(id.empty());
  // The terminal turns this key into SIGINT for the whole foreground process group, so both the
  // shell with its trap and zel receive it.
  tmux.Keys({"C-c"});
  // A shell reports a process ended by a signal as 128 plus the signal number; SIGINT is 2, hence
  // 130. The sleep after the echo keeps the terminal open for the capture.
  ASSERT_TRUE(tmux.WaitFor("exit=130")) << tmux.Capture();
  const std::string screen = tmux.Capture();
  EXPECT_NE(screen.find("Withdrawing the request...\nRequest withdrawn.\n"), std::string::npos) << screen;

  EXPECT_EQ(gw_->Admin({"requests", "--pending"}).out.find(id), std::string::npos);
  auto late = Decide({"request", "approve", id});
  EXPECT_EQ(late.exit_code, 1);
  EXPECT_EQ(late.err, "approve request: request " + id + " is already withdrawn\n");
  auto audit = gw_->Admin({"audit", "--json"}).out;
  EXPECT_NE(audit.find("\"action\":\"request.withdrawn\""), std::string::npos) << audit;
}

TEST_F(ZelGateway, ADenialIsFinalAndARevokedDeviceIsRefused) {
  EnrollAndApprove();
  auto session = ConnectInBackground();
  const std::string id = PendingRequest();
  ASSERT_FALSE(id.empty());
  auto denied = Decide({"request", "deny", id, "--reason", "outside the change window"});
  ASSERT_EQ(denied.exit_code, 0) << denied.err;
  auto r = session.get();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  // The approver's reason has to travel through the Gateway to the waiting client, which prints
  // it.
  EXPECT_NE(r.err.find("outside the change window"), std::string::npos) << r.err;

  auto late = Decide({"request", "approve", id});
  EXPECT_EQ(late.exit_code, 1);
  EXPECT_EQ(late.err, "approve request: request " + id + " is already denied\n");

  std::smatch m;
  // The output is held in a named string because the match refers into it.
  auto devices = gw_->Admin({"devices"}).out;
  ASSERT_TRUE(std::regex_search(devices, m, std::regex("^([0-9a-f]{64})\n"))) << devices;
  ASSERT_EQ(gw_->Admin({"device", "revoke", m[1].str()}).exit_code, 0);
  // Runs in the foreground: a revoked device is turned away at once, so there is no request to
  // decide.
  auto refused = Zel({"connect", Target()}, "exit\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("device revoked"), std::string::npos) << refused.err;
}

TEST_F(ZelGateway, ATwoApproverRuleWantsTwoPeopleOfItsGroupNeitherTheDevicesOwner) {
  ASSERT_EQ(gw_->Stop(), 0);
  // The rule matches Target()'s address through "127.0.0.*". Its logins list the current user
  // beside {owner}, since the device will belong to Bob while Target() still asks for the current
  // user's login.
  std::ofstream(gw_->StateDir() + "/config.toml", std::ios::app)
      << "\n[[policy]]\nname = \"two-sre\"\nhosts = [\"127.0.0.*\"]\napprovals = 2\ngroups = [\"sre\"]\n"
      << "logins = [\"{owner}\", \"" << testing::CurrentUser() << "\"]\n";
  ASSERT_TRUE(gw_->Start(port_)) << gw_->Error();
  // Only the first pair is spelled out; it fixes the element type, and the other braces convert to
  // it. alice and dave can approve, bob is in the right group but will own the device, and carol
  // is in the wrong group.
  for (auto [name, group] : {std::pair{"alice", "sre"}, {"bob", "sre"}, {"carol", "dev"}, {"dave", "sre"}}) {
    auto a = gw_->Admin({"approver", "add", name, "--group", group, "--password-stdin"}, "a long password\n");
    ASSERT_EQ(a.exit_code, 0) << a.err;
  }
  // The owner is written "Bob" and the approver account "bob", so bob's refusal below also shows
  // that the two are compared without regard to case.
  EnrollAndApprove({"--owner", "Bob"});
  auto session = ConnectInBackground();
  const std::string id = PendingRequest();
  ASSERT_FALSE(id.empty());

  // Each person decides as themselves, through sudo, and only as that.
  struct Refusal {
    std::string person;
    std::vector<std::string> extra;
    std::string why;
  };
  // In order: a person outside the rule's group, the device's owner, a person without an approver
  // account, and one who tries to decide under another's name.
  const Refusal refusals[] = {
      {"carol",
       {},
       "carol may not decide request " + id +
           " (rule two-sre): approvers must be in sre; a member of sre decides, signed in to the pages or running "
           "this command through sudo from their own account, or an administrator adds carol to sre: zel-gateway "
           "approver groups carol --group dev --group sre"},
      {"bob", {}, "bob may not approve request " + id + ", made from their own device"},
      {"it", {}, "it has no approver account"},
      {"carol", {"--as", "alice"}, "decide as alice in the approvers' pages, signed in as alice"},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> args = {"request", "approve", id};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    auto out = As(r.person, args);
    EXPECT_EQ(out.exit_code, 1) << r.why;
    EXPECT_NE(out.err.find(r.why), std::string::npos) << out.err;
  }
  // All refusals come before this first approval. The answer "1 more needed" is 2 wanted minus
  // this one, so none of them can have been counted.
  auto first = As("alice", {"request", "approve", id});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("Approval recorded; 1 more needed.\n")) << first.out;
  EXPECT_NE(gw_->Admin({"requests", "--pending"}).out.find("  Status:    signing\n  Target:"), std::string::npos);
  // The same person in other capitals is still the same person, so this does not supply the second
  // approval; dave's does.
  EXPECT_NE(As("ALICE", {"request", "approve", id}).err.find("alice has already approved request " + id),
            std::string::npos);
  auto second = As("dave", {"request", "approve", id});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(second.out.starts_with("Request approved; certificate issued.\n")) << second.out;

  auto r = session.get();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nremote-42\n"), std::string::npos) << r.out;
  auto audit = gw_->Admin({"audit", "--json"}).out;
  EXPECT_NE(audit.find("\"rule\":\"two-sre\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"actor\":\"admin:dave\""), std::string::npos) << audit;
}

// What a webhook receiver was sent: event header, signature header, body.
struct Delivery {
  std::string event, signature, body;
};

TEST_F(ZelGateway, WebhooksTellOfEachStepSignedAndFailedDeliveriesAreOnRecord) {
  // Guards got, which the server's handler fills on its own thread while the test reads it.
  std::mutex mu;
  std::vector<Delivery> got;
  // Declared after mu and got, so the servers are destroyed before the data their handler uses.
  testing::LocalServer live, dead;
  live.server().Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    got.push_back({req.get_header_value("X-Zel-Event"), req.get_header_value("X-Zel-Signature"), req.body});
    res.status = 204;
  });
  // This receiver can be reached but fails each delivery with a server error, which makes the
  // Gateway try again and finally give up.
  dead.server().Post("/hook", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  live.Start();
  dead.Start();
  // Returns a copy made under the lock, so the polling below never holds the lock while it waits
  // for further deliveries.
  auto events = [&] {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const Delivery& d : got) out.push_back(d.event);
    return out;
  };

  const std::string secret = "webhook-secret-5e1f0c";
  const std::string secret_file = gw_->StateDir() + "/hook.secret";
  // The file ends in a line feed, but the signatures are checked against the secret without it, so
  // the Gateway has to strip it.
  ASSERT_TRUE(WriteFile(secret_file, secret + "\n", 0600));
  ASSERT_EQ(gw_->Stop(), 0);
  std::ofstream(gw_->StateDir() + "/config.toml", std::ios::app)
      << "\n[[webhook]]\nurl = \"" << live.URL() << "/hook\"\nsecret_file = \"" << secret_file << "\"\n"
      << "\n[[webhook]]\nurl = \"" << dead.URL() << "/hook\"\nsecret_file = \"" << secret_file
      << "\"\nevents = [\"request.created\"]\nattempts = 2\n";
  ASSERT_TRUE(gw_->Start(port_)) << gw_->Error();

  EnrollAndApprove();
  auto session = std::async(std::launch::async, [this] {
    return Zel({"connect", "--reason", "INC-42 disk full", Target()}, "exit\n");
  });
  const std::string id = PendingRequest();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(Decide({"request", "approve", id}).exit_code, 0);
  EXPECT_EQ(session.get().exit_code, 0);
  // Deliveries may arrive after the session has ended, so their number is awaited before the exact
  // order is compared.
  ASSERT_TRUE(WaitFor([&] { return events().size() >= 3; }));
  EXPECT_EQ(events(), (std::vector<std::string>{"device.pending", "request.created", "request.decided"}));

  // Held until the end of the test. events() takes the same non-recursive mutex, so it must not be
  // called from here on.
  std::lock_guard lock(mu);
  for (const Delivery& d : got) {
    // t=UNIX-TIME,v1=HMAC-SHA256(secret, "UNIX-TIME." + body)
    std::smatch m;
    ASSERT_TRUE(std::regex_match(d.signature, m, std::regex("t=([0-9]+),v1=([0-9a-f]{64})"))) << d.signature;
    // The signature covers the time as well as the body. With t=1700000000 and a body of {} the
    // signed text is "1700000000.{}".
    const std::string signed_text = m[1].str() + "." + d.body;
    auto mac =
        crypto::HmacSha256(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()),
                           std::span(reinterpret_cast<const std::uint8_t*>(signed_text.data()), signed_text.size()));
    EXPECT_EQ(m[2].str(), HexEncode(mac)) << d.event;
    auto body = json::Parse(d.body);
    ASSERT_TRUE(body) << d.body;
    // The event header lies outside the signed text, so it is compared with the event named in the
    // signed body.
    EXPECT_EQ(body->Find("event")->AsString(), d.event);
    EXPECT_FALSE(body->Find("text")->AsString().empty());
  }
  // Index 1 is request.created in the order checked above; the wait for three deliveries
  // guarantees that the element exists.
  EXPECT_NE(got[1].body.find("\"reason\":\"INC-42 disk full\""), std::string::npos) << got[1].body;

  // The dead receiver's delivery is given up after two tries, on record
  // without its address's path; the secret is nowhere.
  std::string audit;
  ASSERT_TRUE(WaitFor(
      [&] {
        audit = gw_->Admin({"audit", "--json"}).out;
        return audit.find("\"webhook.failed\"") != std::string::npos;
      },
      std::chrono::seconds(20)));
  // The closing quote directly after the address is the point of this check: an entry ending in
  // :5000" matches, one ending in :5000/hook" does not.
  EXPECT_NE(audit.find(dead.URL() + "\""), std::string::npos) << audit;
  EXPECT_NE(audit.find("\"reason\":\"INC-42 disk full\""), std::string::npos) << audit;
  EXPECT_EQ((audit + gw_->Log()).find(secret), std::string::npos);
}

}  // namespace
}  // namespace zel::e2e
