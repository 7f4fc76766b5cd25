/*
 * Checks the doctor command: the clock comparison as a plain function, and the whole report as
 * printed text plus a pass or fail result. The fixture gives a run a temporary home, where the
 * device key and the pinned Gateway keys live, and captures what runDoctor prints. The Gateway is
 * a development one, a small local server with fixed answers, or an address that refuses
 * connections. Errors make the command fail, while warnings leave it passing.
 */
#include "client/cli/doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/device/key_store.h"
#include "client/gateway/pins.h"
#include "support/capture.h"
#include "support/devgw.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/test_pki.h"

namespace zel::cli {
namespace {

using Level = Check::Level;

TEST(ClockCheckTest, AgreesWarnsAndFailsBySkew) {
  // The direction is that of the local clock: a Gateway at 14:00:31 against 14:00:00 here means 31
  // seconds behind, and one at 13:55:00 means 300 seconds ahead. One second still agrees. A
  // missing or unreadable date is a warning, since nothing was shown to be wrong.
  const Time now = Time::FromUnix(1765807200);  // Mon, 15 Dec 2025 14:00:00 GMT
  struct Case {
    const char* date;
    Level level;
    const char* text;
  } cases[] = {
      {"Mon, 15 Dec 2025 14:00:01 GMT", Level::kOk, "the clock agrees with the Gateway's"},
      {"Mon, 15 Dec 2025 14:00:31 GMT", Level::kWarning, "the clock is 31 seconds behind the Gateway's"},
      {"Mon, 15 Dec 2025 13:55:00 GMT", Level::kError,
       "the clock is 300 seconds ahead of the Gateway's: certificates may be refused as not yet valid or expired"},
      {"", Level::kWarning, "the clock cannot be compared: the Gateway sent no usable Date header"},
      {"yesterday", Level::kWarning, "the clock cannot be compared: the Gateway sent no usable Date header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    Check check = clockCheck(c.date, now);
    EXPECT_EQ(check.level, c.level);
    EXPECT_EQ(check.text, c.text);
    // A check that is not ok must tell the user what to do, and an ok one must not.
    EXPECT_EQ(check.fix.empty(), c.level == Level::kOk);
  }
}

class DoctorTest : public zel::testing::TempHomeTest {
 protected:
  // The printed checks and whether the command succeeded.
  std::string Doctor(const std::string& gateway, bool* passed) {
    Settings s;
    s.gatewayURL = gateway;
    update::Options opts;
    // Bounds the lookup of a newer release, so that it cannot hold up a test for long.
    opts.check_timeout = std::chrono::milliseconds(500);
    Result<void> r;
    std::string out = zel::testing::Capture([&](std::FILE* f) { r = runDoctor(s, f, opts); });
    *passed = r.has_value();
    return out;
  }
  static bool Has(const std::string& out, const std::string& line) { return out.find(line) != std::string::npos; }
  // The release index is asked on loopback only.
  zel::testing::ScopedEnv latest_{"ZEL_LATEST_URL", "http://127.0.0.1:1/latest.json"};
};

TEST_F(DoctorTest, AnEnrolledDeviceAgainstAWorkingGatewayPasses) {
  zel::testing::DevGateway gw({"--server", "db1=22"});
  ASSERT_TRUE(gw.Running()) << gw.StartError();
  // The key is made locally and no enroll request is sent; the development Gateway lists its
  // server for it all the same, which the report below counts as enrolled.
  ASSERT_TRUE(device::createSoftwareSigner());
  bool passed = false;
  std::string out = Doctor(gw.URL(), &passed);
  EXPECT_TRUE(Has(out, "ok       Gateway " + gw.URL() + " answers (")) << out;
  EXPECT_TRUE(Has(out, "warning  the Gateway's signing key ")) << out;
  EXPECT_TRUE(Has(out, "is not pinned yet\n         fix: nothing to do: the next zel connect pins it\n")) << out;
  EXPECT_TRUE(Has(out, "present and enrolled (1 server listed)\n")) << out;
  // Needs an ssh program installed on the machine that runs the test, reported by its absolute
  // path.
  EXPECT_TRUE(Has(out, "ok       ssh is /")) << out;
  EXPECT_TRUE(
      Has(out, "ok       the sessions directory " + Home() + "/.zel/sessions is made with the first recording\n"))
      << out;
  EXPECT_TRUE(Has(out, "warning  could not check for a newer zel: ")) << out;
  // The unpinned key and the failed release lookup are both warnings, so the command still
  // succeeds.
  EXPECT_TRUE(passed) << out;
}

TEST_F(DoctorTest, StoppedGatewayChangedKeyAndMissingDeviceAreErrors) {
  bool passed = true;
  {
    zel::testing::DevGateway gw;
    ASSERT_TRUE(gw.Running()) << gw.StartError();
    // Pinned to another key than the one the Gateway now presents.
    ASSERT_TRUE(gateway::savePin(gateway::knownGatewaysPath(), {gw.URL(), "ed25519", Bytes(32, 7)}));
    // One run reports both problems: the changed signing key does not end the checks before the
    // device key is looked at.
    std::string out = Doctor(gw.URL(), &passed);
    EXPECT_FALSE(passed);
    EXPECT_TRUE(Has(out, "error    the Gateway's signing key changed: pinned ")) << out;
    EXPECT_TRUE(Has(out, "fix: if its key was replaced on purpose: zel trust reset '" + gw.URL() + "'")) << out;
    EXPECT_TRUE(Has(out, "error    no device key (" + Home() +
                             "/.zel/device_key): this device is not enrolled\n"
                             "         fix: zel enroll\n"))
        << out;
  }
  // The report now starts with the unreachable Gateway, and the clock check is left out because no
  // answer brought a Date header.
  std::string out = Doctor("http://127.0.0.1:1", &passed);
  EXPECT_FALSE(passed);
  EXPECT_TRUE(out.starts_with("error    Gateway http://127.0.0.1:1 is unreachable: ")) << out;
  EXPECT_FALSE(Has(out, "clock")) << "nothing to compare with";
}

TEST_F(DoctorTest, AnUntrustedCertificateIsNamedWithItsFix) {
  zel::testing::TestPKI pki;
  zel::testing::LocalServer tls(pki.CertFile(), pki.KeyFile());
  tls.server().Get("/v1/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  tls.Start();
  zel::testing::ScopedEnv env;
  env.Unset("SSL_CERT_FILE");
  env.Unset("SSL_CERT_DIR");
  bool passed = true;
  std::string out = Doctor(tls.URL(), &passed);
  EXPECT_FALSE(passed);
  EXPECT_TRUE(out.starts_with("error    Gateway " + tls.URL() +
                              " is unreachable: the Gateway's TLS certificate is not trusted on this machine (GET"))
      << out;
  EXPECT_TRUE(Has(out, "\n         fix: if it is issued by a private CA, add that CA to the system's CA store")) << out;
  // The server did accept the connection and failed at the certificate, so the advice to check
  // that the Gateway runs would mislead.
  EXPECT_FALSE(Has(out, "that the Gateway runs")) << out;
}

TEST_F(DoctorTest, AnIdentityThatCannotBeFetchedIsNoReasonToForgetTheKey) {
  zel::testing::LocalServer s;
  s.server().Get("/v1/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  s.server().Get("/v1/gateway/identity", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content(R"({"error":"signing key not loaded"})", "application/json");
  });
  s.Start();
  // The pin is stored under the server's URL, which carries its port, so the server must be
  // started first.
  ASSERT_TRUE(gateway::savePin(gateway::knownGatewaysPath(), {s.URL(), "ed25519", Bytes(32, 7)}));
  bool passed = true;
  std::string out = Doctor(s.URL(), &passed);
  EXPECT_TRUE(Has(out, "error    the Gateway's pinned signing key ")) << out;
  EXPECT_TRUE(Has(out, "... cannot be checked: identity endpoint: signing key not loaded\n")) << out;
  EXPECT_TRUE(Has(out, "\n         fix: ask the Gateway's administrators: it must serve /v1/gateway/identity\n"))
      << out;
  // A key that could not be fetched has not been shown to differ from the pin. Advising a reset
  // here would make the user drop a pin that may still be right.
  EXPECT_FALSE(Has(out, "trust reset")) << out;
}

TEST_F(DoctorTest, ASkewedClockIsAnError) {
  zel::testing::LocalServer s;
  s.server().Get("/v1/health", [](const httplib::Request&, httplib::Response& res) {
    // A fixed past date makes the local clock look far ahead. The number of seconds depends on the
    // day of the run, so the expectations below leave it out.
    res.set_header("Date", "Mon, 01 Jan 2024 00:00:00 GMT");
    res.set_content(R"({"status":"ok\u001b[2J"})", "application/json");
  });
  s.Start();
  bool passed = true;
  std::string out = Doctor(s.URL(), &passed);
  EXPECT_FALSE(passed);
  EXPECT_TRUE(Has(out, "ok       Gateway " + s.URL() + " answers (status ok\\x1b[2J)\n")) << out;
  EXPECT_TRUE(Has(out, "error    the clock is ")) << out;
  EXPECT_TRUE(Has(out, " ahead of the Gateway's: certificates may be refused")) << out;
}

}  // namespace
}  // namespace zel::cli
