// Run against the development Gateway over real HTTP, with an enrolled
// device key in a temporary HOME and a stand-in "ssh" on the PATH (the real
// launch is covered by the end-to-end tests). Targets are loopback ports.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/log.h"
#include "client/device/enroll.h"
#include "client/device/key_store.h"
#include "client/gateway/host_ca.h"
#include "client/gateway/pins.h"
#include "client/session/probe.h"
#include "client/session/session.h"
#include "protocol/messages.h"
#include "protocol/ssh_wire.h"
#include "support/capture.h"
#include "support/devgw.h"
#include "support/http_server.h"
#include "support/loopback.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/test_pki.h"

namespace zel::session {
namespace {

// The user's options and command, and zel's known-hosts file.
SshExtras Extras(std::vector<std::string> options, std::vector<std::string> command = {},
                 std::string known_hosts = {}) {
  SshExtras e;
  e.options = std::move(options);
  e.command = std::move(command);
  e.known_hosts = std::move(known_hosts);
  return e;
}

using namespace std::chrono_literals;

using zel::testing::ReadStream;

// A loopback listener; resetting fd makes its port refuse again.
struct Listener {
  // Move-only ownership of the socket: the port stays open exactly as long as this member holds
  // the descriptor.
  UniqueFd fd;
  int port = 0;
  // With no argument the port is chosen at bind time and read back into port;
  // TargetOpenedDuringTheWait passes a number instead, to open a port it has already seen closed.
  explicit Listener(int want = 0) {
    auto s = zel::testing::BindLoopback(want);
    fd = std::move(s.fd);
    port = s.port;
  }
};

// The temporary Listener dies at the end of the return statement, after its port number has been
// copied out, so the caller gets a number that was just bound and no longer has a listener.
int closedPort() { return Listener().port; }

// Each test gets a fresh fixture, so the device key, gateway pins and known hosts under HOME start
// out empty. Members are destroyed in reverse order of declaration: the gateway goes first and the
// directory holding the fake ssh goes last.
class RunTest : public zel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    auto d = TempDir::Create("run-test-");
    ASSERT_TRUE(d.has_value());
    dir_.emplace(std::move(*d));
    // The stand-in ssh notes its arguments and succeeds.
    std::filesystem::create_directories(dir_->Path() + "/bin");
    // The unnamed stream is closed at the end of this statement, so the script is complete before
    // anything runs it. It writes one argument per line, and its redirection truncates the file,
    // so ssh-args holds the latest launch alone.
    std::ofstream(dir_->Path() + "/bin/ssh")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir_->Path() << "/ssh-args'\nexit 0\n";
    // A file made by ofstream has no execute bit, and without one the PATH search would pass over
    // this ssh.
    std::filesystem::permissions(dir_->Path() + "/bin/ssh", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The directory goes in front so that this ssh is found before an installed one; the old PATH
    // stays behind it for other programs.
    env_.Set("PATH", dir_->Path() + "/bin:" + (path != nullptr ? path : ""));
    env_.Set("TMPDIR", dir_->Path());
    out_ = std::tmpfile();
    err_ = std::tmpfile();
    // The sink captures the fixture itself, so it must not outlive it; TearDown removes it before
    // the fixture is destroyed.
    log::SetSink([this](std::string_view line) { logged_ += line; });
  }
  void TearDown() override {
    log::SetSink(nullptr);
    std::fclose(out_);
    std::fclose(err_);
    TempHomeTest::TearDown();
  }

  void StartGateway(std::vector<std::string> flags) {
    // The new gateway replaces an earlier one held in gw_. A failed ASSERT in this helper leaves
    // the helper but not the calling test, which is also why it returns void.
    gw_.emplace(flags);
    ASSERT_TRUE(gw_->Running()) << gw_->StartError();
  }
  // What `zel enroll` does on a machine without a key: create it, register it.
  void Enroll() {
    // Needs a gateway that is already running. The key lives in HOME and is loaded again if
    // present, while the registration belongs to the gateway, so a test that starts another
    // gateway must call this again.
    auto signer = device::loadOrCreateDeviceSigner();
    ASSERT_TRUE(signer.has_value()) << signer.error().Text();
    auto r = device::registerDevice(**signer, gw_->URL());
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // Drops the registration from the log, so that later counts cover the requests of the run
    // under test and nothing else.
    ASSERT_TRUE(gw_->ClearLog().has_value());
  }
  Result<void> Run(const std::string& host, std::int64_t port, PollClock clock = PollClock::Real(),
                   const SshExtras& extras = {}) {
    // A new session for every call: what a second Run knows of the first is what was left on disk,
    // such as the pins. The pinning tests depend on that.
    auto s = NewSession(gw_->URL(), "");
    s.SetOutput(out_);
    s.SetNotices(err_);
    s.SetPollClock(std::move(clock));
    return s.Run("alice", host, port, extras);
  }
  std::vector<testing::DevGateway::LoggedRequest> Requests(std::string_view prefix) {
    std::vector<testing::DevGateway::LoggedRequest> out;
    auto log = gw_->RequestLog();
    EXPECT_TRUE(log.has_value());
    if (log) {
      for (auto& r : *log) {
        // rfind with position 0 is a starts-with test: "/v1/cert" also matches "/v1/cert/request".
        // If the log could not be read, the test is marked failed and the result is empty.
        if (r.path.rfind(prefix, 0) == 0) out.push_back(r);
      }
    }
    return out;
  }
  std::string SshArgs() {
    // If ssh was not launched the file does not exist, the stream yields nothing and the result is
    // an empty string; tests use that to show that nothing was started. The file survives between
    // runs within one test.
    std::ifstream f(dir_->Path() + "/ssh-args");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string Out() { return ReadStream(out_); }
  std::string Err() { return ReadStream(err_); }

  std::optional<TempDir> dir_;
  zel::testing::ScopedEnv env_;
  std::optional<testing::DevGateway> gw_;
  std::string logged_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

TEST_F(RunTest, SendsASignedRequestAndLaunchesSsh) {
  // Nobody calls accept on this socket; the kernel completes the connection from the listen queue,
  // which is enough for the port to count as reachable.
  Listener target;
  StartGateway({"--approve-after", "0"});
  Enroll();
  ASSERT_TRUE(Run("127.0.0.1", target.port).has_value()) << Out();

  auto signer = device::loadDeviceSigner();
  ASSERT_TRUE(signer.has_value());
  const std::string id = (*signer)->KeyID();
  const std::string out = Out();
  // Position 0, not just present: these must be the first lines written to the output.
  EXPECT_EQ(out.find("Connecting to alice@127.0.0.1 via zero-trust...\nGateway: "), 0u) << out;
  EXPECT_NE(out.find("... (sig verify enabled)\nDevice: " + id.substr(0, 16) +
                     "... (software)\nPort: " + std::to_string(target.port) + " (from --port)\nRequest ID: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nWaiting for approval...\nCertificate received! Starting SSH session (recording on)...\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("⚠"), std::string::npos);
  EXPECT_TRUE(Requests("/v1/servers").empty());  // a given port is not looked up

  auto reqs = Requests("/v1/cert/request");
  ASSERT_EQ(reqs.size(), 1u);
  // The device key is a software key here, as the Device line says, so the request must not carry
  // the attestation field at all, not even an empty one.
  EXPECT_EQ(reqs[0].body.find("hw_key_attestation"), std::string::npos);
  auto msg = protocol::DecodeCertRequest(reqs[0].body);
  ASSERT_TRUE(msg.has_value()) << reqs[0].body;
  EXPECT_EQ(msg->Type, "cert_request");
  EXPECT_EQ(msg->TargetHost, "127.0.0.1");
  EXPECT_EQ(msg->TargetUser, "alice");
  EXPECT_EQ(msg->DeviceKeyID, id);
  EXPECT_EQ(msg->PublicKey.size(), 32u);
  // The signed message is the raw 32 bytes of the PublicKey in the request, and the signature must
  // verify under the device's own key. That ties the key to be certified to the enrolled device.
  EXPECT_TRUE(crypto::Ed25519Verify((*signer)->PublicKeyBytes(), msg->PublicKey, msg->Signature));
  // The difference is taken as an absolute value in nanoseconds, so a timestamp up to a minute
  // early or late passes.
  EXPECT_LT(std::abs(msg->Timestamp.Sub(Time::Now()).count()), std::chrono::nanoseconds(60s).count());

  std::string args = SshArgs();
  // One argument per line lets a single search check both the values and their order: the port
  // option comes directly before the destination.
  EXPECT_NE(args.find("-p\n" + std::to_string(target.port) + "\nalice@127.0.0.1\n"), std::string::npos) << args;
  // A Gateway without a host CA changes nothing of ssh's own host-key checking.
  EXPECT_EQ(args.find("-o\nStrictHostKeyChecking=accept-new\n"), 0u) << args;
  EXPECT_EQ(args.find("UserKnownHostsFile"), std::string::npos) << args;
  EXPECT_FALSE(ReadFile(gateway::knownHostsPath()));
}

TEST_F(RunTest, TheHostCAIsPinnedAndSshTrustsItAloneStrictly) {
  Listener target;
  auto ca_key = crypto::GenerateEd25519();
  ASSERT_TRUE(ca_key);
  const std::string ca_line = protocol::Ed25519PublicKeyLine(ca_key->public_key);
  // Only the public line is given to the gateway; the private half of the generated key is not
  // used in this test.
  ASSERT_TRUE(WriteFile(dir_->Path() + "/host_ca.pub", ca_line + "\n", 0644));
  StartGateway({"--approve-after", "0", "--host-ca-pub", dir_->Path() + "/host_ca.pub"});
  Enroll();
  ASSERT_TRUE(Run("127.0.0.1", target.port).has_value()) << Out();

  const std::string kh = Home() + "/.zel/known_hosts";
  const std::string args = SshArgs();
  // The strict options must come first, since ssh keeps the first value it obtains for an option
  // and a later one cannot loosen it.
  EXPECT_EQ(
      args.find("-o\nStrictHostKeyChecking=yes\n-o\nUserKnownHostsFile=" + kh + "\n-o\nKnownHostsCommand=/bin/sh "), 0u)
      << args;
  // The certificate is held to the approved host's name, whatever was typed.
  EXPECT_NE(args.find(" %t %K\n-o\nHostKeyAlias=127.0.0.1\n-o\nConnectTimeout=10\n"), std::string::npos) << args;
  EXPECT_EQ(args.find("accept-new"), std::string::npos) << args;
  // The leading newline in the search means the entry must be a whole line with something before
  // it in the file. The star makes the CA apply to all host names.
  EXPECT_NE(ReadFile(kh).value_or("").find("\n@cert-authority * " + ca_line + "\n"), std::string::npos);
  auto ca = gateway::parseHostCALine(ca_line);
  ASSERT_TRUE(ca);
  // On standard error with the signing key's notice: standard output keeps
  // the progress lines alone.
  EXPECT_NE(Err().find("[zel] the gateway's host CA " + ca->Fingerprint() + " is now pinned for " + gw_->URL()),
            std::string::npos)
      << Err();
  EXPECT_EQ(Out().find("pinned"), std::string::npos) << Out();
  EXPECT_EQ(logged_.find("pinned"), std::string::npos) << logged_;

  // The Gateway presents another host CA than the pinned one: refused before
  // anything is asked for, like a changed signing key.
  auto other_key = crypto::GenerateEd25519();
  ASSERT_TRUE(other_key);
  auto other = gateway::parseHostCALine(protocol::Ed25519PublicKeyLine(other_key->public_key));
  ASSERT_TRUE(other);
  const std::string pins = gateway::knownGatewaysPath();
  // The gateway stays as it is and the stored pin is swapped instead. To the client this looks the
  // same as a changed CA: it reads the other CA from disk and is shown the first one.
  ASSERT_TRUE(gateway::savePin(pins, gateway::GatewayPin{gw_->URL(), other->KeyType, other->Blob, true}));
  ASSERT_TRUE(gw_->ClearLog().has_value());
  // The first run left its arguments here; without removing them the check that ssh did not start
  // would read the old launch.
  std::remove((dir_->Path() + "/ssh-args").c_str());
  auto changed = Run("127.0.0.1", target.port);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(changed.error().Text().starts_with("gateway host CA changed: " + gw_->URL() +
                                                 " is pinned to the host CA " + other->Fingerprint() +
                                                 ", but now presents " + ca->Fingerprint() + ". Nothing was sent."))
      << changed.error().Text();
  EXPECT_TRUE(Requests("/v1/cert/request").empty());
  EXPECT_EQ(SshArgs(), "");

  // A pin holds when the Gateway no longer says: never weaker than before.
  ASSERT_TRUE(gateway::savePin(pins, gateway::GatewayPin{gw_->URL(), ca->KeyType, ca->Blob, true}));
  // The right CA is pinned again, and the gateway now answers 404 for it. The run must still pass
  // the strict option, which can then come from the pin alone, not from the gateway's answer.
  ASSERT_TRUE(gw_->AddFault("status,status=404,path=/v1/gateway/host-ca"));
  ASSERT_TRUE(Run("127.0.0.1", target.port).has_value()) << Out();
  EXPECT_EQ(SshArgs().find("-o\nStrictHostKeyChecking=yes\n"), 0u) << SshArgs();
}

TEST_F(RunTest, ForwardingTheCertificateDoesNotPermitIsRefusedBeforeSshNamingTheRule) {
  Listener target;
  StartGateway({"--approve-after", "0", "--cert-extensions", "permit-pty", "--rule", "ops-terminal"});
  Enroll();
  // -L needs port forwarding and -A needs agent forwarding, while the certificate carries
  // permit-pty alone. Both are refused in one message that repeats the options as typed, so the
  // user need not find them one by one.
  auto refused = Run("127.0.0.1", target.port, PollClock::Real(), Extras({"-L", "8080:localhost:80", "-A"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "the certificate for alice@127.0.0.1 does not permit port forwarding or agent forwarding (-L "
            "8080:localhost:80 -A), by the rule \"ops-terminal\". Nothing was started: connect without these options, "
            "or ask an administrator to allow them in that rule.");
  EXPECT_EQ(SshArgs(), "") << "ssh never ran";
  // What it permits goes through.
  ASSERT_TRUE(Run("127.0.0.1", target.port, PollClock::Real(), Extras({}, {"true"})).has_value()) << Out();
}

TEST_F(RunTest, PortLines) {
  const int closed = closedPort();
  const std::string p = std::to_string(closed);
  struct Case {
    std::vector<std::string> servers;
    // 0 stands for no port given, which is what makes the session ask for the server list. With a
    // port given, as in the last two cases, the list is not requested, even where it names other
    // ports.
    std::int64_t given;
    std::vector<std::string> present;
    // The Port line is left out when the port is 22. With "22," and the closed port listed, 22 is
    // used because it comes first, and the choice is mentioned without a Port line. A host that is
    // not in the list gets neither line.
    std::vector<std::string> absent;
    bool lists;  // the server list is asked
  } cases[] = {
      {{"127.0.0.1=" + p + ",22"},
       0,
       {"Host has ports " + p + ", 22 — using " + p + "; pick another with -p\nPort: " + p + " (from gateway)\n",
        "cannot reach 127.0.0.1 on port " + p + " —"},
       {},
       true},
      {{"127.0.0.1=22," + p}, 0, {"Host has ports 22, " + p + " — using 22; pick another with -p\n"}, {"Port:"}, true},
      {{"OTHER=" + p, "127.0.0.1=" + p}, 0, {"Port: " + p + " (from gateway)\n"}, {"Host has ports"}, true},
      {{"db9=" + p}, 0, {}, {"Port:", "Host has ports"}, true},
      {{"127.0.0.1=" + p}, 22, {}, {"Port:", "Host has ports"}, false},
      {{"127.0.0.1=22"}, closed, {"Port: " + p + " (from --port)\n"}, {"Host has ports"}, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> flags = {"--manual"};
    for (const auto& s : c.servers) {
      flags.push_back("--server");
      flags.push_back(s);
    }
    StartGateway(flags);
    // The gateway of this pass is new and does not know the device. From the second case on the
    // key already exists in HOME and is registered again.
    Enroll();
    // The request is left undecided; a fake clock ends the wait at once.
    PollClock clock{.now = [t = std::chrono::steady_clock::time_point{}]() mutable { return t += 1min; },
                    .sleep = [](std::chrono::nanoseconds) {}};
    // Each reading of the clock is one minute after the last and sleeping does nothing, so the
    // approval deadline passes after a few readings without real waiting.
    auto r = Run("127.0.0.1", c.given, clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "timeout waiting for approval");
    const std::string out = Out();
    for (const auto& s : c.present) EXPECT_NE(out.find(s), std::string::npos) << s << "\n" << out;
    for (const auto& s : c.absent) EXPECT_EQ(out.find(s), std::string::npos) << s << "\n" << out;
    EXPECT_EQ(Requests("/v1/servers").size(), c.lists ? 1u : 0u) << out;
    // The cases share one output file. Left in place, the "Host has ports" line of the first case
    // would fail the third, which requires its absence. Truncating does not move the write
    // position, so the rewind is needed too; otherwise the next text would land behind a gap of
    // zero bytes.
    ASSERT_EQ(::ftruncate(fileno(out_), 0), 0);
    std::rewind(out_);
    gw_.reset();
  }
}

TEST_F(RunTest, IdentityDownGoesOnUnverified) {
  Listener target;
  // No pin exists yet on this first contact, so a failed identity fetch costs a warning and not
  // the connection. Once a key is pinned the same failure is refused, as
  // GatewayKeyIsPinnedOnFirstUseAndHeldToAfterwards shows.
  StartGateway({"--approve-after", "0", "--fault", "status,status=500,path=/v1/gateway/identity"});
  Enroll();
  ASSERT_TRUE(Run("127.0.0.1", target.port).has_value());
  const std::string out = Out();
  EXPECT_EQ(out.find("sig verify enabled"), std::string::npos) << out;
  // The Device line follows the first line directly: without an identity the Gateway line is
  // dropped, not printed with a gap.
  EXPECT_NE(out.find("Connecting to alice@127.0.0.1 via zero-trust...\nDevice: "), std::string::npos) << out;
  EXPECT_NE(logged_.find(" [ZEL] WARN: could not fetch gateway identity (identity endpoint: status 500"),
            std::string::npos)
      << logged_;
  EXPECT_NE(logged_.find(") — proceeding without sig verify\n"), std::string::npos) << logged_;
}

TEST_F(RunTest, GatewayKeyIsPinnedOnFirstUseAndHeldToAfterwards) {
  Listener target;
  StartGateway({"--approve-after", "0"});
  Enroll();
  const std::string pins = gateway::knownGatewaysPath();
  ASSERT_TRUE(Run("127.0.0.1", target.port).has_value()) << Out();
  auto pin = gateway::findPin(pins, gw_->URL());
  // Two checks in one: the pin file could be read, and it has an entry for this URL.
  ASSERT_TRUE(pin && *pin) << logged_;
  auto id = gateway::NewClient(gw_->URL()).FetchGatewayIdentity();
  ASSERT_TRUE(id);
  EXPECT_EQ((*pin)->KeyID(), id->SignerID);
  // A notice on standard error, as ssh's first-contact notice; the progress
  // lines on standard output are the usual ones.
  EXPECT_EQ(Err(), "[zel] the gateway's signing key " + id->SignerID.substr(0, 16) + "... is now pinned for " +
                       gw_->URL() + " (" + pins + ")\n");
  EXPECT_EQ(logged_.find("pinned"), std::string::npos) << logged_;
  EXPECT_EQ(Out().find("pinned"), std::string::npos) << Out();
  ASSERT_TRUE(Run("127.0.0.1", target.port).has_value()) << Out();  // the same key again

  const std::string advice = ". Nothing was sent. If the Gateway's key was replaced on purpose, run zel trust reset '" +
                             gw_->URL() + "' to accept the new key, then connect again.";
  // Another key at the same address.
  gateway::GatewayPin other{gw_->URL(), "ed25519", Bytes(32, 7)};
  ASSERT_TRUE(gateway::savePin(pins, other));
  ASSERT_TRUE(gw_->ClearLog().has_value());
  auto changed = Run("127.0.0.1", target.port);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Text(), "gateway identity changed: " + gw_->URL() + " is pinned to the ed25519 key " +
                                        other.KeyID() + ", but now presents the ed25519 key " + id->SignerID + advice);
  auto after = gw_->RequestLog();
  ASSERT_TRUE(after);
  // The whole log is compared, not just the certificate path: fetching the identity is the one
  // request allowed before the mismatch stops the run.
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].path, "/v1/gateway/identity");

  // The right key, but no identity to be had.
  ASSERT_TRUE(gateway::savePin(pins, gateway::GatewayPin{gw_->URL(), "ed25519", id->PublicKey}));
  // times=1 limits the fault to one answer. Together with the single logged request below, this
  // shows that the failed fetch is not tried again.
  ASSERT_TRUE(gw_->AddFault("status,status=500,path=/v1/gateway/identity,times=1"));
  ASSERT_TRUE(gw_->ClearLog().has_value());
  auto down = Run("127.0.0.1", target.port);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Text().starts_with("gateway identity: " + gw_->URL() + " is pinned to the ed25519 key " +
                                              id->SignerID +
                                              ", but its identity could not be fetched (identity endpoint: status 500"))
      << down.error().Text();
  // Only a changed key is advice to forget it.
  EXPECT_TRUE(down.error().Text().ends_with("), so its answers cannot be checked. Nothing was sent."))
      << down.error().Text();
  EXPECT_EQ(gw_->RequestLog()->size(), 1u);

  // The Gateway stopped: an outage, said as one.
  const std::string url = gw_->URL();
  gw_.reset();
  auto s = NewSession(url, "");
  s.SetOutput(out_);
  auto stopped = s.Run("alice", "127.0.0.1", target.port);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(
      stopped.error().Text().starts_with("cannot reach the Gateway at " + url +
                                         ": nothing accepts connections at the Gateway's address (fetch identity: GET"))
      << stopped.error().Text();
  EXPECT_TRUE(stopped.error().Text().ends_with(
      "Nothing was sent. Fix: check the address (--gateway or ZEL_GATEWAY) and that the Gateway runs."))
      << stopped.error().Text();
  // An outage says nothing about the key, so the message must not lead the user to discard a good
  // pin.
  EXPECT_EQ(stopped.error().Text().find("trust reset"), std::string::npos);
}

TEST_F(RunTest, AGatewayBehindAnUntrustedCAIsNamedAsSuch) {
  zel::testing::TestPKI pki;
  zel::testing::LocalServer tls(pki.CertFile(), pki.KeyFile());
  tls.Start();
  // Unset, so that a CA file or directory named in the developer's environment cannot change which
  // certificates are accepted.
  env_.Set("SSL_CERT_FILE", std::nullopt);
  env_.Set("SSL_CERT_DIR", std::nullopt);
  // The key is created but not registered: this server is no gateway to enroll with, and without a
  // key the run would end at "device not enrolled" before reaching TLS.
  ASSERT_TRUE(device::loadOrCreateDeviceSigner());
  auto s = NewSession(tls.URL(), "");
  s.SetOutput(out_);
  s.SetNotices(err_);
  auto r = s.Run("alice", "127.0.0.1", closedPort());
  ASSERT_FALSE(r);
  // With no pin stored, the failed identity fetch does not end the run, so the TLS failure comes
  // back from the certificate request.
  EXPECT_TRUE(r.error().Text().starts_with("cert request: POST \"" + tls.URL() + "/v1/cert/request\": "))
      << r.error().Text();
  EXPECT_TRUE(
      r.error().Text().ends_with(" (the Gateway's TLS certificate is not trusted on this machine; fix: if it is "
                                 "issued by a private CA, add that CA to the system's CA store (Debian: copy it "
                                 "to /usr/local/share/ca-certificates/ and run update-ca-certificates), or set "
                                 "SSL_CERT_FILE to a file holding it)"))
      << r.error().Text();
  // The added advice must not hide the cause: callers can still find the transport error by type.
  EXPECT_NE(r.error().As<http::TransportError>(), nullptr);
}

TEST_F(RunTest, NotEnrolled) {
  StartGateway({});
  auto r = Run("127.0.0.1", 2222);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "device not enrolled. Run 'zel enroll' first. If this device was enrolled before, its key lived in the "
            "security chip (or key file) that is no longer available, and an admin should revoke the old device.");
  // The prefix covers every path under /v1/cert, so a missing key stops the run before any
  // certificate request.
  EXPECT_TRUE(Requests("/v1/cert").empty());
}

TEST_F(RunTest, UnparsableKeyIsADeviceKeyError) {
  StartGateway({});
  // Nothing has enrolled in this test, so the directory must be made before the key file can be
  // written.
  std::filesystem::create_directories(Home() + "/.zel");
  std::ofstream(Home() + "/.zel/device_key") << "not a key\n";
  auto r = Run("127.0.0.1", 2222);
  ASSERT_FALSE(r.has_value());
  // A key file that exists but cannot be parsed is told apart from a missing one, which gives the
  // "not enrolled" text instead.
  EXPECT_EQ(r.error().Text().rfind("device key error: ", 0), 0u) << r.error().Text();
}

TEST_F(RunTest, RejectedRequestIsReturnedUnchanged) {
  // A raw string, so the quotes of the JSON body need no escaping; its error text reappears at the
  // end of the message checked below.
  StartGateway({"--fault", R"(status,status=401,path=/v1/cert/request,body={"error":"device not registered"})"});
  Enroll();
  // The target is closed as well, yet the gateway's rejection is what gets reported, not the
  // unreachable port.
  auto r = Run("127.0.0.1", closedPort());
  ASSERT_FALSE(r.has_value());
  const auto* rejected = r.error().As<gateway::RequestError>();
  ASSERT_NE(rejected, nullptr);
  EXPECT_EQ(rejected->StatusCode, 401);
  EXPECT_EQ(r.error().Text(), "cert request rejected (Unauthorized): device not registered");
  EXPECT_EQ(Out().find("Note:"), std::string::npos);  // a file key gets no chip advice
}

TEST_F(RunTest, TargetOpenedDuringTheWait) {
  const int port = closedPort();
  StartGateway({"--manual"});
  Enroll();
  std::optional<Listener> target;
  // While the request waits, the network path opens and an admin approves.
  PollClock clock{.now = [] { return std::chrono::steady_clock::now(); },
                  .sleep =
                      [&](std::chrono::nanoseconds) {
                        // The hook acts on the first sleep alone. Later calls must return at once,
                        // since another emplace would close and reopen the listener and the
                        // request would be approved twice.
                        if (target) return;
                        // Opened before the approval, so that a check of the target made after the
                        // certificate arrives already finds the port listening.
                        target.emplace(port);
                        auto ids = gw_->PendingRequests();
                        ASSERT_TRUE(ids && ids->size() == 1);
                        ASSERT_TRUE(gw_->Approve(ids->front()).has_value());
                      }};
  auto r = Run("127.0.0.1", port, clock);
  // Shows that the wait really reached the hook; without it, a run that never slept would not have
  // tested the late opening.
  ASSERT_TRUE(target.has_value() && target->fd.Valid());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const std::string out = Out();
  EXPECT_NE(out.find("\n⚠ cannot reach 127.0.0.1 on port " + std::to_string(port) + " — nothing answered in 5s.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Network Access.\n  Asking for approval anyway — if someone is opening it for you now, this "
                     "will go through.\n\nRequest ID: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Certificate received!"), std::string::npos);
}

TEST_F(RunTest, TargetClosedAfterApprovalFailsWithTheAdvice) {
  const int port = closedPort();
  StartGateway({"--approve-after", "0"});
  Enroll();
  auto r = Run("127.0.0.1", port);
  ASSERT_FALSE(r.has_value());
  // The expected text comes from the same function the client code offers, so a change of wording
  // does not break this test; the host, port and 5s must still match.
  EXPECT_EQ(r.error().Text(), unreachableAdvice("127.0.0.1", port, 5s));
  // Approval alone is not announced as success: with the target still closed, the run ends before
  // the line that precedes the ssh launch.
  EXPECT_EQ(Out().find("Certificate received!"), std::string::npos);
  EXPECT_EQ(SshArgs(), "");
}

}  // namespace
}  // namespace zel::session
