// The Gateway fails at each step of `connect` (identity, server list,
// certificate request, polling) and of `enroll`: it resets the connection,
// cuts its answer short, dies in the middle of an exchange, hangs, or
// answers after the client's time limit. Every run ends with its own
// message and exit status within its time limit, leaves no "zel-*"
// directory in its TMPDIR, and never starts ssh on a failed request. Each
// case has its own Gateway and home, so the cases run side by side.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "faults/harness.h"
#include "support/loopback.h"

namespace zel::faults {
namespace {

using testing::LoopbackPortAnswers;

constexpr const char* kRemoteInput = "echo remote-$((6*7))\nexit\n";
constexpr const char* kNoVerifier =
    "[ZEL] WARNING — gateway response is signed but no verifier configured. Run client.FetchGatewayIdentity() + "
    "client.SetGatewayVerifier() on startup.\n";

std::string Advice(int port) {
  return "cannot reach 127.0.0.1 on port " + std::to_string(port) +
         " — nothing answered in 5s.\n"
         "  The certificate is fine; what failed is the network in between.\n"
         "  Usually this means the firewall in front of that server has not been\n"
         "  told about the address you are connecting from — a new office, home\n"
         "  wifi, or a phone hotspot all look like a new address to it.\n"
         "  Ask an admin to open it: ZEL app > Admin > Infrastructure > Network Access.";
}

std::string Escaped(const std::string& s) {
  return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// `text` matches the whole of `pattern` (ECMAScript, '.' never matches a line feed).
::testing::AssertionResult Matches(const std::string& text, const std::string& pattern) {
  if (std::regex_match(text, std::regex(pattern))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n  text:    " << text << "\n  pattern: " << pattern;
}

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

class GatewayFaults : public FaultTest {
 protected:
  struct Case {
    Home h;
    std::unique_ptr<Gateway> gw;
    std::string key_id;  // of the enrolled device; empty when not enrolled
  };

  // A home with its own Gateway; enrolled there unless `enroll` is false.
  Case NewCase(const std::string& name, bool enroll = true, const std::vector<std::string>& flags = {}) {
    Case c{NewHome(name), NewGateway(flags), {}};
    EXPECT_TRUE(c.gw->ok()) << c.gw->error();
    if (enroll && c.gw->ok()) c.key_id = Enroll(c.h, c.gw->URL());
    return c;
  }

  // Runs zel in `c` and kills the Gateway while it handles the first request
  // for `path`: the exchange in flight breaks, and every later one is refused.
  std::unique_ptr<Proc> RunKillingGatewayAt(Case& c, const std::string& path, const std::vector<std::string>& args,
                                            const std::string& input = "") {
    EXPECT_TRUE(c.gw->AddFault("delay,ms=8000,times=1,path=" + path));
    auto p = StartZel(c.h, c.gw->URL(), args, input);
    EXPECT_TRUE(c.gw->WaitRequest(path)) << p->Describe();
    c.gw->Kill();
    p->Wait(30s);
    return p;
  }

  // Starts connect in `c` and freezes the Gateway (SIGSTOP) while it holds
  // the first request for `path`; the caller lets it go on (SIGCONT).
  std::unique_ptr<Proc> StartHanging(Case& c, const std::string& path, const std::string& input) {
    EXPECT_TRUE(c.gw->AddFault("delay,ms=2000,times=1,path=" + path));
    auto p = StartZel(c.h, c.gw->URL(), {"connect", Target()}, input);
    EXPECT_TRUE(c.gw->WaitRequest(path)) << p->Describe();
    c.gw->Signal(SIGSTOP);
    return p;
  }

  // What every run leaves: it ended in time, and no key directory stays.
  static void ExpectEndedClean(const Case& c, const Proc& p, double limit_seconds) {
    EXPECT_TRUE(p.Ended()) << p.Describe();
    EXPECT_LT(p.Seconds(), limit_seconds) << p.Describe();
    EXPECT_EQ(Joined(List(c.h.tmp)), "");
  }

  static std::string IdentityWarning(const std::string& url) {
    return "[ZEL] WARN: could not fetch gateway identity (fetch identity: GET \"" + url + "/v1/gateway/identity\": ";
  }
  static std::string ServerListWarning(const std::string& url) {
    return "[ZEL] WARN: could not read the gateway's server list (list servers: GET \"" + url + "/v1/servers\": ";
  }
  static std::string CertRequestError(const std::string& url) {
    return "cert request: POST \"" + Escaped(url) + "/v1/cert/request\": .+\n";
  }
  static std::string PollError(const std::string& url) {
    return "  Poll error: poll cert: GET \"" + url + "/v1/cert/poll/";
  }
};

TEST_F(GatewayFaults, ConnectEndsWithItsMessageAtEachStep) {
  const bool port22_open = LoopbackPortAnswers(22);
  std::vector<std::pair<std::string, std::function<void()>>> cases;

  // Identity: the connect goes on unverified, with one warning about the
  // signed answers it cannot check, and the session runs.
  cases.emplace_back("identity reset", [&] {
    Case c = NewCase("identity-reset");
    ASSERT_TRUE(c.gw->AddFault("close,path=/v1/gateway/identity"));
    auto p = RunZel(c.h, c.gw->URL(), {"connect", Target()}, kRemoteInput);
    ExpectEndedClean(c, *p, 20);
    EXPECT_EQ(p->ExitCode(), 0) << p->Describe();
    std::string out = p->Out();
    EXPECT_TRUE(Has(out, IdentityWarning(c.gw->URL()) + "Empty reply from server) — proceeding without sig verify\n"))
        << out;
    EXPECT_FALSE(Has(out, "(sig verify enabled)")) << out;
    EXPECT_EQ(Count(out, kNoVerifier), 1u) << out;
    EXPECT_TRUE(Has(out, "remote-42\n")) << out;
  });
  cases.emplace_back("identity dies", [&] {
    Case c = NewCase("identity-dies");
    auto p = RunKillingGatewayAt(c, "/v1/gateway/identity", {"connect", Target()});
    ExpectEndedClean(c, *p, 20);
    EXPECT_EQ(p->ExitCode(), 1) << p->Describe();
    EXPECT_TRUE(Has(p->Out(), IdentityWarning(c.gw->URL()))) << p->Out();
    EXPECT_TRUE(Has(p->Out(), ServerListWarning(c.gw->URL()))) << p->Out();
    EXPECT_TRUE(Matches(p->Err(), CertRequestError(c.gw->URL())));
    EXPECT_FALSE(c.h.SshStarted());
  });

  // Server list: no port is known, the request is still made; after the
  // approval the target's default port is tried and (nothing listening
  // there) the command ends with the advice.
  cases.emplace_back("server list reset", [&] {
    Case c = NewCase("servers-reset");
    ASSERT_TRUE(c.gw->AddFault("close,path=/v1/servers"));
    auto p = RunZel(c.h, c.gw->URL(), {"connect", Target()}, kRemoteInput);
    ExpectEndedClean(c, *p, 20);
    EXPECT_EQ(p->ExitCode(), 1) << p->Describe();
    std::string out = p->Out();
    EXPECT_TRUE(Has(out, ServerListWarning(c.gw->URL()) + "Empty reply from server) — assuming ssh's default port\n"))
        << out;
    EXPECT_TRUE(Has(out, "Gateway: ")) << out;
    EXPECT_TRUE(Has(out, "Waiting for approval...\n")) << out;
    if (!port22_open) {
      EXPECT_EQ(p->Err(), Advice(22) + "\n");
    }
    EXPECT_FALSE(Has(out, "Certificate received!")) << out;
  });
  cases.emplace_back("server list dies", [&] {
    Case c = NewCase("servers-dies");
    auto p = RunKillingGatewayAt(c, "/v1/servers", {"connect", Target()});
    ExpectEndedClean(c, *p, 20);
    EXPECT_EQ(p->ExitCode(), 1) << p->Describe();
    EXPECT_TRUE(Has(p->Out(), ServerListWarning(c.gw->URL()))) << p->Out();
    EXPECT_TRUE(Matches(p->Err(), CertRequestError(c.gw->URL())));
    EXPECT_FALSE(c.h.SshStarted());
  });

  // Certificate request: the command fails with the transport's words.
  cases.emplace_back("cert request reset", [&] {
    Case c = NewCase("request-reset");
    ASSERT_TRUE(c.gw->AddFault("close,path=/v1/cert/request"));
    auto p = RunZel(c.h, c.gw->URL(), {"connect", Target()});
    ExpectEndedClean(c, *p, 20);
    EXPECT_EQ(p->ExitCode(), 1) << p->Describe();
    EXPECT_EQ(p->Err(), "cert request: POST \"" + c.gw->URL() + "/v1/cert/request\": Empty reply from server\n");
    EXPECT_FALSE(Has(p->Out(), "Request ID:")) << p->Out();
    EXPECT_FALSE(c.h.SshStarted());
  });
  cases.emplace_back("cert request cut short", [&] {
    Case c = NewCase("request-cut");
    ASSERT_TRUE(c.gw->AddFault("truncate,path=/v1/cert/request"));
    auto p = RunZel(c.h, c.gw->URL(), {"connect", Target()});
    ExpectEndedClean(c, *p, 20);
    EXPECT_EQ(p->ExitCode(), 1) << p->Describe();
    EXPECT_TRUE(Matches(p->Err(), "read response: POST \"" + Escaped(c.gw->URL()) + "/v1/cert/request\": .+\n"));
    EXPECT_FALSE(c.h.SshStarted());
  });
  cases.emplace_back("cert request dies", [&] {
    Case c = NewCase("request-dies");
    auto p = RunKillingGatewayAt(c, "/v1/cert/request", {"connect", Target()});
    ExpectEndedClean(c, *p, 20);
    EXPECT_EQ(p->ExitCode(), 1) << p->Describe();
    EXPECT_TRUE(Matches(p->Err(), CertRequestError(c.gw->URL())));
    EXPECT_FALSE(c.h.SshStarted());
  });

  // Polling: a failed poll is shown and tried again; the request goes
  // through once the Gateway answers.
  cases.emplace_back("poll reset twice", [&] {
    Case c = NewCase("poll-reset");
    ASSERT_TRUE(c.gw->AddFault("close,times=2,path=/v1/cert/poll"));
    auto p = RunZel(c.h, c.gw->URL(), {"connect", Target()}, kRemoteInput);
    ExpectEndedClean(c, *p, 30);
    EXPECT_EQ(p->ExitCode(), 0) << p->Describe();
    std::string out = p->Out();
    EXPECT_EQ(Count(out, "  Poll error: "), 2u) << out;
    EXPECT_EQ(Count(out, "Empty reply from server (retrying...)\n"), 2u) << out;
    EXPECT_TRUE(Has(out, PollError(c.gw->URL()))) << out;
    EXPECT_TRUE(Has(out, "Certificate received!")) << out;
    EXPECT_TRUE(Has(out, "remote-42\n")) << out;
  });
  cases.emplace_back("poll cut short", [&] {
    Case c = NewCase("poll-cut");
    ASSERT_TRUE(c.gw->AddFault("truncate,times=1,path=/v1/cert/poll"));
    auto p = RunZel(c.h, c.gw->URL(), {"connect", Target()}, kRemoteInput);
    ExpectEndedClean(c, *p, 30);
    EXPECT_EQ(p->ExitCode(), 0) << p->Describe();
    std::string out = p->Out();
    EXPECT_TRUE(Matches(out, "(.|\n)*\n  Poll error: read response: GET \"" + Escaped(c.gw->URL()) +
                                 "/v1/cert/poll/[^\n]+ \\(retrying\\.\\.\\.\\)\n(.|\n)*"));
    EXPECT_EQ(Count(out, "Poll error"), 1u) << out;
    EXPECT_TRUE(Has(out, "remote-42\n")) << out;
  });
  // The Gateway dies during a poll and stays away: every later poll fails
  // at once and is shown; the wait goes on (until its deadline, minutes
  // away) and ends when the user stops it, with nothing left behind.
  cases.emplace_back("poll dies", [&] {
    Case c = NewCase("poll-dies");
    ASSERT_TRUE(c.gw->AddFault("delay,ms=8000,times=1,path=/v1/cert/poll"));
    auto p = StartZel(c.h, c.gw->URL(), {"connect", Target()});
    ASSERT_TRUE(c.gw->WaitRequest("/v1/cert/poll/")) << p->Describe();
    c.gw->Kill();
    const std::string refused = "Couldn't connect to server (retrying...)\n";
    EXPECT_TRUE(WaitFor([&] { return Count(p->Out(), refused) >= 2; }, 15s)) << p->Describe();
    EXPECT_FALSE(p->Ended()) << p->Describe();
    std::string out = p->Out();
    EXPECT_EQ(Count(out, PollError(c.gw->URL())), Count(out, "  Poll error: ")) << out;
    p->Signal(SIGTERM);
    EXPECT_TRUE(p->Wait(5s));
    EXPECT_EQ(p->TermSignal(), SIGTERM) << p->Describe();
    EXPECT_EQ(Joined(List(c.h.tmp)), "");
    EXPECT_FALSE(c.h.SshStarted());
  });
  RunParallel(cases);
}

TEST_F(GatewayFaults, EnrollEndsWithItsMessageAndKeepsTheKeyStoreWhole) {
  std::vector<std::pair<std::string, std::function<void()>>> cases;
  // A first enrollment whose registration fails keeps the new key file.
  cases.emplace_back("first enrollment reset", [&] {
    Case c = NewCase("enroll-reset", false);
    ASSERT_TRUE(c.gw->AddFault("close,path=/v1/devices/enroll"));
    auto p = RunZel(c.h, c.gw->URL(), {"enroll"});
    ExpectEndedClean(c, *p, 15);
    EXPECT_EQ(p->ExitCode(), 1) << p->Describe();
    EXPECT_EQ(p->Err(), "enroll request: POST \"" + c.gw->URL() + "/v1/devices/enroll\": Empty reply from server\n");
    EXPECT_EQ(p->Out(), "Creating device key...\n");
    EXPECT_EQ(Joined(List(c.h.KeyDir())), "device_key");
    EXPECT_TRUE(KeyIDOfFile(c.h.KeyPath()).has_value());
  });
  // A rotation whose registration fails gives the previous key back.
  cases.emplace_back("rotation reset", [&] {
    Case c = NewCase("rotate-reset");
    ASSERT_FALSE(c.key_id.empty());
    ASSERT_TRUE(c.gw->AddFault("close,path=/v1/devices/enroll"));
    auto p = RunZel(c.h, c.gw->URL(), {"enroll", "--force"});
    ExpectEndedClean(c, *p, 15);
    EXPECT_EQ(p->ExitCode(), 1) << p->Describe();
    EXPECT_EQ(p->Err(), "enroll request: POST \"" + c.gw->URL() + "/v1/devices/enroll\": Empty reply from server\n");
    EXPECT_EQ(p->Out(), "Creating device key...\n  Error registering new key. The device keeps its previous key.\n");
    EXPECT_EQ(Joined(List(c.h.KeyDir())), "device_key");
    EXPECT_EQ(KeyIDOfFile(c.h.KeyPath()).value_or("unreadable"), c.key_id);
  });
  cases.emplace_back("rotation, Gateway dies", [&] {
    Case c = NewCase("rotate-dies");
    ASSERT_FALSE(c.key_id.empty());
    auto p = RunKillingGatewayAt(c, "/v1/devices/enroll", {"enroll", "--force"});
    ExpectEndedClean(c, *p, 15);
    EXPECT_EQ(p->ExitCode(), 1) << p->Describe();
    EXPECT_TRUE(Matches(p->Err(), "enroll request: POST \"" + Escaped(c.gw->URL()) + "/v1/devices/enroll\": .+\n"));
    EXPECT_EQ(p->Out(), "Creating device key...\n  Error registering new key. The device keeps its previous key.\n");
    EXPECT_EQ(Joined(List(c.h.KeyDir())), "device_key");
    EXPECT_EQ(KeyIDOfFile(c.h.KeyPath()).value_or("unreadable"), c.key_id);
  });
  // A rotation on a machine without a key, Gateway gone: no key at all, and
  // the user is told so.
  cases.emplace_back("rotation without a key, Gateway gone", [&] {
    Case c = NewCase("rotate-gone", false);
    const std::string url = c.gw->URL();
    c.gw->Kill();
    auto p = RunZel(c.h, url, {"enroll", "--force"});
    ExpectEndedClean(c, *p, 15);
    EXPECT_EQ(p->ExitCode(), 1) << p->Describe();
    EXPECT_TRUE(Matches(p->Err(), "enroll request: POST \"" + Escaped(url) + "/v1/devices/enroll\": .+\n"));
    EXPECT_EQ(p->Out(),
              "Creating device key...\n  Error registering new key. This machine has no device key now and must be "
              "enrolled again with 'zel enroll'.\n");
    EXPECT_EQ(Joined(List(c.h.KeyDir())), "");
  });
  RunParallel(cases);
}

// The time limits: 30 seconds for each Gateway exchange of `connect`, 10
// for the registration of `enroll`. A Gateway that answers too late, and
// one that hangs (stopped: the kernel accepts the connection, nobody
// answers) at the identity, the server list, a poll or the registration.
// Each case waits out a time limit, so they all wait at once.
TEST_F(GatewayFaults, SlowAndHangingGatewayMeetTheTimeLimits) {
  std::vector<std::pair<std::string, std::function<void()>>> cases;
  cases.emplace_back("cert request answered after 35 s", [&] {
    Case c = NewCase("request-slow");
    ASSERT_TRUE(c.gw->AddFault("delay,ms=35000,path=/v1/cert/request"));
    auto p = RunZel(c.h, c.gw->URL(), {"connect", Target()}, "", 60s);
    ExpectEndedClean(c, *p, 36);
    EXPECT_GE(p->Seconds(), 29.5) << p->Describe();
    EXPECT_EQ(p->ExitCode(), 1) << p->Describe();
    EXPECT_TRUE(Matches(p->Err(), "cert request: POST \"" + Escaped(c.gw->URL()) +
                                      "/v1/cert/request\": Operation timed out after 30[0-9]{3} milliseconds.*\n"));
    EXPECT_FALSE(c.h.SshStarted());
  });
  // Frozen while it holds the identity request: after 30 seconds the
  // connect goes on unverified (and, the Gateway back, runs the session).
  cases.emplace_back("Gateway hangs on the identity, then comes back", [&] {
    Case c = NewCase("identity-hang");
    auto p = StartHanging(c, "/v1/gateway/identity", kRemoteInput);
    const std::string warning = IdentityWarning(c.gw->URL()) + "Operation timed out after 30";
    bool seen = WaitFor([&] { return Has(p->Out(), warning); }, 45s);
    c.gw->Signal(SIGCONT);
    ASSERT_TRUE(seen) << p->Describe();
    EXPECT_TRUE(p->Wait(30s)) << p->Describe();
    EXPECT_EQ(p->ExitCode(), 0) << p->Describe();
    EXPECT_GE(p->Seconds(), 29.5);
    EXPECT_EQ(Count(p->Out(), kNoVerifier), 1u) << p->Out();
    EXPECT_TRUE(Has(p->Out(), "remote-42\n")) << p->Out();
    EXPECT_EQ(Joined(List(c.h.tmp)), "");
  });
  // Frozen while it holds the server list: after 30 seconds the connect
  // goes on without a port.
  cases.emplace_back("Gateway hangs on the server list, then comes back", [&] {
    Case c = NewCase("servers-hang");
    auto p = StartHanging(c, "/v1/servers", kRemoteInput);
    const std::string warning = ServerListWarning(c.gw->URL()) + "Operation timed out after 30";
    bool seen = WaitFor([&] { return Has(p->Out(), warning); }, 45s);
    c.gw->Signal(SIGCONT);
    ASSERT_TRUE(seen) << p->Describe();
    EXPECT_TRUE(p->Wait(30s)) << p->Describe();
    EXPECT_TRUE(Has(p->Out(), "Waiting for approval...\n")) << p->Out();
    if (!LoopbackPortAnswers(22)) {
      EXPECT_EQ(p->ExitCode(), 1) << p->Describe();
      EXPECT_EQ(p->Err(), Advice(22) + "\n");
    }
    EXPECT_EQ(Joined(List(c.h.tmp)), "");
  });
  cases.emplace_back("Gateway hangs during polling, then comes back", [&] {
    Case c = NewCase("poll-hang", true, {"--manual"});
    auto p = StartZel(c.h, c.gw->URL(), {"connect", Target()}, kRemoteInput);
    ASSERT_TRUE(c.gw->WaitRequest("/v1/cert/poll/")) << p->Describe();
    auto ids = c.gw->Pending();
    ASSERT_EQ(ids.size(), 1u);
    c.gw->Signal(SIGSTOP);
    // The next poll hangs until the client gives up on it; the wait goes on.
    // The stop may come before the answer or between its head and its body:
    // the time-out is then the request's or the body's.
    const std::string get = "GET \"" + c.gw->URL() + "/v1/cert/poll/" + ids[0] + "\": Operation timed out after 30";
    const std::string timed_out[] = {"  Poll error: poll cert: " + get, "  Poll error: read response: " + get};
    bool seen = WaitFor([&] { return Has(p->Out(), timed_out[0]) || Has(p->Out(), timed_out[1]); }, 45s);
    c.gw->Signal(SIGCONT);
    ASSERT_TRUE(seen) << p->Describe();
    EXPECT_FALSE(p->Ended()) << p->Describe();
    ASSERT_TRUE(c.gw->Admin("POST", "/admin/requests/" + ids[0] + "/approve"));
    EXPECT_TRUE(p->Wait(30s)) << p->Describe();
    EXPECT_EQ(p->ExitCode(), 0) << p->Describe();
    EXPECT_TRUE(Has(p->Out(), "remote-42\n")) << p->Out();
    EXPECT_EQ(Joined(List(c.h.tmp)), "");
  });
  cases.emplace_back("rotation answered after 15 s", [&] {
    Case c = NewCase("rotate-slow");
    ASSERT_FALSE(c.key_id.empty());
    ASSERT_TRUE(c.gw->AddFault("delay,ms=15000,path=/v1/devices/enroll"));
    auto p = RunZel(c.h, c.gw->URL(), {"enroll", "--force"}, "", 30s);
    ExpectEndedClean(c, *p, 13);
    EXPECT_GE(p->Seconds(), 9.5) << p->Describe();
    EXPECT_EQ(p->ExitCode(), 1) << p->Describe();
    EXPECT_TRUE(Matches(p->Err(), "enroll request: POST \"" + Escaped(c.gw->URL()) +
                                      "/v1/devices/enroll\": Operation timed out after 10[0-9]{3} milliseconds.*\n"));
    EXPECT_EQ(p->Out(), "Creating device key...\n  Error registering new key. The device keeps its previous key.\n");
    EXPECT_EQ(KeyIDOfFile(c.h.KeyPath()).value_or("unreadable"), c.key_id);
    EXPECT_EQ(Joined(List(c.h.KeyDir())), "device_key");
  });
  cases.emplace_back("first enrollment, Gateway hangs", [&] {
    Case c = NewCase("enroll-hang", false);
    c.gw->Signal(SIGSTOP);
    auto p = RunZel(c.h, c.gw->URL(), {"enroll"}, "", 30s);
    c.gw->Signal(SIGCONT);
    ExpectEndedClean(c, *p, 13);
    EXPECT_GE(p->Seconds(), 9.5) << p->Describe();
    EXPECT_EQ(p->ExitCode(), 1) << p->Describe();
    EXPECT_TRUE(Matches(p->Err(), "enroll request: POST \"" + Escaped(c.gw->URL()) +
                                      "/v1/devices/enroll\": Operation timed out after 10[0-9]{3} milliseconds.*\n"));
    EXPECT_TRUE(KeyIDOfFile(c.h.KeyPath()).has_value());
  });
  RunParallel(cases);
}

}  // namespace
}  // namespace zel::faults
