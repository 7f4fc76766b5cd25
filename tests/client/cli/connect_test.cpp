/*
 * Checks target parsing, ssh option building, value formatting and the status command. The first
 * three are plain calls compared with expected results. The status tests share a fixture that runs
 * an HTTP server on its own thread and points the settings at it. A test registers an answer, lets
 * runStatusTo write to a temporary stream, then compares that stream and the returned error.
 */
#include "client/cli/connect.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

#include "base/http.h"
#include "client/cli/settings.h"
#include "client/gateway/identity.h"
#include "json/reader.h"
#include "support/capture.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/test_pki.h"

namespace zel::cli {
namespace {

using zel::testing::ReadStream;
using zel::testing::ScopedEnv;

TEST(ParseTargetTest, SplitsAtTheFirstAt) {
  // The capital letter matters: "db1" names no user, and the expected "bob" shows that the
  // fallback from USER is lowercased like a typed user. Hosts keep their case. With "@db1" the
  // user stays empty instead of falling back to USER.
  ScopedEnv user("USER", "Bob");
  struct Case {
    const char* target;
    const char* user;
    const char* host;
  } cases[] = {
      {"Alice@DB1", "alice", "DB1"},   {"db1", "bob", "db1"}, {"alice@", "alice", ""},
      {"a@b@c", "a", "b@c"},           {"@db1", "", "db1"},   {"ÉLODIE@Serveur", "élodie", "Serveur"},
      {"ΑΛΈΞΗΣ@db1", "αλέξησ", "db1"},  // simple mapping: no final-sigma rule
      {"ИВАН@db1", "иван", "db1"},
  };
  for (const auto& c : cases) {
    auto t = parseTarget(c.target);
    EXPECT_EQ(t.user, c.user) << c.target;
    EXPECT_EQ(t.host, c.host) << c.target;
  }
}

TEST(ParseTargetTest, UserFallsBackToRoot) {
  {
    ScopedEnv user("USER", nullptr);
    EXPECT_EQ(parseTarget("db1").user, "root");
  }
  {
    ScopedEnv user("USER", "");
    EXPECT_EQ(parseTarget("db1").user, "root");
  }
}

TEST(SshExtrasTest, ForwardingFlagsInSshsWordsAfterEachOther) {
  Settings s;
  s.localForwards = {"8080:localhost:80"};
  s.dynamicForwards = {"1080"};
  s.forwardAgent = s.forwardX11 = true;
  s.remoteCommand = {"uptime"};
  auto e = sshExtras(s);
  ASSERT_TRUE(e) << e.error().Text();
  // A flag and its value are separate elements, as in an argument vector, so no shell quoting is
  // involved.
  EXPECT_EQ(e->options, (std::vector<std::string>{"-L", "8080:localhost:80", "-D", "1080", "-A", "-X"}));
  EXPECT_EQ(e->command, std::vector<std::string>{"uptime"});
  EXPECT_TRUE(e->known_hosts.empty()) << "the session sets zel's own";
  // A forward starting with a dash would reach ssh looking like an option. One such value fails
  // the whole call, although the other settings are still the valid ones from above.
  s.remoteForwards = {"-oProxyCommand=x"};
  EXPECT_FALSE(sshExtras(s));
}

TEST(FormatValueTest, DefaultTextForms) {
  // Numbers keep their shortest exact digits and switch to an exponent of at least two digits from
  // 1e+06 upwards and below 0.0001: 123456.5 stays plain, 1234567 becomes 1.234567e+06. Object
  // members come out sorted by name, at nested levels too, whatever their order in the input.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("ok")", "ok"},
      {"1.2", "1.2"},
      {"42", "42"},
      {"-0.5", "-0.5"},
      {"0", "0"},
      {"100000", "100000"},
      {"123456.5", "123456.5"},
      {"1000000", "1e+06"},
      {"1234567", "1.234567e+06"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1e21", "1e+21"},
      {"1e-100", "1e-100"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"[]", "[]"},
      {R"(["a","b"])", "[a b]"},
      {R"([1,null,[true]])", "[1 <nil> [true]]"},
      {"{}", "map[]"},
      {R"({"z":1,"a":{"y":[1,2],"b":"x"}})", "map[a:map[b:x y:[1 2]] z:1]"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.json);
    ASSERT_TRUE(v.has_value()) << c.json;
    EXPECT_EQ(formatValue(*v), c.want) << c.json;
  }
}

// `status` against a local HTTP server.
class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Binding before the thread starts makes the port known here, and the wait below keeps a test
    // from sending a request before the server runs.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    settings_.gatewayURL = "http://127.0.0.1:" + std::to_string(port_);
    out_ = std::tmpfile();
    err_ = std::tmpfile();
  }
  // Stopping the server lets listen_after_bind return; without it join would block. The join must
  // come before the fixture is destroyed, because destroying a joinable std::thread terminates the
  // process.
  void TearDown() override {
    srv_.stop();
    thread_.join();
    std::fclose(out_);
    std::fclose(err_);
  }
  // The handler runs later on a server thread, so it captures copies of the arguments. Register
  // the answer before calling runStatusTo.
  void serve(int status, std::string body) {
    srv_.Get("/v1/health", [status, body](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  }

  httplib::Server srv_;
  int port_ = 0;
  Settings settings_;
  std::thread thread_;
  std::FILE* out_ = nullptr;
  std::FILE* err_ = nullptr;
};

TEST_F(StatusTest, PrintsEveryMember) {
  serve(200, R"({"status":"ok","version":"1.2","uptime":1000000,"db":null,"peers":["a","b"]})");
  ASSERT_TRUE(runStatusTo(settings_, out_).has_value());
  EXPECT_EQ(ReadStream(out_), "Gateway: " + settings_.gatewayURL +
                                  "\n  db: <nil>\n  peers: [a b]\n  status: ok\n  uptime: 1e+06\n  version: 1.2\n");
  EXPECT_EQ(ReadStream(err_), "");
}

TEST_F(StatusTest, NoMembersAndOtherStatusesStillSucceed) {
  // A 503 whose body is not JSON still counts as a Gateway that answered: the heading is printed
  // without members.
  serve(503, "<html>down</html>");
  ASSERT_TRUE(runStatusTo(settings_, out_).has_value());
  EXPECT_EQ(ReadStream(out_), "Gateway: " + settings_.gatewayURL + "\n");
}

TEST_F(StatusTest, UnreachableGateway) {
  // The middle of the error text comes from the failed connection and may differ between systems,
  // so just its start and end are compared.
  srv_.stop();
  auto r = runStatusTo(settings_, out_);
  ASSERT_FALSE(r.has_value());
  // Said once, by main, with the cause and what to do.
  EXPECT_TRUE(r.error().Text().starts_with("Gateway unreachable: GET \"" + settings_.gatewayURL + "/v1/health\": "))
      << r.error().Text();
  EXPECT_TRUE(
      r.error().Text().ends_with(" (nothing accepts connections at the Gateway's address; fix: check the "
                                 "address (--gateway or ZEL_GATEWAY) and that the Gateway runs)"))
      << r.error().Text();
  EXPECT_NE(r.error().As<http::TransportError>(), nullptr);
  EXPECT_EQ(ReadStream(err_), "");
  EXPECT_EQ(ReadStream(out_), "");
}

TEST_F(StatusTest, UntrustedCertificateNamesTheCauseAndTheFix) {
  zel::testing::TestPKI pki;
  zel::testing::LocalServer tls(pki.CertFile(), pki.KeyFile());
  tls.server().Get("/v1/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  tls.Start();
  Settings s = settings_;
  s.gatewayURL = tls.URL();
  // No CA of this machine signed the test's authority.
  zel::testing::ScopedEnv env;
  // A value inherited from the shell could change which authorities are trusted.
  env.Unset("SSL_CERT_FILE");
  env.Unset("SSL_CERT_DIR");
  auto r = runStatusTo(s, out_);
  ASSERT_FALSE(r);
  const auto* te = r.error().As<http::TransportError>();
  ASSERT_NE(te, nullptr);
  EXPECT_TRUE(te->untrusted_certificate);
  EXPECT_NE(r.error().Text().find("(the Gateway's TLS certificate is not trusted on this machine; fix: if it is "
                                  "issued by a private CA, add that CA to the system's CA store"),
            std::string::npos)
      << r.error().Text();
  EXPECT_NE(r.error().Text().find("or set SSL_CERT_FILE to a file holding it)"), std::string::npos);

  // Trusted through SSL_CERT_FILE, the same Gateway answers.
  env.Set("SSL_CERT_FILE", pki.CAFile());
  ASSERT_TRUE(runStatusTo(s, out_)) << "with the authority";
  // Both calls wrote to the same stream, so the exact match also shows that the refused attempt
  // printed nothing.
  EXPECT_EQ(ReadStream(out_), "Gateway: " + tls.URL() + "\n  status: ok\n");
}

TEST_F(StatusTest, TooOldClientShowsOnlyTheUpdateText) {
  // Unlike the 503 above, status 426 becomes an error, and the heading is not printed.
  serve(426, R"({"min_version":"9.0.0"})");
  auto r = runStatusTo(settings_, out_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(gateway::ErrUpdateRequired));
  EXPECT_EQ(ReadStream(err_), "");
  EXPECT_EQ(ReadStream(out_), "");
}

}  // namespace
}  // namespace zel::cli
