// Two zel-gateway instances on one PostgreSQL database, black box: the same
// keys, one truth. What one instance takes in, the other answers; a
// decision is taken once whichever instance takes it.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <signal.h>

#include <libpq-fe.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http.h"
#include "json/reader.h"
#include "protocol/messages.h"
#include "protocol/signature.h"
#include "server/store/postgres/postgres_store.h"
#include "support/fake_device_key.h"
#include "support/gateway_server.h"
#include "support/loopback.h"
#include "support/postgres.h"

namespace zel::testing {
namespace {

using DeviceKey = FakeDeviceKey;

class Cluster : public ::testing::Test {
 protected:
  // How long an instance may answer "pending" for a request decided
  // elsewhere.
  static constexpr std::chrono::milliseconds kPendingAnswer{300};

  void SetUp() override {
    std::string why;
    db_ = PostgresServer::Shared().CreateDatabase(&why);
    ASSERT_FALSE(db_.empty()) << why;
    ASSERT_TRUE(gw_[0].Error().empty()) << gw_[0].Error();
    ASSERT_TRUE(gw_[1].Error().empty()) << gw_[1].Error();
    // Every instance holds the same keys (copied, as an operator would) and
    // names the same database.
    for (const char* f : {"/signing_key.pem", "/ca_key.pem", "/ca.pub"}) {
      auto text = ReadFile(gw_[0].StateDir() + f);
      ASSERT_TRUE(text);
      ASSERT_TRUE(WriteFileAtomic(gw_[1].StateDir() + f, *text, std::string(f) == "/ca.pub" ? 0644 : 0600));
    }
    metrics_port_ = BindLoopback(0, false).port;
    for (auto& gw : gw_) {
      const std::string metrics =
          &gw == &gw_[0] ? "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metrics_port_) + "\"\n" : "";
      ASSERT_TRUE(WriteFile(gw.StateDir() + "/config.toml",
                            metrics + "[server]\npending_answer_ms = " + std::to_string(pending_answer_.count()) +
                                "\n[requests]\nrate_per_minute = 100000\nrate_burst = 100000\n"
                                "[storage]\nengine = \"postgres\"\nurl = \"" +
                                db_ + "\"\n",
                            0600));
      ASSERT_TRUE(gw.Start()) << gw.Error() << gw.Log();
    }
    // Devices belong to alice and are approved by ops; the user running
    // the tests decides their requests with an account of their own.
    ASSERT_EQ(gw_[0].Admin({"person", "add", "alice"}).exit_code, 0);
    auto me = gw_[0].Admin({"approver", "add", AdminName(), "--password-stdin"}, "a long password\n");
    ASSERT_EQ(me.exit_code, 0) << me.err;
  }

  static std::string AdminName() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw != nullptr ? pw->pw_name : "root";
  }
  static RunResult ApproveDevice(const GatewayServer& gw, const std::string& id) {
    return gw.Admin({"device", "approve", id, "--owner", "alice"}, "", {{"SUDO_USER", "ops"}});
  }

  // Returns a failed connection to the caller instead of failing the test, which the fault test
  // needs when it talks to a killed instance. Call below is for places where the transport has to
  // work.
  static Result<http::Response> TryCall(const std::string& url, const std::string& method, std::string body) {
    http::Request req;
    req.method = method;
    req.url = url;
    req.body = std::move(body);
    req.headers = {{"X-ZEL-Client", "zel-cli/0.5.0"}, {"Content-Type", "application/json"}};
    req.timeout = std::chrono::seconds(15);
    return http::Do(req);
  }
  static http::Response Call(const std::string& url, const std::string& method = "GET", std::string body = {}) {
    auto r = TryCall(url, method, std::move(body));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : http::Response{};
  }

  void Enroll(int via, const DeviceKey& k) {
    auto r = Call(gw_[via].URL() + "/v1/devices/enroll", "POST",
                  R"({"os_type":"linux","device_id":")" + k.id() + R"(","name":"laptop","hostname":"laptop",)" +
                      R"("os_version":"Linux","public_key":")" + Base64Encode(k.pair.public_key) +
                      R"(","key_type":"ed25519","key_source":"software","fallback_reason":"platform"})");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // A signed certificate request for a new ephemeral key.
  static std::string RequestBody(const DeviceKey& k) {
    auto eph = crypto::GenerateEd25519();
    protocol::CertRequestMsg m;
    m.PublicKey = Bytes(eph->public_key.begin(), eph->public_key.end());
    m.TargetHost = "db1";
    m.TargetUser = "alice";
    m.DeviceKeyID = k.id();
    m.Signature = k.Sign(m.PublicKey);
    m.Timestamp = Time::Now().Local();
    return *protocol::EncodeCertRequest(m);
  }

  // A certificate request through one instance; its request ID.
  std::string Ask(int via, const DeviceKey& k) {
    auto r = Call(gw_[via].URL() + "/v1/cert/request", "POST", RequestBody(k));
    EXPECT_EQ(r.status, 202) << r.body;
    auto p = protocol::DecodeCertPollResponse(r.body);
    // An answer that does not decode gives an empty ID.
    return p ? p->RequestID : "";
  }

  // A poll through one instance, its signature checked against the identity
  // the other instance publishes.
  protocol::CertPollResponse Poll(int via, const std::string& id) {
    auto r = Call(gw_[via].URL() + "/v1/cert/poll/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    // 1 - via is the other instance: 0 gives 1 and 1 gives 0.
    auto ident = json::Parse(Call(gw_[1 - via].URL() + "/v1/gateway/identity").body);
    EXPECT_TRUE(ident);
    auto v = protocol::NewVerifier(ident->Find("key_type")->AsString(),
                                   *Base64Decode(ident->Find("public_key")->AsString()));
    EXPECT_TRUE(v);
    // The signature is checked over the body exactly as received, before it is decoded; encoding
    // it again might not give the same bytes.
    auto ok = protocol::VerifyRaw(&*v, r.body);
    EXPECT_TRUE(ok) << r.body;
    auto p = protocol::DecodeCertPollResponse(r.body);
    EXPECT_TRUE(p) << r.body;
    return p ? *p : protocol::CertPollResponse{};
  }

  // What the database holds, read directly.
  struct Counts {
    std::size_t requests = 0, approved = 0, certificates = 0, approvals_audited = 0;
    std::set<std::int64_t> serials;
  };
  Counts Count() {
    Counts c;
    auto s = server::store::OpenPostgres({.conninfo = db_});
    EXPECT_TRUE(s) << s.error().Text();
    EXPECT_TRUE((*s)->Read([&](server::store::Tx& tx) -> Result<void> {
      auto all = tx.ListRequests({.limit = 100000});
      EXPECT_TRUE(all);
      c.requests = all->size();
      for (const auto& r : *all) {
        if (r.status != server::store::RequestStatus::kApproved) continue;
        ++c.approved;
        auto cert = tx.GetCertificate(r.serial);
        EXPECT_TRUE(cert && *cert) << r.id;
        if (cert && *cert && (*cert)->request_id == r.id) ++c.certificates;
        c.serials.insert(r.serial);
      }
      auto audit = tx.ListAudit(Time(), 100000);
      for (const auto& e : *audit) c.approvals_audited += e.action == "request.approved";
      return {};
    }));
    return c;
  }

  // One row of SQL of the test's own, with bound parameters, on a
  // connection of its own; the first value it returns.
  std::string Sql(const std::string& sql, const std::vector<std::string>& params = {}) {
    PGconn* pg = PQconnectdb(db_.c_str());
    std::vector<const char*> values;
    for (const std::string& p : params) values.push_back(p.c_str());
    PGresult* r =
        PQexecParams(pg, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    std::string out;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    EXPECT_TRUE(PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK)
        << sql << ": " << PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(pg);
    return out;
  }

  // Polls through `via` until the request shows `want`; how long it took,
  // or nullopt when it did not within 10 s.
  std::optional<std::chrono::milliseconds> Until(int via, const std::string& id, const std::string& want) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      if (Poll(via, id).Status == want) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  std::chrono::milliseconds pending_answer_ = kPendingAnswer;
  std::string db_;
  int metrics_port_ = 0;
  GatewayServer gw_[2];
};

// Instances that keep pending answers for the longest bound there is: only
// the database's notices can tell them of a change in time.
class ClusterNotices : public Cluster {
 protected:
  void SetUp() override {
    pending_answer_ = std::chrono::seconds(60);
    Cluster::SetUp();
  }
};

TEST_F(Cluster, ARequestMadeThroughOneIsApprovedAndAnsweredThroughTheOther) {
  DeviceKey dev;
  Enroll(0, dev);
  auto approved = ApproveDevice(gw_[1], dev.id());
  ASSERT_EQ(approved.exit_code, 0) << approved.err;

  const std::string id = Ask(1, dev);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Poll(0, id).Status, "pending");
  auto listed = gw_[0].Admin({"requests", "--pending"});
  EXPECT_NE(listed.out.find(id), std::string::npos) << listed.out;

  // Both had answered "pending" (kept); the decision, made by neither, is
  // answered by both within the bound.
  EXPECT_EQ(Poll(1, id).Status, "pending");
  auto decided = gw_[0].Admin({"request", "approve", id});
  ASSERT_EQ(decided.exit_code, 0) << decided.err;
  const auto by = std::chrono::steady_clock::now() + kPendingAnswer + std::chrono::milliseconds(200);
  protocol::CertPollResponse a, b;
  while ((a.Status != "approved" || b.Status != "approved") && std::chrono::steady_clock::now() < by) {
    a = Poll(0, id);
    b = Poll(1, id);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(a.Status, "approved");
  EXPECT_EQ(b.Status, "approved");
  EXPECT_FALSE(a.Certificate.empty());
  EXPECT_EQ(a.Certificate, b.Certificate);

  auto again = gw_[1].Admin({"request", "approve", id});
  EXPECT_NE(again.exit_code, 0);

  // The first instance's figures: its own polls (as many as it took), and the decision taken
  // through the other instance's state.
  auto m = Call("http://127.0.0.1:" + std::to_string(metrics_port_) + "/metrics");
  EXPECT_EQ(m.status, 200);
  for (const char* want : {"zel_gateway_http_requests_total{endpoint=\"/v1/cert/poll/*\",method=\"GET\",code=\"2xx\"} ",
                           "zel_gateway_requests_pending 0\n", "zel_gateway_requests{status=\"approved\"} 1\n",
                           "zel_gateway_webhook_failures_total 0\n", "zel_gateway_database_up 1\n"}) {
    EXPECT_NE(m.body.find(want), std::string::npos) << want << "\nin:\n" << m.body;
  }
  // Figures only on loopback.
  ASSERT_TRUE(WriteFile(
      gw_[1].StateDir() + "/config.toml",
      "[metrics]\nlisten = \"192.0.2.1:9464\"\n[storage]\nengine = \"postgres\"\nurl = \"" + db_ + "\"\n", 0600));
  auto refused = RunProgram({GatewayBinary(), "serve", "--state", gw_[1].StateDir(), "--listen", "127.0.0.1:0"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("refusing metrics on 192.0.2.1"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");
}

TEST_F(Cluster, DecidersOnBothInstancesAtOnceDecideEachRequestOnce) {
  DeviceKey dev;
  Enroll(1, dev);
  ASSERT_EQ(ApproveDevice(gw_[0], dev.id()).exit_code, 0);
  constexpr int kRequests = 6;
  std::vector<std::string> ids;
  for (int i = 0; i < kRequests; ++i) ids.push_back(Ask(i % 2, dev));

  // Two deciders on each instance, all on every request at once.
  std::atomic<int> wins = 0;
  std::vector<std::thread> deciders;
  for (int t = 0; t < 4; ++t) {
    deciders.emplace_back([&, t] {
      for (const std::string& id : ids) {
        if (gw_[t % 2].Admin({"request", "approve", id}).exit_code == 0) ++wins;
      }
    });
  }
  for (auto& t : deciders) t.join();
  EXPECT_EQ(wins.load(), kRequests);

  Counts c = Count();
  EXPECT_EQ(c.requests, static_cast<std::size_t>(kRequests));
  EXPECT_EQ(c.approved, static_cast<std::size_t>(kRequests));
  EXPECT_EQ(c.certificates, static_cast<std::size_t>(kRequests));
  EXPECT_EQ(c.serials.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(c.approvals_audited, static_cast<std::size_t>(kRequests));
}

// A burst inside a reuse window, through both instances at once: each
// covered request gets its own certificate, and the cap holds exactly.
TEST_F(Cluster, ABurstInAReuseWindowIsCountedOnceAcrossInstances) {
  for (auto& gw : gw_) {
    ASSERT_EQ(gw.Stop(), 0);
    ASSERT_TRUE(WriteFile(gw.StateDir() + "/config.toml",
                          "[requests]\nrate_per_minute = 100000\nrate_burst = 100000\n"
                          "[storage]\nengine = \"postgres\"\nurl = \"" +
                              db_ + "\"\n[[policy]]\nname = \"burst\"\nreuse_seconds = 600\nreuse_max = 8\n",
                          0600));
    ASSERT_TRUE(gw.Start()) << gw.Error() << gw.Log();
  }
  DeviceKey dev;
  Enroll(0, dev);
  ASSERT_EQ(ApproveDevice(gw_[1], dev.id()).exit_code, 0);
  const std::string first = Ask(0, dev);
  ASSERT_EQ(gw_[1].Admin({"request", "approve", first}).exit_code, 0);

  constexpr int kParallel = 10;
  std::atomic<int> covered = 0, pending = 0;
  std::mutex mu;
  std::set<std::int64_t> remaining;
  std::vector<std::thread> clients;
  for (int t = 0; t < kParallel; ++t) {
    clients.emplace_back([&, t] {
      auto r = Call(gw_[t % 2].URL() + "/v1/cert/request", "POST", RequestBody(dev));
      ASSERT_EQ(r.status, 202) << r.body;
      auto p = protocol::DecodeCertPollResponse(r.body);
      ASSERT_TRUE(p) << r.body;
      if (p->Status == "approved") {
        ++covered;
        EXPECT_EQ(p->Reuse.FirstRequest, first);
        EXPECT_EQ(p->Rule, "burst");
        std::lock_guard lock(mu);
        remaining.insert(p->Reuse.Remaining);
      } else {
        ++pending;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(covered.load(), 7);
  EXPECT_EQ(pending.load(), 3);
  EXPECT_EQ(remaining, (std::set<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
  Counts c = Count();
  EXPECT_EQ(c.approved, 8u);
  EXPECT_EQ(c.certificates, 8u);
  EXPECT_EQ(c.serials.size(), 8u);
  EXPECT_EQ(c.approvals_audited, 1u);  // the others are audited as covered
  // Used up: none in force, and nothing to end.
  EXPECT_NE(gw_[0].Admin({"grants", "list"}).out.find("No reuse windows in force."), std::string::npos);
  EXPECT_NE(gw_[1].Admin({"grants", "end", first}).exit_code, 0);
}

// Clients keep asking and polling while one instance is killed and then
// the database restarts under them: they carry on through the other
// instance, errors are clear while the database is down, service resumes by
// itself, and afterwards every request answered 202 is there and each is
// decided and certified once.
TEST_F(Cluster, AKilledInstanceAndARestartedDatabaseLoseAndDoubleNothing) {
  DeviceKey dev;
  Enroll(0, dev);
  ASSERT_EQ(ApproveDevice(gw_[0], dev.id()).exit_code, 0);

  std::mutex mu;
  std::vector<std::string> accepted;
  std::atomic<int> failed_over = 0, refused = 0, polls = 0, db_errors = 0;
  std::atomic<bool> stop = false;
  std::atomic<bool> first_dead = false;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int n = 0; !stop; ++n) {
        int via = first_dead ? 1 : (t + n) % 2;
        const std::string body = RequestBody(dev);
        auto r = TryCall(gw_[via].URL() + "/v1/cert/request", "POST", body);
        if (!r) {
          // The instance is gone: the same request through the other one.
          ++failed_over;
          via = 1 - via;
          r = TryCall(gw_[via].URL() + "/v1/cert/request", "POST", body);
        }
        if (!r || r->status != 202) {
          ++refused;
          if (r && r->status >= 500) ++db_errors;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        auto p = protocol::DecodeCertPollResponse(r->body);
        ASSERT_TRUE(p) << r->body;
        {
          std::lock_guard lock(mu);
          accepted.push_back(p->RequestID);
        }
        // Polled through the other instance while there is one.
        const int poll_via = first_dead ? 1 : 1 - via;
        auto polled = TryCall(gw_[poll_via].URL() + "/v1/cert/poll/" + p->RequestID, "GET", "");
        if (polled && polled->status == 200) ++polls;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
  }
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(700)); };
  settle();
  gw_[0].Stop(SIGKILL);
  first_dead = true;
  settle();
  auto& pg = PostgresServer::Shared();
  const int db_errors_before = db_errors.load();
  ASSERT_TRUE(pg.Stop());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(pg.Start()) << pg.error();
  const auto restarted = std::chrono::steady_clock::now();
  const std::size_t accepted_at_restart = [&] {
    std::lock_guard lock(mu);
    return accepted.size();
  }();
  // Service resumes by itself.
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (accepted.size() > accepted_at_restart) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now() - restarted, std::chrono::seconds(20)) << "no request accepted";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto resumed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted).count();
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_GT(db_errors.load(), db_errors_before) << "the database was down and nothing said so";

  // The killed instance comes back; both decide everything at once.
  ASSERT_TRUE(gw_[0].Start()) << gw_[0].Error();
  std::atomic<int> wins = 0;
  std::vector<std::thread> deciders;
  for (int t = 0; t < 2; ++t) {
    deciders.emplace_back([&, t] {
      for (const std::string& id : accepted) {
        if (gw_[t].Admin({"request", "approve", id}).exit_code == 0) ++wins;
      }
    });
  }
  for (auto& t : deciders) t.join();
  Counts c = Count();
  EXPECT_EQ(static_cast<std::size_t>(wins.load()), accepted.size());
  EXPECT_GE(c.requests, accepted.size());  // a request cut off mid-answer may be there unanswered
  EXPECT_EQ(c.approved, accepted.size());
  EXPECT_EQ(c.certificates, accepted.size());
  EXPECT_EQ(c.serials.size(), accepted.size());
  EXPECT_EQ(c.approvals_audited, accepted.size());
  std::printf(
      "faults: %zu requests accepted, %d polls answered, %d failed over to the other instance, %d refused "
      "(%d with a server error while the database was down), service back %lld ms after the database\n",
      accepted.size(), polls.load(), failed_over.load(), refused.load(), db_errors.load(),
      static_cast<long long>(resumed_ms));
}

// The database's processes stop without closing anything: every exchange
// that needs it ends with a 503 a little past the statement timeout, health
// says the instance cannot serve, and all is well once they go on.
TEST_F(Cluster, AFrozenDatabaseFailsExchangesOnTimeAndHealthSaysSo) {
  DeviceKey k;
  Enroll(0, k);
  ASSERT_EQ(ApproveDevice(gw_[0], k.id()).exit_code, 0);
  const std::string pending = Ask(0, k);
  ASSERT_FALSE(pending.empty());
  // One instance with the shortest statement timeout there is.
  gw_[0].Stop();
  auto conf = ReadFile(gw_[0].StateDir() + "/config.toml");
  ASSERT_TRUE(conf);
  std::string text = *conf;
  text.replace(text.find("[storage]\n"), 10, "[storage]\nstatement_timeout_seconds = 1\n");
  ASSERT_TRUE(WriteFile(gw_[0].StateDir() + "/config.toml", text, 0600));
  ASSERT_TRUE(gw_[0].Start()) << gw_[0].Error() << gw_[0].Log();
  ASSERT_EQ(Call(gw_[0].URL() + "/v1/health").status, 200);

  PostgresServer& pg = PostgresServer::Shared();
  struct Thawed {
    PostgresServer& pg;
    ~Thawed() { pg.Thaw(); }
  } thawed{pg};
  ASSERT_TRUE(pg.Freeze());
  // The bound: the statement timeout, the client side's second past it,
  // and room for a loaded machine.
  constexpr auto kBound = std::chrono::milliseconds(3500);
  auto timed = [&](const std::string& what, const std::string& path, const std::string& method, std::string body) {
    const auto start = std::chrono::steady_clock::now();
    auto r = TryCall(gw_[0].URL() + path, method, std::move(body));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << what << ": " << r.error().Text();
    EXPECT_EQ(r->status, 503) << what << ": " << r->body;
    EXPECT_LT(took, kBound) << what;
  };
  timed("poll", "/v1/cert/poll/" + pending, "GET", "");
  timed("request", "/v1/cert/request", "POST", RequestBody(k));
  // Health answers at once, and says the database does not.
  for (int i = 0; i < 2; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto h = Call(gw_[0].URL() + "/v1/health");
    EXPECT_LT(std::chrono::steady_clock::now() - start, kBound);
    if (h.status == 503) {
      auto body = json::Parse(h.body);
      ASSERT_TRUE(body) << h.body;
      EXPECT_EQ(body->Find("status")->AsString(), "unavailable");
      break;
    }
    EXPECT_EQ(i, 0) << "health said 200 with the database frozen: " << h.body;
  }

  ASSERT_TRUE(pg.Thaw());
  // Back within a check or two.
  int status = 0;
  for (int i = 0; i < 50 && status != 200; ++i) {
    status = Call(gw_[0].URL() + "/v1/health").status;
    if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Poll(0, pending).Status, "pending");
}

TEST_F(ClusterNotices, ADecisionMadeElsewhereIsAnsweredAtOnceNotAtTheBound) {
  DeviceKey dev;
  Enroll(0, dev);
  ASSERT_EQ(ApproveDevice(gw_[1], dev.id()).exit_code, 0);
  const std::string id = Ask(0, dev);
  ASSERT_FALSE(id.empty());
  for (int via : {0, 1, 0, 1}) EXPECT_EQ(Poll(via, id).Status, "pending");

  auto decided = gw_[1].Admin({"request", "approve", id});
  ASSERT_EQ(decided.exit_code, 0) << decided.err;
  for (int via : {0, 1}) {
    auto took = Until(via, id, "approved");
    ASSERT_TRUE(took) << "instance " << via << " still answers pending";
    EXPECT_LT(*took, std::chrono::seconds(5)) << "instance " << via;
  }
}

// A change no notice announces (written straight into the row) stays
// unseen behind the kept answer until the instances lose their listening
// connections: then every pending answer goes, and once they listen again
// notices carry changes as before.
TEST_F(ClusterNotices, InstancesCutOffFromTheirNoticesForgetWhatTheyKeptAndHearAgain) {
  DeviceKey dev;
  Enroll(0, dev);
  ASSERT_EQ(ApproveDevice(gw_[0], dev.id()).exit_code, 0);
  const std::string id = Ask(0, dev);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Poll(0, id).Status, "pending");
  Sql("UPDATE requests SET status = 'denied', message = 'by hand', version = version + 1 WHERE id = $1", {id});
  EXPECT_EQ(Poll(0, id).Status, "pending");

  // Both instances' listeners, done with their LISTEN.
  auto listening = [&] {
    for (int i = 0; i < 200; ++i) {
      if (Sql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'zel-gateway listener' AND "
              "datname = current_database() AND query = 'LISTEN zel_requests' AND state = 'idle'") == "2") {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(listening());
  EXPECT_EQ(Sql("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE "
                "application_name = 'zel-gateway listener' AND datname = current_database()"),
            "2");
  EXPECT_TRUE(Until(0, id, "denied")) << "the kept answer outlived the lost connection";

  // Both listen again; from then on a decision is heard.
  ASSERT_TRUE(listening());
  const std::string next = Ask(1, dev);
  for (int via : {0, 1}) EXPECT_EQ(Poll(via, next).Status, "pending");
  ASSERT_EQ(gw_[0].Admin({"request", "approve", next}).exit_code, 0);
  for (int via : {0, 1}) {
    auto took = Until(via, next, "approved");
    ASSERT_TRUE(took) << "instance " << via << " heard nothing after listening again";
    EXPECT_LT(*took, std::chrono::seconds(5)) << "instance " << via;
  }
}

}  // namespace
}  // namespace zel::testing
