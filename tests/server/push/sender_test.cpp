/*
 * Sends real messages through Sender to an HTTP server on loopback, then looks at what arrived and
 * at the outcome reported. A test sets the reply with Answer, sends, and drains the recorded
 * requests with Taken; the handler has by then verified and decrypted each one. The fixture's
 * clock stands still at kNow, which makes token expiry and Retry-After dates exact. Its captured
 * log shows whether an endpoint's path leaks.
 */
#include "server/push/sender.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/log.h"
#include "server/push/base64url.h"
#include "server/push/encrypt.h"
#include "server/push/p256.h"
#include "server/push/push_test_util.h"
#include "support/http_server.h"
#include "support/loopback.h"

namespace zel::server::push {
namespace {

constexpr char kContact[] = "mailto:ops@example.com";
// Friday 15 January 2027, 08:00:00 GMT; the HTTP dates in the tables below are read against it.
const Time kNow = Time::FromUnix(1'800'000'000);

// A push service on loopback: it checks each message's VAPID token against
// the key the subscription was made for, reads the body as the browser
// would, and answers with the status and headers it is told.
class PushService {
 public:
  // The handler stores what verification and decryption gave instead of asserting, so each test
  // decides what matters to it. Both results begin as failures, so one left unset cannot pass for
  // a success.
  struct Received {
    httplib::Headers headers;
    std::string path;
    Result<testing::Vapid> vapid = Fail(Error::New("none"));
    Result<testing::Decrypted> message = Fail(Error::New("none"));
  };

  PushService() {
    browser_ = *generateP256();
    auth_ = Bytes(16);
    EXPECT_TRUE(crypto::RandomBytes(auth_));
    server_.server().Post(R"(/push/[A-Za-z0-9_-]+)", [this](const httplib::Request& req, httplib::Response& res) {
      Received r;
      r.headers = req.headers;
      r.path = req.path;
      r.vapid = testing::VerifyVapid(req.get_header_value("Authorization"));
      r.message = testing::Decrypt(AsBytes(req.body), browser_, auth_);
      // Taken after the decryption, and held for the state shared with the test's thread: the
      // recorded requests and the reply to give.
      std::lock_guard lock(mu_);
      received_.push_back(std::move(r));
      res.status = status_;
      for (const auto& [name, value] : answer_headers_) res.set_header(name, value);
    });
    // Started last: the handler reads browser_ and auth_ without the lock, which is sound only
    // while nothing writes them once requests can arrive.
    server_.Start();
  }

  void Answer(int status, httplib::Headers headers = {}) {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_headers_ = std::move(headers);
  }
  // Empties the list as it reads it, so each call reports just the requests since the one before.
  std::vector<Received> Taken() {
    std::lock_guard lock(mu_);
    return std::exchange(received_, {});
  }
  std::string Origin() const { return server_.URL(); }
  // Goes through ParseSubscription with encoded keys, as a browser's subscription would. The token
  // ends up in the endpoint's path, where a test can pick a word to search the log for.
  Subscription Subscribe(std::string_view token = "tok3n") const {
    auto s = ParseSubscription(server_.URL() + "/push/" + std::string(token), base64url(*publicPoint(browser_)),
                               base64url(auth_));
    EXPECT_TRUE(s) << s.error().Text();
    return *s;
  }

 private:
  zel::testing::LocalServer server_;
  P256Key browser_;
  Bytes auth_;
  std::mutex mu_;
  int status_ = 201;
  httplib::Headers answer_headers_;
  std::vector<Received> received_;
};

// Gives each test a new key, sender and service, and collects the log lines in log_ under a mutex
// of its own, so a line written on another thread cannot race with Log().
class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Sender::New(key_, {.subject = kContact, .timeout = std::chrono::seconds(5), .clock = [] { return kNow; }});
    ASSERT_TRUE(s) << s.error().Text();
    sender_.emplace(std::move(*s));
    // Every line, the delivered ones (debug) included.
    level_ = log::GetLevel();
    log::SetLevel(log::Level::kDebug);
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_ += line;
    });
  }
  void TearDown() override {
    // The sink captures this, so it has to go before the fixture is destroyed.
    log::SetSink(nullptr);
    log::SetLevel(level_);
  }
  std::string Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  VapidKey key_ = *VapidKey::Generate();
  // Optional because Sender::New can fail, and SetUp is where that can be asserted.
  std::optional<Sender> sender_;
  PushService service_;
  log::Level level_ = log::Level::kInfo;
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(SenderTest, DeliversAMessageTheServiceCanCheckAndRead) {
  auto o = sender_->Send(service_.Subscribe("s3cret"), {.payload = R"({"request":"abc123","text":"alice wants prod"})",
                                                        .ttl = std::chrono::seconds(600),
                                                        .urgency = Urgency::kHigh});
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->delivery, Delivery::kDelivered);
  EXPECT_EQ(o->status, 201);

  auto got = service_.Taken();
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  ASSERT_TRUE(r.message) << r.message.error().Text();
  EXPECT_EQ(r.message->plaintext, R"({"request":"abc123","text":"alice wants prod"})");
  ASSERT_TRUE(r.vapid) << r.vapid.error().Text();
  // The k sent must be the key the browser subscribed with. VerifyVapid alone would accept a token
  // signed by some other key, since it checks against the k in the header.
  EXPECT_EQ(r.vapid->key, key_.ApplicationServerKey());
  EXPECT_EQ(r.vapid->claims.Find("aud")->AsString(), service_.Origin());
  EXPECT_EQ(r.vapid->claims.Find("sub")->AsString(), kContact);
  EXPECT_EQ(r.vapid->claims.Find("exp")->AsDouble(), static_cast<double>(kNow.Unix() + 12 * 3600));
  auto header = [&](const char* name) {
    auto it = r.headers.find(name);
    // A missing header shows up as a readable mismatch instead of a dereferenced end iterator.
    return it == r.headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("TTL"), "600");
  EXPECT_EQ(header("Urgency"), "high");
  EXPECT_EQ(header("Content-Encoding"), "aes128gcm");
  EXPECT_EQ(header("Content-Type"), "application/octet-stream");

  // The endpoint is a capability: the log names the service, not the path.
  EXPECT_NE(Log().find(service_.Origin()), std::string::npos) << Log();
  EXPECT_EQ(Log().find("s3cret"), std::string::npos) << Log();
}

TEST_F(SenderTest, SortsEachAnswerIntoWhatComesNext) {
  struct Case {
    int status;
    httplib::Headers headers;
    Delivery want;
    std::optional<std::chrono::seconds> retry_after;
  };
  // 404 and 410 mean the subscription is gone; 429, 500 and 503 are worth another try, with the
  // wait taken from Retry-After as seconds or a date. The 403 carries Retry-After too, but a
  // refusal reports no wait.
  const Case cases[] = {
      {202, {}, Delivery::kDelivered, std::nullopt},
      {404, {}, Delivery::kGone, std::nullopt},
      {410, {}, Delivery::kGone, std::nullopt},
      {429, {{"Retry-After", "120"}}, Delivery::kRetryLater, std::chrono::seconds(120)},
      // kNow + 300 s as an HTTP date.
      {503, {{"Retry-After", "Fri, 15 Jan 2027 08:05:00 GMT"}}, Delivery::kRetryLater, std::chrono::seconds(300)},
      {500, {}, Delivery::kRetryLater, std::nullopt},
      {400, {}, Delivery::kRefused, std::nullopt},
      {403, {{"Retry-After", "5"}}, Delivery::kRefused, std::nullopt},
      {413, {}, Delivery::kRefused, std::nullopt},
      // Not followed: the message goes to the endpoint or nowhere.
      {307, {{"Location", "/push/elsewhere"}}, Delivery::kRefused, std::nullopt},
  };
  const Subscription to = service_.Subscribe();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Replaces status and headers together, so one case's Retry-After does not reach the next.
    service_.Answer(c.status, c.headers);
    auto o = sender_->Send(to, {.payload = "x"});
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(o->delivery, c.want);
    EXPECT_EQ(o->status, c.status);
    EXPECT_EQ(o->retry_after, c.retry_after);
    // Shows that Send does not retry by itself and does not follow the 307: /push/elsewhere
    // matches the service's route, so a repeated POST would be counted here as well.
    EXPECT_EQ(service_.Taken().size(), 1u);
  }
}

TEST_F(SenderTest, AnExchangeThatFailsIsTriedLater) {
  // A port that takes connections and never answers, and one that refuses them.
  auto silent = zel::testing::BindLoopback(0, true);
  auto closed = zel::testing::BindLoopback(0, false);
  ASSERT_TRUE(silent.fd.Valid() && closed.fd.Valid());
  // 300 milliseconds instead of the fixture's 5 seconds, so the silent port gives its answer soon.
  auto quick = Sender::New(key_, {.subject = kContact, .timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(quick);
  Subscription to = service_.Subscribe();
  for (auto [port, why] : {std::pair{silent.port, "timed out"}, std::pair{closed.port, "could not connect"}}) {
    SCOPED_TRACE(why);
    // Just the endpoint changes; the keys stay valid, so encryption succeeds and the failure comes
    // from the exchange.
    to.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/push/s3cret";
    auto o = quick->Send(to, {.payload = "x"});
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(o->delivery, Delivery::kRetryLater);
    // Zero stands for no HTTP answer at all. Send still returns an outcome here, not an error, so
    // the caller can queue the message again.
    EXPECT_EQ(o->status, 0);
    EXPECT_EQ(o->why, why);
  }
  EXPECT_EQ(Log().find("s3cret"), std::string::npos) << Log();
}

TEST_F(SenderTest, RefusesBeforeSending) {
  Subscription to = service_.Subscribe();
  auto big = sender_->Send(to, {.payload = std::string(kMaxPayload + 1, 'x')});
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrPayloadTooLarge));
  // The largest payload goes through, and the count of one below shows that the oversized one
  // never left.
  EXPECT_TRUE(sender_->Send(to, {.payload = std::string(kMaxPayload, 'x')}));
  EXPECT_EQ(service_.Taken().size(), 1u);

  EXPECT_FALSE(sender_->Send(to, {.payload = "x", .ttl = std::chrono::seconds(-1)}));
  // Fields altered after parsing: Send has to check the endpoint and key again, not rely on
  // ParseSubscription having done so.
  Subscription elsewhere = to;
  elsewhere.endpoint = "http://push.example.net/push/x";
  EXPECT_FALSE(sender_->Send(elsewhere, {.payload = "x"}));
  Subscription bad_key = to;
  bad_key.p256dh[64] ^= 1;
  EXPECT_FALSE(sender_->Send(bad_key, {.payload = "x"}));
  // The negative TTL and the damaged key were still addressed to this service, so an empty list
  // means they were stopped before a request went out.
  EXPECT_TRUE(service_.Taken().empty());

  EXPECT_FALSE(Sender::New(key_, {.subject = "ops@example.com"}));
}

TEST(ParseRetryAfter, ReadsSecondsAndDatesWithinADay) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> want;
  };
  // Waits are held between 0 and 86400 seconds: the number too long for 64 bits is capped like
  // 86401, and 07:00, an hour before kNow, becomes 0. Signs, fractions and trailing text give no
  // value at all.
  const Case cases[] = {
      {"0", 0},
      {" 30 ", 30},
      {"86400", 86400},
      {"86401", 86400},
      {"99999999999999999999999", 86400},
      {"Fri, 15 Jan 2027 08:05:00 GMT", 300},
      {"Fri, 15 Jan 2027 07:00:00 GMT", 0},  // already past
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Fri, 15 Jan 2027 08:05:00 GMT junk", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = parseRetryAfter(c.value, kNow);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both sides fall back to -1, which no expected wait uses, so one line covers present and
    // absent values.
    EXPECT_EQ(got.value_or(std::chrono::seconds(-1)).count(), c.want.value_or(-1));
  }
}

}  // namespace
}  // namespace zel::server::push
