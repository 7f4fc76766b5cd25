// Webhook deliveries to a real HTTP receiver on loopback.

#include "server/notify/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "base/crypto.h"
#include "json/reader.h"
#include "support/http_server.h"

namespace zel::server::notify {
namespace {

using namespace std::chrono_literals;

// A receiver that keeps what it is sent and answers with the statuses it is
// given in turn (200 once they run out), or holds every answer while held.
class Hook {
 public:
  struct Got {
    std::string body, signature, event, content_type;
  };
  // The route is set before Start, so no post can come in ahead of it. The handler runs on the
  // server's threads and shares its state with the test through mu_.
  explicit Hook(std::vector<int> statuses = {}) : statuses_(std::move(statuses)) {
    server_.server().Post("/hooks/T0KEN", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      // Counted before the wait below, so WaitArrived sees a post that is still held, while
      // WaitFor sees it only after the hold ends.
      ++arrived_;
      cv_.notify_all();
      // The wait gives up mu_ while it blocks; otherwise Release could never take the lock to end
      // the hold.
      cv_.wait(lock, [&] { return !held_; });
      got_.push_back({req.body, req.get_header_value("X-Zel-Signature"), req.get_header_value("X-Zel-Event"),
                      req.get_header_value("Content-Type")});
      // With {500, 503}, the first two posts get those and the third gets 200. The statuses are
      // shared by all posts in order of arrival, not kept per notice.
      res.status = next_ < statuses_.size() ? statuses_[next_++] : 200;
      cv_.notify_all();
    });
    server_.Start();
  }
  // A handler still waiting on held_ would keep the server from finishing, so the hold ends before
  // the members are destroyed.
  ~Hook() { Release(); }
  std::string URL() const { return server_.URL() + "/hooks/T0KEN"; }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits (bounded) until `n` posts reached the receiver, held or not.
  void WaitArrived(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return arrived_ >= n; });
  }
  // Waits (bounded) until `n` posts arrived; what arrived.
  std::vector<Got> WaitFor(std::size_t n) {
    // On a timeout the copy simply holds fewer posts than asked for, so callers have to check its
    // size.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return got_.size() >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
  std::vector<int> statuses_;
  std::size_t next_ = 0;
  std::size_t arrived_ = 0;
  bool held_ = false;
  // Declared last and so destroyed first: its handler uses the mutex, the condition and the lists
  // above, which must outlive it.
  testing::LocalServer server_;
};

// The base notice for these tests: a pending request for alice@db1. Reason and device name carry
// markup characters so that missing escaping shows, and the device code is there to prove that it
// is not sent.
approval::Notice Created() {
  approval::Notice n;
  n.event = approval::kNoticeRequestCreated;
  n.request.id = "req_1";
  n.request.status = store::RequestStatus::kPending;
  n.request.target_user = "alice";
  n.request.target_host = "db1";
  n.request.rule = "production";
  n.request.reason = "ticket <7> & co";
  n.request.approvals_needed = 2;
  n.device.id = std::string(64, 'a');
  n.device.name = "<!channel> laptop";
  n.device.code = "1234-5678";
  return n;
}

// Collects what the notifier gives up on. The lock is needed because the sink can be called from a
// delivery thread while the test reads. The sink holds a pointer to this object, so it must be
// declared before the Notifier that uses it.
struct Failures {
  std::mutex mu;
  std::vector<Failure> list;
  Notifier::FailureSink Sink() {
    return [this](const Failure& f) {
      std::lock_guard lock(mu);
      list.push_back(f);
    };
  }
  std::vector<Failure> Get() {
    std::lock_guard lock(mu);
    return list;
  }
};

// Short pauses let the retries end well inside the 10s that the receiver waits for posts.
Options Quick() {
  Options o;
  o.first_pause = 20ms;
  o.max_pause = 40ms;
  return o;
}

TEST(Notify, BodiesAreSignedOverTheTimeAndTheBody) {
  Hook rx;
  Failures failed;
  const Time now = Time::FromUnix(1'800'000'000);
  // Both entries point to the same receiver, so a post made for the second one would show up in
  // the same list. The second takes escalations only, hence one post in all.
  Notifier n({{rx.URL(), "s3cret", {}, 3, 2s}, {rx.URL(), "other", {"request.escalated"}, 3, 2s}}, Quick(),
             failed.Sink(), [&] { return now; });
  n.Notify(Created());
  auto got = rx.WaitFor(1);
  n.Stop(2s);
  ASSERT_EQ(got.size(), 1u);  // the second receiver does not take the event
  EXPECT_EQ(got[0].event, "request.created");
  EXPECT_EQ(got[0].content_type, "application/json");
  const std::string& sig = got[0].signature;
  ASSERT_TRUE(sig.starts_with("t=1800000000,v1=")) << sig;
  // A receiver has to rebuild this text from the header's time and the raw body, so the MAC covers
  // the time too and an old body cannot be passed off with a new time.
  const std::string signed_text = "1800000000." + got[0].body;
  auto mac = crypto::HmacSha256(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("s3cret"), 6),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(signed_text.data()), signed_text.size()));
  // The prefix "t=1800000000,v1=" is 2 + 10 + 1 + 3 = 16 characters long; the rest must be the MAC
  // in hex.
  EXPECT_EQ(sig.substr(16), HexEncode(mac));

  auto body = json::Parse(got[0].body);
  ASSERT_TRUE(body) << got[0].body;
  const std::string text = body->Find("text")->AsString();
  EXPECT_EQ(text,
            "zel: &lt;!channel&gt; laptop asks for alice@db1 (req_1); 2 approvals needed (rule production). "
            "Reason: ticket &lt;7&gt; &amp; co");
  EXPECT_EQ(body->Find("event")->AsString(), "request.created");
  EXPECT_EQ(body->Find("request")->Find("reason")->AsString(), "ticket <7> & co");
  // The verification code never leaves the Gateway.
  EXPECT_EQ(got[0].body.find("1234-5678"), std::string::npos);
  EXPECT_TRUE(failed.Get().empty());
}

// Texts from devices and requesters reach a channel many read: nobody is
// pinged, nothing becomes a link, and the request is named by a prefix of
// its ID only. The structured members keep every text as it is.
TEST(Notify, OutsideTextsAreInertInTheChatLineAndRawInTheMembers) {
  // A zero-width space: it breaks a mention after the @ and a link between ] and ( or before the
  // //, yet the line reads the same to a person.
  const std::string zw = "\u200B";
  struct Case {
    const char* in;
    std::string want;
  };
  const Case cases[] = {
      {"@channel @here @everyone @bob", "@" + zw + "channel @" + zw + "here @" + zw + "everyone @" + zw + "bob"},
      {"(@here) x,@all", "(@" + zw + "here) x,@" + zw + "all"},
      // Not mentions: an address, a lone sign.
      {"bob@example.com @ 5", "bob@example.com @ 5"},
      {"[click](https://evil.example/x)", "[click]" + zw + "(https:" + zw + "//evil.example/x)"},
      {"![i](x) see http://a.example", "![i]" + zw + "(x) see http:" + zw + "//a.example"},
      {"ticket 42: done", "ticket 42: done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    approval::Notice n = Created();
    n.request.id = "req_0123456789abcdef0123456789abcdef";
    n.request.reason = c.in;
    n.device.name = c.in;
    auto body = json::Parse(Body(n, Time::FromUnix(1'800'000'000)));
    ASSERT_TRUE(body);
    // The long ID is cut to "req_" and its first 8 digits. The same outside text is used as device
    // name and as reason, so both places in the line are checked.
    EXPECT_EQ(body->Find("text")->AsString(), "zel: " + c.want + " asks for alice@db1 (req_01234567); 2 approvals " +
                                                  "needed (rule production). Reason: " + c.want);
    EXPECT_EQ(body->Find("request")->Find("reason")->AsString(), c.in);
    EXPECT_EQ(body->Find("device")->Find("name")->AsString(), c.in);
    EXPECT_EQ(body->Find("request")->Find("id")->AsString(), n.request.id);
  }
}

// Every kind of notice names the device: none of them may ping the channel
// through its name, or make a link of it.
TEST(Notify, EveryNoticeKeepsTheDeviceNameInert) {
  struct Kind {
    std::string_view event;
    store::RequestStatus status;
  };
  const Kind kinds[] = {{approval::kNoticeDevicePending, store::RequestStatus::kPending},
                        {approval::kNoticeRequestCreated, store::RequestStatus::kPending},
                        {approval::kNoticeRequestEscalated, store::RequestStatus::kPending},
                        {approval::kNoticeRequestDecided, store::RequestStatus::kApproved},
                        {approval::kNoticeRequestDecided, store::RequestStatus::kDenied},
                        {approval::kNoticeRequestDecided, store::RequestStatus::kWithdrawn},
                        {approval::kNoticeRequestDecided, store::RequestStatus::kExpired}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(std::string(k.event) + " " + std::string(store::StatusWord(k.status)));
    approval::Notice n = Created();
    n.event = k.event;
    n.request.status = k.status;
    n.request.decided_by = "bob";
    // A device notice is about no request, so the line has to be built from the device alone.
    if (k.event == approval::kNoticeDevicePending) n.request = {};
    n.device.name = "@here [x](https://evil.example)";
    auto body = json::Parse(Body(n, Time::FromUnix(1'800'000'000)));
    ASSERT_TRUE(body);
    const std::string text = body->Find("text")->AsString();
    // Only the unbroken forms are looked for: the name may still appear with its separators put
    // in.
    EXPECT_EQ(text.find("@here"), std::string::npos) << text;
    EXPECT_EQ(text.find("]("), std::string::npos) << text;
    EXPECT_EQ(text.find("https://"), std::string::npos) << text;
  }
}

// Behind a proxy the chat line links to the pages, at their public address:
// the request list, never a URL with the request's full ID in it, and the
// devices page for a device.
TEST(Notify, ChatLinesLinkToThePagesAtTheirPublicAddress) {
  const std::string id = "req_0123456789abcdef0123456789abcdef";
  approval::Notice request = Created();
  request.request.id = id;
  approval::Notice device = Created();
  device.event = approval::kNoticeDevicePending;
  device.request = {};
  const Time at = Time::FromUnix(1'800'000'000);
  for (const approval::Notice& n : {request, device}) {
    SCOPED_TRACE(std::string(n.event));
    auto plain = json::Parse(Body(n, at));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->Find("text")->AsString().find("https://"), std::string::npos);
  }
  auto linked = json::Parse(Body(request, at, "https://zel.example.test/gw"));
  ASSERT_TRUE(linked);
  // The address keeps its /gw path and the link ends in the short prefix; the check below makes
  // sure that the full ID is nowhere in the line.
  EXPECT_TRUE(linked->Find("text")->AsString().ends_with(" https://zel.example.test/gw/ui/requests/req_01234567"))
      << linked->Find("text")->AsString();
  EXPECT_EQ(linked->Find("text")->AsString().find(id), std::string::npos);

  // The notifier passes its address on.
  Hook rx;
  Failures failed;
  Options o = Quick();
  o.pages = "https://zel.example.test";
  Notifier notifier({{rx.URL(), "k", {}, 3, 2s}}, o, failed.Sink());
  notifier.Notify(device);
  auto got = rx.WaitFor(1);
  notifier.Stop(2s);
  ASSERT_EQ(got.size(), 1u);
  auto body = json::Parse(got[0].body);
  ASSERT_TRUE(body);
  EXPECT_TRUE(body->Find("text")->AsString().ends_with(" https://zel.example.test/ui/devices"))
      << body->Find("text")->AsString();
}

TEST(Notify, FailuresAreTriedAgainThenGivenUpWithoutTheAddressesPath) {
  // The third post to flaky gets 200, just within its 3 attempts, so it is no failure. The
  // receiver dead uses up its attempts on three 500s and its fourth status is left over.
  Hook flaky({500, 503});
  Hook dead({500, 500, 500, 500});
  Failures failed;
  Notifier n({{flaky.URL(), "k", {}, 3, 2s}, {dead.URL(), "k", {}, 3, 2s}}, Quick(), failed.Sink());
  n.Notify(Created());
  EXPECT_EQ(flaky.WaitFor(3).size(), 3u);
  EXPECT_EQ(dead.WaitFor(3).size(), 3u);
  // The receiver records a post before its answer goes out, so the notifier may not have seen the
  // last 500 yet. Stopping first lets that failure be booked before the list is read.
  n.Stop(2s);
  auto f = failed.Get();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].attempts, 3);
  EXPECT_EQ(f[0].why, "answered 500");
  EXPECT_EQ(f[0].subject, "req_1");
  // The path of a webhook address often is its credential, so failures name only scheme, host and
  // port.
  EXPECT_EQ(f[0].receiver, dead.URL().substr(0, dead.URL().find("/hooks")));
  EXPECT_EQ(f[0].receiver.find("T0KEN"), std::string::npos);
  EXPECT_EQ(n.Failures(), 1u);
}

TEST(Notify, AWithdrawnRequestIsNoLongerAskedAbout) {
  Hook rx;
  rx.Hold();
  Failures failed;
  Notifier n({{rx.URL(), "k", {}, 3, 2s}}, Quick(), failed.Sink());
  n.Notify(Created());
  rx.WaitArrived(1);  // on its way: it cannot be called back
  approval::Notice other = Created();
  other.request.id = "req_2";
  n.Notify(other);
  // Waits behind the held post when the withdrawal comes, so it is dropped: four notices go in and
  // three posts come out. The request req_2 is another one and keeps its place.
  approval::Notice escalated = Created();
  escalated.event = approval::kNoticeRequestEscalated;
  n.Notify(escalated);
  approval::Notice withdrawn = Created();
  withdrawn.event = approval::kNoticeRequestDecided;
  withdrawn.request.status = store::RequestStatus::kWithdrawn;
  n.Notify(withdrawn);
  rx.Release();
  auto got = rx.WaitFor(3);
  n.Stop(2s);
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> seen;
  for (const auto& g : got) {
    auto body = json::Parse(g.body);
    ASSERT_TRUE(body);
    seen.push_back(g.event + " " + body->Find("request")->Find("id")->AsString() + " " +
                   body->Find("request")->Find("status")->AsString());
  }
  // The order counts as well: the withdrawal must not overtake the request it takes back.
  EXPECT_EQ(seen, (std::vector<std::string>{"request.created req_1 pending", "request.created req_2 pending",
                                            "request.decided req_1 withdrawn"}));
  auto last = json::Parse(got[2].body);
  EXPECT_EQ(last->Find("text")->AsString(),
            "zel: alice@db1 (req_1) withdrawn by &lt;!channel&gt; laptop; nothing to decide");
  // A delivery dropped because of a withdrawal is not reported as failed.
  EXPECT_TRUE(failed.Get().empty());
}

TEST(Notify, AHangingReceiverDelaysNobody) {
  Hook rx;
  rx.Hold();
  Failures failed;
  Options o = Quick();
  o.queue_limit = 5;
  // One attempt of 500ms: a Notify that waited for even a single delivery would break the 200ms
  // bound below.
  Notifier n({{rx.URL(), "k", {}, 1, 500ms}}, o, failed.Sink());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) n.Notify(Created());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  // Beyond the queue's bound, deliveries are given up at once, and said so.
  auto f = failed.Get();
  // Of 20 notices, at most one is being sent and 5 are waiting, so at least 20 - 6 = 14 are given
  // up. It is 15 if the first had not left the queue yet, hence the lower bound.
  ASSERT_GE(f.size(), 14u);
  EXPECT_EQ(f.back().why, "too many deliveries waiting");
  // With no time granted, what is still in flight or waiting is given up too, which brings the
  // count to all 20.
  n.Stop(0ms);
  rx.Release();
  EXPECT_EQ(n.Failures(), 20u);
}

TEST(Notify, ReceiversAreShownWithoutPathOrCredentials) {
  EXPECT_EQ(Receiver("https://hooks.example.com/services/T0/B0/XYZ"), "https://hooks.example.com");
  // User, password, path and query go, but the port stays, as it tells receivers on one host
  // apart.
  EXPECT_EQ(Receiver("http://user:pw@127.0.0.1:8080/x?token=1"), "http://127.0.0.1:8080");
}

}  // namespace
}  // namespace zel::server::notify
