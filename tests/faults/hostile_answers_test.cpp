// The built zel against a Gateway and a release server that answer what
// they like: bodies that never end, and texts full of terminal escape
// sequences. zel keeps at most 1 MiB of any answer and stays small, and
// no text of theirs reaches the terminal as control characters.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/fs.h"
#include "support/http_server.h"
#include "support/loopback.h"
#include "support/process.h"

namespace zel::faults {
namespace {

using namespace std::chrono_literals;
using testing::RunOptions;
using testing::RunResult;

// Peak memory any command may reach against an endless answer. A sanitized
// build carries shadow memory and a quarantine of freed blocks, so its bound
// is wider; reading an endless answer whole would still pass it within
// seconds (it reached 2 GiB in the 30-second limit).
#ifdef ZEL_SANITIZED
constexpr long kMaxRssKiB = 256 * 1024;
#else
constexpr long kMaxRssKiB = 32 * 1024;
#endif

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// A JSON text that never ends: an object whose one array goes on forever.
void Endless(const httplib::Request&, httplib::Response& res) {
  res.set_chunked_content_provider("application/json", [](std::size_t offset, httplib::DataSink& sink) {
    if (offset == 0 && !sink.write("{\"a\":[", 6)) return false;
    static const std::string piece = [] {
      std::string p;
      for (int i = 0; i < 32768; ++i) p += "1,";
      return p;
    }();
    return sink.write(piece.data(), piece.size());
  });
}

// The same, under a failure status: read as an error text.
void EndlessRefusal(const httplib::Request& req, httplib::Response& res) {
  res.status = 500;
  Endless(req, res);
}

Handler Json(int status, std::string body) {
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}

// A server whose answers the test sets per path; unknown paths get 404.
class ScriptedServer {
 public:
  ScriptedServer() {
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        std::lock_guard lock(mu_);
        ++hits_[req.path];
        for (const auto& [prefix, handler] : routes_) {
          if (req.path.starts_with(prefix)) h = handler;
        }
      }
      if (h) {
        h(req, res);
      } else {
        res.status = 404;
      }
    };
    server_.server().Get(R"(/.*)", route);
    server_.server().Post(R"(/.*)", route);
    server_.Start();
  }
  void Set(const std::string& prefix, Handler h) {
    std::lock_guard lock(mu_);
    routes_[prefix] = std::move(h);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    routes_.clear();
    hits_.clear();
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  std::string URL() const { return server_.URL(); }

 private:
  testing::LocalServer server_;
  std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::map<std::string, int> hits_;
};

class HostileAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("zel-hostile-answers-");
    ASSERT_TRUE(dir) << dir.error().Text();
    dir_.emplace(std::move(*dir));
    home_ = dir_->Path() + "/home";
    ASSERT_TRUE(MakeDirs(home_, 0700));
  }

  // zel with the test's home against `server`; the index is served there too.
  RunResult Zel(const std::vector<std::string>& args, std::chrono::milliseconds limit = 30s) {
    RunOptions o;
    o.timeout = limit;
    o.env = {{"HOME", home_},
             {"TMPDIR", dir_->Path()},
             {"ZEL_GATEWAY", server_.URL()},
             {"ZEL_LATEST_URL", server_.URL() + "/latest.json"},
             {"USER", "alice"},
             {"ZEL_HOLD_WINDOW", std::nullopt},
             {"ZEL_CLIENT_ID", std::nullopt},
             {"http_proxy", std::nullopt},
             {"all_proxy", std::nullopt},
             {"ALL_PROXY", std::nullopt}};
    std::vector<std::string> argv = {testing::ZelBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunProgram(argv, o);
  }

  // A device key, enrolled with a Gateway that approves at once.
  void Enroll() {
    server_.Set("/v1/devices/enroll", Json(200, R"({"approved":true})"));
    RunResult r = Zel({"enroll"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    server_.Clear();
  }

  // A loopback port where nothing listens: the reachability probe fails at once.
  std::string ClosedPort() { return std::to_string(closed_.port); }

  ScriptedServer server_;
  std::optional<TempDir> dir_;
  std::string home_;
  testing::LoopbackSocket closed_ = testing::BindLoopback(0, false);
};

std::string Describe(const RunResult& r) {
  return "exit " + std::to_string(r.exit_code) + (r.timed_out ? " (killed at the time limit)" : "") + ", peak " +
         std::to_string(r.max_rss_kib) + " KiB\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

TEST_F(HostileAnswers, EndlessAnswersAreCutAtOneMebibyte) {
  Enroll();
  struct Case {
    const char* name;
    std::map<std::string, Handler> routes;
    std::vector<std::string> args;
    std::string want;  // in standard output or error
    std::chrono::milliseconds limit = 30s;
  };
  const std::string cut = "answer larger than 1 MiB (1048576 bytes)";
  const Case cases[] = {
      {"health", {{"/v1/health", Endless}}, {"status"}, "Gateway: " + server_.URL() + "\n"},
      {"enrollment", {{"/v1/devices/enroll", Endless}}, {"enroll", "--force"}, "Device enrolled successfully!"},
      // An error text is a line or two: an endless one is not built as JSON.
      {"identity refused",
       {{"/v1/gateway/identity", EndlessRefusal}},
       {"connect", "-p", ClosedPort(), "alice@127.0.0.1"},
       "could not fetch gateway identity (identity endpoint: status 500)"},
      {"identity, server list and request",
       {{"/v1/gateway/identity", Endless}, {"/v1/servers", Endless}, {"/v1/cert/request", Endless}},
       {"connect", "alice@127.0.0.1"},
       "read response: " + cut},
      // Polling goes on after errors; the run is ended after a few polls.
      {"poll",
       {{"/v1/cert/request", Json(202, R"({"request_id":"r1","status":"pending"})")}, {"/v1/cert/poll/", Endless}},
       {"connect", "-p", ClosedPort(), "alice@127.0.0.1"},
       "  Poll error: read response: " + cut,
       6s},
      {"release index", {{"/latest.json", Endless}}, {"version", "--check"}, "could not check for updates: "},
      {"release index for update", {{"/latest.json", Endless}}, {"update"}, "could not check for updates: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Clear();
    for (const auto& [path, h] : c.routes) server_.Set(path, h);
    RunResult r = Zel(c.args, c.limit);
    EXPECT_NE((r.out + r.err).find(c.want), std::string::npos) << Describe(r);
    EXPECT_LT(r.max_rss_kib, kMaxRssKiB) << Describe(r);
    for (const auto& [path, h] : c.routes) {
      EXPECT_GE(server_.Hits(path == "/v1/cert/poll/" ? "/v1/cert/poll/r1" : path), 1) << path;
    }
    std::printf("[ figures  ] %s: peak %ld KiB\n", c.name, r.max_rss_kib);
  }
}

// No byte of these may reach the terminal from a peer: ESC, BEL, CSI (C1,
// raw and as UTF-8), DEL.
void ExpectNoControls(const RunResult& r) {
  const std::string all = r.out + r.err;
  for (std::string_view bad : {"\x1b", "\x07", "\x9b", "\xc2\x9b", "\x7f"}) {
    EXPECT_EQ(all.find(bad), std::string::npos) << Describe(r);
  }
}

TEST_F(HostileAnswers, PeerTextsCannotDriveTheTerminal) {
  // Health names and values.
  server_.Set("/v1/health", Json(200, R"({"status":"ok\u001b[2J\u001b[H","\u001b]0;title\u0007":"\u009b31mred"})"));
  RunResult status = Zel({"status"});
  EXPECT_EQ(status.exit_code, 0) << Describe(status);
  EXPECT_NE(status.out.find("  status: ok\\x1b[2J\\x1b[H\n"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("  \\x1b]0;title\\a: \\u009b31mred\n"), std::string::npos) << status.out;
  ExpectNoControls(status);

  // The verification code, and the reason of a refused enrollment.
  server_.Set("/v1/devices/enroll",
              Json(200, R"({"approved":false,"verification_code":"\u001b[2J\u001b[HAPPROVED\nVerification code: 1"})"));
  RunResult enroll = Zel({"enroll"});
  EXPECT_EQ(enroll.exit_code, 0) << Describe(enroll);
  EXPECT_NE(enroll.out.find("  Verification code: \\x1b[2J\\x1b[HAPPROVED\\nVerification code: 1\n"), std::string::npos)
      << enroll.out;
  ExpectNoControls(enroll);
  server_.Set("/v1/devices/enroll", Json(403, R"({"error":"revoked\u001b]52;c;cm0gLXJmIH4=\u0007"})"));
  RunResult refused = Zel({"enroll", "--force"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("enroll failed: revoked\\x1b]52;c;cm0gLXJmIH4=\\a\n"), std::string::npos) << refused.err;
  ExpectNoControls(refused);

  // connect: the identity failure, the request ID, an unknown status word, a
  // poll answer about another request and the reason of a denial.
  server_.Clear();
  Enroll();
  std::atomic<int> polls = 0;
  server_.Set("/v1/gateway/identity", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("down\x1b[31m for now", "text/plain");
  });
  server_.Set("/v1/cert/request", Json(202, R"({"request_id":"r1","status":"pending"})"));
  server_.Set("/v1/cert/poll/", [&polls](const httplib::Request&, httplib::Response& res) {
    switch (++polls) {
      case 1:
        res.set_content(R"({"request_id":"r1","status":"waiting\u001b[5m"})", "application/json");
        break;
      case 2:
        res.set_content(R"({"request_id":"r0\u001b[1A\u001b[K","status":"approved"})", "application/json");
        break;
      default:
        res.set_content(R"({"request_id":"r1","status":"denied","message":"no\u001b]0;pwned\u0007"})",
                        "application/json");
    }
  });
  RunResult connect = Zel({"connect", "-p", ClosedPort(), "alice@127.0.0.1"});
  EXPECT_EQ(connect.exit_code, 1) << Describe(connect);
  for (const char* want : {
           "could not fetch gateway identity (identity endpoint: status 503: down\\x1b[31m for now)",
           "  Status: waiting\\x1b[5m\n",
           "  Poll error: poll: answer is about request r0\\x1b[1A\\x1b[K, not r1 (retrying...)\n",
       }) {
    EXPECT_NE(connect.out.find(want), std::string::npos) << want << "\n" << Describe(connect);
  }
  EXPECT_EQ(connect.err, "Permission denied: no\\x1b]0;pwned\\a\n");
  ExpectNoControls(connect);

  // A request ID that is not fit for an address: shown and used safely.
  server_.Set("/v1/cert/request", Json(202, R"({"request_id":"r\u001b[2J2","status":"pending"})"));
  RunResult odd = Zel({"connect", "-p", ClosedPort(), "alice@127.0.0.1"}, 4s);
  EXPECT_NE(odd.out.find("Request ID: r\\x1b[2J2\n"), std::string::npos) << Describe(odd);
  EXPECT_NE(odd.out.find("  Poll error: "), std::string::npos) << Describe(odd);
  ExpectNoControls(odd);
}

}  // namespace
}  // namespace zel::faults
