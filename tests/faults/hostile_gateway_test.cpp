// A hostile Gateway, or someone between zel and the Gateway: the answers
// that carry the approval and the certificate are forged (a broken
// signature, a signature by another key, the certificate swapped after
// signing, the signature removed). zel pinned the Gateway's key at the
// start, so it takes none of them: it says why on every poll, never prints
// "Certificate received!", never starts ssh, and leaves no key directory.
// Without a pinned key, a certificate that is not for this request's key is
// refused all the same.

#include <signal.h>

#include <atomic>

#include "base/encoding.h"
#include "base/http.h"
#include "faults/harness.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/http_server.h"

namespace zel::faults {
namespace {

// Passes every request on to the Gateway behind it and forges the poll
// answers that approve the request with a certificate.
class ForgingProxy {
 public:
  using Forge = std::function<void(json::Object&)>;
  // With `hide_identity` the identity request is answered 404, so that zel
  // goes on without checking signatures.
  ForgingProxy(std::string upstream, Forge forge, bool hide_identity = false)
      : upstream_(std::move(upstream)), forge_(std::move(forge)), hide_identity_(hide_identity) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { pass(req, res); };
    server_.server().Get(R"(/.*)", handler);
    server_.server().Post(R"(/.*)", handler);
    server_.Start();
  }
  std::string URL() const { return server_.URL(); }
  int Forged() const { return forged_; }

 private:
  void pass(const httplib::Request& req, httplib::Response& res) {
    if (hide_identity_ && req.path == "/v1/gateway/identity") {
      res.status = 404;
      return;
    }
    http::Request up;
    up.method = req.method;
    up.url = upstream_ + req.path;
    up.body = req.body;
    for (const char* name : {"X-ZEL-Client", "X-Device-Key-ID", "Content-Type"}) {
      if (req.has_header(name)) up.headers.push_back({name, req.get_header_value(name)});
    }
    up.follow_redirects = false;
    auto answer = http::Do(up);
    if (!answer) {
      res.status = 502;
      return;
    }
    std::string body = answer->body;
    if (req.path.starts_with("/v1/cert/poll/")) {
      auto v = json::Parse(body);
      if (v && v->IsObject()) {
        json::Object& o = v->AsObject();
        auto status = o.find("status");
        auto cert = o.find("certificate");
        if (status != o.end() && status->second.IsString() && status->second.AsString() == "approved" &&
            cert != o.end() && cert->second.IsString() && !cert->second.AsString().empty()) {
          forge_(o);
          if (auto text = json::Write(*v)) {
            body = *text;
            ++forged_;
          }
        }
      }
    }
    res.status = answer->status;
    const std::string* type = http::FindHeader(answer->headers, "Content-Type");
    res.set_content(body, type != nullptr ? *type : "application/json");
  }

  std::string upstream_;
  Forge forge_;
  bool hide_identity_;
  testing::LocalServer server_;
  std::atomic<int> forged_{0};
};

class HostileGateway : public FaultTest {
 protected:
  // A real certificate from the Gateways' own CA, for another key: what a
  // forger would swap in. Standard base64 of the certificate blob.
  std::string OtherCertificate() {
    const std::string key = Dir() + "/other";
    EXPECT_TRUE(testing::RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}));
    EXPECT_TRUE(testing::RunQuiet(
        {"ssh-keygen", "-q", "-s", CAKey(), "-I", "forged", "-n", testing::CurrentUser(), "-V", "+5m", key + ".pub"}));
    std::string line = ReadText(key + "-cert.pub");
    auto sp = line.find(' ');
    return line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
  }

  // Runs connect against `url` until it has shown two poll errors, then
  // stops it as a user would. The request was approved with a certificate
  // at the Gateway all along.
  void ExpectRefusedWhilePolling(const Home& h, const Gateway& gw, const std::string& url, const std::string& why) {
    auto p = StartZel(h, url, {"connect", Target()}, "echo remote-$((6*7))\nexit\n");
    const std::string line = "  Poll error: poll: " + why;
    EXPECT_TRUE(WaitFor([&] { return Count(p->Out(), line) >= 2 || p->Ended(); }, 20s)) << p->Describe();
    EXPECT_FALSE(p->Ended()) << p->Describe();
    std::string out = p->Out();
    EXPECT_GE(Count(out, line), 2u) << out;
    EXPECT_EQ(Count(out, "  Poll error: "), Count(out, line)) << out;
    EXPECT_NE(out.find("Gateway: "), std::string::npos) << out;  // the key was pinned
    EXPECT_EQ(out.find("Certificate received!"), std::string::npos) << out;
    auto requests = gw.Admin("GET", "/admin/requests");
    ASSERT_TRUE(requests.has_value());
    EXPECT_NE(requests->find("\"certificate_issued\":true"), std::string::npos) << *requests;
    p->Signal(SIGTERM);
    EXPECT_TRUE(p->Wait(5s));
    EXPECT_FALSE(h.SshStarted());
    EXPECT_EQ(Joined(List(h.tmp)), "");
    EXPECT_TRUE(h.ZelTempDirs().empty());
  }
};

TEST_F(HostileGateway, ForgedApprovalsAreNeverTaken) {
  const std::string other_cert = OtherCertificate();
  ASSERT_FALSE(other_cert.empty());
  std::vector<std::pair<std::string, std::function<void()>>> cases;

  cases.emplace_back("signature bytes altered", [&] {
    auto gw = NewGateway();
    ASSERT_TRUE(gw->ok()) << gw->error();
    Home h = NewHome("bad-signature");
    ASSERT_FALSE(Enroll(h, gw->URL()).empty());
    ForgingProxy proxy(gw->URL(), [](json::Object& o) {
      json::Object& sig = o["gateway_sig"].AsObject();
      auto raw = Base64Decode(sig["signature"].AsString());
      if (raw && !raw->empty()) (*raw)[raw->size() / 2] ^= 0x01;
      sig["signature"] = json::Value(Base64Encode(*raw));
    });
    ExpectRefusedWhilePolling(h, *gw, proxy.URL(), "signature verification failed (retrying...)\n");
    EXPECT_GE(proxy.Forged(), 2);
  });
  cases.emplace_back("certificate swapped after signing", [&] {
    auto gw = NewGateway();
    ASSERT_TRUE(gw->ok()) << gw->error();
    Home h = NewHome("swapped-cert");
    ASSERT_FALSE(Enroll(h, gw->URL()).empty());
    ForgingProxy proxy(gw->URL(), [&](json::Object& o) { o["certificate"] = json::Value(other_cert); });
    ExpectRefusedWhilePolling(h, *gw, proxy.URL(), "signature verification failed (retrying...)\n");
    EXPECT_GE(proxy.Forged(), 2);
  });
  cases.emplace_back("signed by another key", [&] {
    auto gw = NewGateway();
    ASSERT_TRUE(gw->ok()) << gw->error();
    Home h = NewHome("other-key");
    ASSERT_FALSE(Enroll(h, gw->URL()).empty());
    ASSERT_TRUE(gw->AddFault("sig-wrong-key,path=/v1/cert/poll"));
    ExpectRefusedWhilePolling(h, *gw, gw->URL(), "signature verification failed (retrying...)\n");
  });
  cases.emplace_back("signature removed", [&] {
    auto gw = NewGateway();
    ASSERT_TRUE(gw->ok()) << gw->error();
    Home h = NewHome("no-signature");
    ASSERT_FALSE(Enroll(h, gw->URL()).empty());
    ASSERT_TRUE(gw->AddFault("sig-missing,path=/v1/cert/poll"));
    // The request ID is the one the Gateway gave.
    ExpectRefusedWhilePolling(h, *gw, gw->URL(), "gateway response missing required gateway_sig for request req_");
  });
  // Forged already in the answer to the request itself: the command ends.
  cases.emplace_back("request answer unsigned", [&] {
    auto gw = NewGateway();
    ASSERT_TRUE(gw->ok()) << gw->error();
    Home h = NewHome("request-unsigned");
    ASSERT_FALSE(Enroll(h, gw->URL()).empty());
    ASSERT_TRUE(gw->AddFault("sig-missing,path=/v1/cert/request"));
    auto p = RunZel(h, gw->URL(), {"connect", Target()}, "", 30s);
    EXPECT_EQ(p->ExitCode(), 1) << p->Describe();
    EXPECT_TRUE(p->Err().starts_with("cert request: gateway response missing required gateway_sig for request req_"))
        << p->Err();
    EXPECT_EQ(p->Out().find("Request ID:"), std::string::npos) << p->Out();
    EXPECT_FALSE(h.SshStarted());
    EXPECT_EQ(Joined(List(h.tmp)), "");
  });
  RunParallel(cases);
}

// Without a signature check (a Gateway never pinned whose identity cannot be
// fetched), a certificate that is not for this request's key is still never
// written or handed to ssh: the command ends with the reason.
TEST_F(HostileGateway, CertificateForAnotherKeyIsNeverUsed) {
  const std::string other_cert = OtherCertificate();
  ASSERT_FALSE(other_cert.empty());
  struct Case {
    const char* name;
    std::string certificate;
    std::string error;
  };
  const Case cases[] = {
      {"other-key", other_cert, "unusable certificate: for another key than the one this request sent\n"},
      {"aaaa", "AAAA", "unusable certificate: not an OpenSSH certificate for an Ed25519 key\n"},
  };
  std::vector<std::pair<std::string, std::function<void()>>> runs;
  for (const Case& c : cases) {
    runs.emplace_back(c.name, [&, c] {
      auto gw = NewGateway();
      ASSERT_TRUE(gw->ok()) << gw->error();
      Home h = NewHome(c.name);
      ASSERT_FALSE(Enroll(h, gw->URL()).empty());
      ForgingProxy proxy(
          gw->URL(), [&](json::Object& o) { o["certificate"] = json::Value(c.certificate); }, true);
      auto p = RunZel(h, proxy.URL(), {"connect", Target()}, "echo remote-$((6*7))\nexit\n", 30s);
      EXPECT_EQ(p->ExitCode(), 1) << p->Describe();
      EXPECT_EQ(p->Err(), c.error);
      EXPECT_NE(p->Out().find("proceeding without sig verify"), std::string::npos) << p->Out();
      EXPECT_EQ(p->Out().find("Certificate received!"), std::string::npos) << p->Out();
      EXPECT_GE(proxy.Forged(), 1);
      EXPECT_FALSE(h.SshStarted());
      EXPECT_EQ(Joined(List(h.tmp)), "");
    });
  }
  RunParallel(runs);
}

}  // namespace
}  // namespace zel::faults
