// An enrolment flood against a whole Gateway on loopback: one network hits
// its cap and is refused with 429 while another still enrolls, the pages
// stay small, and the Gateway's periodic work clears what ran out.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/strings.h"
#include "json/reader.h"
#include "protocol/records.h"
#include "server/cmd/state.h"
#include "server/gateway/gateway.h"
#include "support/fake_device_key.h"

namespace zel::server::gateway {
namespace {

struct Answer {
  int status = 0;
  std::string head, body;
};

// One HTTP exchange with 127.0.0.1:port from the loopback address `source`
// (all of 127.0.0.0/8 is this machine, so a test can come from another /24).
Answer Exchange(const std::string& source, int port, const std::string& request) {
  Answer out;
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  timeval limit{5, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ADD_FAILURE() << "connect from " << source << ": " << std::strerror(errno);
    return out;
  }
  EXPECT_EQ(::send(fd.Get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string all;
  char buf[65536];
  while (all.size() < (8u << 20)) {
    ssize_t n = ::recv(fd.Get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  const auto split = all.find("\r\n\r\n");
  out.head = all.substr(0, split);
  out.body = split == std::string::npos ? "" : all.substr(split + 4);
  if (all.starts_with("HTTP/1.1 ")) out.status = std::atoi(all.c_str() + 9);
  return out;
}

class EnrollFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = TempDir::Create("zel-flood-");
    ASSERT_TRUE(d) << d.error().Text();
    tmp_.emplace(std::move(*d));
    const std::string dir = tmp_->Path() + "/state";
    ASSERT_TRUE(cmd::InitState(dir, "ed25519"));
    auto st = cmd::OpenState(dir);
    ASSERT_TRUE(st) << st.error().Text();
    auto key = cmd::LoadSigningKey((*st)->paths);
    ASSERT_TRUE(key);
    cmd::State& s = **st;
    s.config.enrollment.rate_per_minute = 10000;
    s.config.enrollment.rate_burst = 10000;
    s.config.enrollment.max_pending = 200;
    s.config.enrollment.max_pending_per_network = 60;
    // The Gateway's clock is the test's.
    s.service = std::make_unique<approval::Service>(*s.store, *s.issuer, approval::SettingsFrom(s.config),
                                                    [this] { return now_; });
    ASSERT_TRUE(s.accounts->Add("alice", "alice's long password", {}, audit::Actor::Admin("root")));
    auto gw = Gateway::Open({std::move(s.config), s.paths.config, std::move(s.store), std::move(s.issuer),
                             std::move(s.service), std::move(s.accounts), std::move(*key)},
                            {});
    ASSERT_TRUE(gw) << gw.error().Text();
    state_ = std::move(*st);
    gw_ = std::move(*gw);
    ASSERT_TRUE(gw_->Listen(http::Options{}));
  }

  // A signed enrolment of a new device, as a current zel sends it.
  std::string EnrollBody(int n) {
    zel::testing::FakeDeviceKey k;
    protocol::EnrollRequest r;
    r.OSType = "linux";
    r.DeviceID = k.id();
    r.Name = "flood-" + std::to_string(n);
    r.Hostname = "h";
    r.PublicKey = Bytes(k.pair.public_key.begin(), k.pair.public_key.end());
    r.KeyType = "ed25519";
    r.KeySource = "software";
    EXPECT_TRUE(protocol::SignEnrollRequest(r, now_, [&](auto text) -> Result<Bytes> { return k.Sign(text); }));
    return protocol::EncodeEnrollRequest(r);
  }

  Answer Enroll(const std::string& source, int n) {
    const std::string body = EnrollBody(n);
    return Exchange(source, gw_->port(),
                    "POST /v1/devices/enroll HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ZEL-Client: zel-cli/0.5.0\r\n"
                    "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  zel::http::Response Get(const std::string& path, const std::string& cookie) {
    zel::http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(gw_->port()) + path;
    req.follow_redirects = false;
    if (!cookie.empty()) req.headers = {{"Cookie", cookie}};
    auto r = zel::http::Do(req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : zel::http::Response{};
  }

  // Signs alice in; the Cookie value a browser sends after.
  std::string LogIn() {
    auto form = Get("/ui/login", "");
    std::smatch m;
    if (!std::regex_search(form.body, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\""))) return {};
    const std::string token = m[1];
    zel::http::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(gw_->port()) + "/ui/login";
    req.follow_redirects = false;
    req.headers = {{"Cookie", "zel-login=" + token}, {"Content-Type", "application/x-www-form-urlencoded"}};
    req.body = "csrf=" + token + "&name=alice&password=alice%27s+long+password&code=";
    auto r = zel::http::Do(req);
    EXPECT_TRUE(r);
    for (const auto& [k, v] : r->headers) {
      if (EqualFoldASCII(k, "set-cookie") && v.starts_with("zel-session=")) return v.substr(0, v.find(';'));
    }
    ADD_FAILURE() << "no session: " << r->status << " " << r->body;
    return {};
  }

  std::optional<TempDir> tmp_;
  std::unique_ptr<cmd::State> state_;
  std::unique_ptr<Gateway> gw_;
  Time now_ = Time::Now().ToUTC();
};

TEST_F(EnrollFloodTest, OneNetworkHitsItsCapOthersEnrollPagesStaySmallAndTheRestIsCleared) {
  // A flood from 127.0.0.0/24, from two of its addresses.
  int accepted = 0, refused = 0;
  for (int i = 0; i < 90; ++i) {
    Answer a = Enroll(i % 2 == 0 ? "127.0.0.1" : "127.0.0.77", i);
    if (a.status == 200) {
      ++accepted;
    } else {
      ASSERT_EQ(a.status, 429) << a.head << a.body;
      ++refused;
      if (refused == 1) {
        auto v = json::Parse(a.body);
        ASSERT_TRUE(v) << a.body;
        EXPECT_NE(v->Find("error")->AsString().find("too many devices from network 127.0.0.0/24 are waiting"),
                  std::string::npos)
            << a.body;
      }
    }
  }
  EXPECT_EQ(accepted, 60);
  EXPECT_EQ(refused, 30);

  // Another network is not held back by the first one's flood.
  Answer other = Enroll("127.0.1.5", 1000);
  EXPECT_EQ(other.status, 200) << other.head << other.body;
  EXPECT_NE(other.body.find("\"verification_code\""), std::string::npos) << other.body;
  EXPECT_EQ(gw_->service().Devices()->size(), 61u);

  // The pages a signed-in approver polls show the newest only.
  const std::string cookie = LogIn();
  ASSERT_FALSE(cookie.empty());
  auto devices = Get("/ui/devices", cookie);
  EXPECT_EQ(devices.status, 200);
  EXPECT_NE(devices.body.find("The newest 50 of 61 devices waiting"), std::string::npos);
  EXPECT_LT(devices.body.size(), 64u * 1024) << devices.body.size();
  auto pending = Get("/ui/api/pending", cookie);
  EXPECT_EQ(pending.status, 200);
  EXPECT_LT(pending.body.size(), 200u) << pending.body;

  // Once the codes have run out and the time kept after is over, the
  // Gateway's periodic work deletes them, and the network enrolls again.
  now_ = now_.Add(std::chrono::seconds(600 + 3600 + 120));
  gw_->Tick(std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_TRUE(gw_->service().Devices()->empty());
  EXPECT_EQ(Enroll("127.0.0.1", 2000).status, 200);
}

}  // namespace
}  // namespace zel::server::gateway
