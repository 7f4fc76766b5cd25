// A device confirmed by its owner: the real zel prints the sign-in link, a
// browser session of a local account opens it on the real zel-gateway,
// sees the same code and confirms; with "approve" the client then connects
// to a real sshd, with "wait" an approver of devices still decides.

#include <fstream>
#include <future>
#include <regex>

#include "base/http.h"
#include "e2e/world.h"
#include "support/gateway_server.h"

namespace zel::e2e {
namespace {

class SigninEnroll : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto t = TempDir::Create("e2e-signin-");
    ASSERT_TRUE(t);
    dir_.emplace(std::move(*t));
    gw_ = std::make_unique<testing::GatewayServer>();
    ASSERT_TRUE(gw_->Error().empty()) << gw_->Error();
    // The setting goes in the [enrollment] section init wrote.
    const std::string config = gw_->StateDir() + "/config.toml";
    std::string text = ReadText(config);
    const auto at = text.find("[enrollment]\n");
    ASSERT_NE(at, std::string::npos);
    text.insert(at + 13, "sign_in = \"" + GetParam() + "\"\n");
    std::ofstream(config, std::ios::trunc) << text;
    ASSERT_TRUE(gw_->Start()) << gw_->Error();
    auto host = testing::SetUpHost(*gw_, "127.0.0.1", dir_->Path() + "/host", testing::Sshd::FreePort());
    ASSERT_TRUE(host) << host.error().Text();
    sshd_ = std::make_unique<testing::Sshd>(gw_->CAPublicKeyLine(), testing::SshdOptions{}, *host);
    ASSERT_TRUE(sshd_->ok()) << sshd_->error();
    // The engineer has a local account (a provider's sign-in lands the same
    // way); "ops" decides requests.
    for (const std::string& name : {testing::CurrentUser(), std::string("ops")}) {
      auto a = gw_->Admin({"approver", "add", name, "--password-stdin"}, kPassword + std::string("\n"));
      ASSERT_EQ(a.exit_code, 0) << a.err;
    }
    home_ = dir_->Path() + "/home";
    std::filesystem::create_directories(home_);
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "--- gateway log ---\n%s\n", gw_ ? gw_->Log().c_str() : "");
  }

  testing::RunResult Zel(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZEL_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const char* path = std::getenv("PATH");
    testing::RunOptions opts;
    opts.env = {{"HOME", home_},
                {"PATH", sshd_->ShimDir() + ":" + (path ? path : "/usr/bin:/bin")},
                {"ZEL_GATEWAY", gw_->URL()},
                {"USER", testing::CurrentUser()},
                {"ZEL_HOLD_WINDOW", std::nullopt},
                {"ZEL_LOG_SERVER", std::nullopt},
                {"ZEL_CLIENT_ID", std::nullopt}};
    opts.stdin_text = "echo remote-$((6*7))\nexit\n";
    opts.timeout = std::chrono::seconds(90);
    return testing::RunProgram(argv, opts);
  }

  // One browser: its cookies, sent back as they were set.
  http::Response Browse(const std::string& method, const std::string& url, const std::string& form = "") {
    http::Request req;
    req.method = method;
    req.url = url.starts_with("http") ? url : gw_->URL() + url;
    req.follow_redirects = false;
    req.require_loopback_peer = true;
    req.timeout = std::chrono::seconds(10);
    std::string cookies;
    for (const auto& [k, v] : jar_) cookies += (cookies.empty() ? "" : "; ") + k + "=" + v;
    if (!cookies.empty()) req.headers.push_back({"Cookie", cookies});
    if (!form.empty()) req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    req.body = form;
    auto r = http::Do(req);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (!r) return {};
    for (const http::Header& h : r->headers) {
      if (!EqualFold(h.name, "set-cookie")) continue;
      const std::string pair = h.value.substr(0, h.value.find(';'));
      jar_[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
    }
    return *r;
  }
  static bool EqualFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
  }
  static std::string FormToken(const std::string& html) {
    std::smatch m;
    if (!std::regex_search(html, m, std::regex("name=\"csrf\" value=\"([0-9a-f]{64})\""))) return {};
    return m[1];
  }
  static std::string Location(const http::Response& r) {
    const std::string* l = http::FindHeader(r.headers, "Location");
    return l ? *l : "";
  }

  static constexpr const char* kPassword = "a long password";
  std::unique_ptr<testing::GatewayServer> gw_;
  std::unique_ptr<testing::Sshd> sshd_;
  std::optional<TempDir> dir_;
  std::string home_;
  std::map<std::string, std::string> jar_;
};

TEST_P(SigninEnroll, TheOwnerConfirmsTheDeviceAtTheLinkZelPrinted) {
  auto enrolled = Zel({"enroll"});
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.out << enrolled.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      enrolled.out, m,
      std::regex("  Verification code: ([0-9]{4}-[0-9]{4})\n  → Read this code to the admin to approve from the "
                 "Nolvane\\.\n  → Or sign in and confirm it yourself: (http://127\\.0\\.0\\.1:[0-9]+/ui/enroll/"
                 "[A-Za-z0-9_-]{43})\n  Code expires: ")))
      << enrolled.out;
  const std::string code = m[1].str(), link = m[2].str();
  ASSERT_TRUE(link.starts_with(gw_->URL() + "/ui/enroll/")) << link;
  const std::string path = link.substr(gw_->URL().size());

  // Signed out: the link asks for a log-in that comes back to it.
  auto r = Browse("GET", link);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(Location(r), "/ui/login?next=" + path);
  r = Browse("GET", "/ui/login");
  r = Browse("POST", "/ui/login",
             "csrf=" + FormToken(r.body) + "&name=" + testing::CurrentUser() + "&password=a+long+password&code=");
  ASSERT_EQ(r.status, 303) << r.body;

  r = Browse("GET", link);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find(code), std::string::npos);
  EXPECT_NE(r.body.find("SHA256:"), std::string::npos);
  r = Browse("POST", link, "csrf=" + FormToken(r.body));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Browse("GET", link).status, 404);
  // On record as the person signed in: a local account, by password.
  const std::string audit = gw_->Admin({"audit", "--json"}).out;
  EXPECT_TRUE(std::regex_search(audit, std::regex("\"action\":\"device\\.confirmed\"[^\\n]*\"factor\":\"password\"")))
      << audit;
  EXPECT_TRUE(std::regex_search(audit, std::regex("\"action\":\"device\\.confirmed\"[^\\n]*\"provider\":\"\"")))
      << audit;
  // The link's token is in no log.
  EXPECT_EQ(gw_->Log().find(path.substr(11)), std::string::npos);

  if (GetParam() == "wait") {
    // Still waiting: the client is refused until an approver of devices
    // decides, for its owner and nobody else.
    auto early = Zel({"connect", testing::CurrentUser() + "@127.0.0.1"});
    EXPECT_EQ(early.exit_code, 1) << early.out << early.err;
    EXPECT_NE(early.err.find("not approved"), std::string::npos) << early.err;
    EXPECT_EQ(gw_->Admin({"requests", "--pending"}).out.find("req_"), std::string::npos);
    auto approve = gw_->Admin({"device", "approve", code, "--owner", "ops"}, "", {{"SUDO_USER", "it"}});
    EXPECT_NE(approve.exit_code, 0) << approve.out;
    approve = gw_->Admin({"device", "approve", code, "--owner", testing::CurrentUser()}, "", {{"SUDO_USER", "it"}});
    ASSERT_EQ(approve.exit_code, 0) << approve.err;
  }
  // Approved for its owner: the real client connects once ops approves.
  auto session = std::async(std::launch::async, [this] {
    return Zel({"connect", testing::CurrentUser() + "@127.0.0.1"});
  });
  std::string id;
  WaitFor([&] {
    auto p = gw_->Admin({"requests", "--pending"});
    std::smatch req;
    if (std::regex_search(p.out, req, std::regex("^(req_[0-9a-f]{32})\n"))) id = req[1].str();
    return !id.empty();
  });
  ASSERT_FALSE(id.empty());
  auto decided = gw_->Admin({"request", "approve", id}, "", {{"SUDO_USER", "ops"}});
  ASSERT_EQ(decided.exit_code, 0) << decided.err;
  auto s = session.get();
  EXPECT_EQ(s.exit_code, 0) << s.out << s.err;
  EXPECT_NE(s.out.find("\nremote-42\n"), std::string::npos) << s.out;
}

INSTANTIATE_TEST_SUITE_P(SignIn, SigninEnroll, ::testing::Values("approve", "wait"),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace zel::e2e
