/*
 * Checks which error text registerDevice makes of a Gateway's refusals, and which text describes
 * the operating system. The Gateway tests create a signer in a private HOME, plant one fault in a
 * running development Gateway, send the request and compare the error. Planting a fault clears the
 * one before, so a single Gateway serves a whole table of cases; it is stopped only after the last
 * of them. The operating system test works on plain files and needs no Gateway.
 */
#include "client/device/enroll.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/http.h"
#include "client/device/home.h"
#include "client/device/key_store.h"
#include "client/gateway/identity.h"
#include "support/devgw.h"

namespace zel::device {
namespace {

using testing::KeyHomeTest;

// A format string: %s takes the state the Gateway reports. This text stands alone, without the
// "enroll failed: " that other refusals carry.
const std::string kFrozen =
    "gateway is frozen (%s) — it is refusing every request; ask an admin to unfreeze it, then enrol again";

// registerDevice against the development Gateway. What enrolment makes of
// its answers is tested with the enroll command (tests/client/cli).
class RegisterTest : public KeyHomeTest {
 protected:
  // The private HOME must exist before a test creates its key. A failed assertion here keeps the
  // test body from running against a Gateway that did not start.
  void SetUp() override {
    KeyHomeTest::SetUp();
    ASSERT_TRUE(gw_.Running()) << gw_.StartError();
  }
  // Clears first, so that a fault left from the case before cannot answer in place of the new one.
  // A failed assertion leaves only this helper, not the test that called it.
  void Fault(const std::string& spec) {
    ASSERT_TRUE(gw_.ClearFaults());
    ASSERT_TRUE(gw_.AddFault(spec));
  }

  zel::testing::DevGateway gw_;
};

TEST_F(RegisterTest, RegistrationFailures) {
  auto signer = loadOrCreateDeviceSigner();
  ASSERT_TRUE(signer);
  struct Case {
    const char* name;
    std::string fault;
    std::string error;  // the whole text, or its start when it ends in "..."
  };
  // A freeze is recognised by its code, not its status: 503 and 409 both count, while
  // SYSTEM_FROZEN in capitals does not. A state that is missing, empty or not text is shown as
  // "frozen". Status 201 is refused even with approved set to true. A plain text body is added to
  // the message, but an HTML body is not.
  const Case cases[] = {
      {"too old", "upgrade,min_version=0.6.0",
       "enroll failed: " + gateway::updateRequiredMessage(R"({"min_version":"0.6.0"})")},
      {"frozen with state", "frozen,state=lockdown", Sprintf(kFrozen.c_str(), "lockdown")},
      {"frozen without state", "frozen", Sprintf(kFrozen.c_str(), "frozen")},
      {"frozen, empty state", "status,status=503,body={\"code\":\"system_frozen\",\"state\":\"\"}",
       Sprintf(kFrozen.c_str(), "frozen")},
      {"frozen, state not text", "status,status=409,body={\"code\":\"system_frozen\",\"state\":7}",
       Sprintf(kFrozen.c_str(), "frozen")},
      {"frozen code in capitals", "status,status=503,body={\"code\":\"SYSTEM_FROZEN\"}", "enroll failed: status 503"},
      {"201 is not success", "status,status=201,body={\"approved\":true}", "enroll failed: status 201"},
      {"plain text", "status,status=502,type=text/plain,body=bad gateway", "enroll failed: status 502: bad gateway"},
      {"html", "html,status=500", "enroll failed: status 500"},
      {"no answer", "close", "enroll request: ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fault(c.fault);
    auto r = registerDevice(**signer, gw_.URL());
    ASSERT_FALSE(r);
    if (c.error.ends_with("...")) {
      // Drops the three dots, so "enroll request: ..." is compared as the prefix "enroll request:
      // "; what follows comes from the transport.
      EXPECT_TRUE(r.error().Text().starts_with(c.error.substr(0, c.error.size() - 3))) << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  auto bad = registerDevice(**signer, "not a url");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("enroll request: ")) << bad.error().Text();
  // Has to come after every case that needs an answer. The failed connection must keep its typed
  // cause, so that a caller can recognise it without reading the text.
  gw_.Stop();
  auto down = registerDevice(**signer, gw_.URL());
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().Text().starts_with("enroll request: ")) << down.error().Text();
  EXPECT_NE(down.error().As<http::TransportError>(), nullptr) << "the cause stays reachable";
}

TEST_F(RegisterTest, RefusalCutOffAfterItsReasonStillGivesIt) {
  auto signer = loadOrCreateDeviceSigner();
  ASSERT_TRUE(signer);
  // The body breaks off inside detail and is not valid JSON as a whole, yet error is already
  // complete. The second body likewise ends after code and state, so the members before the cut
  // must be used.
  Fault(R"(truncate,status=403,body={"error":"device revoked by admin","detail":{"at":[1,)");
  auto refused = registerDevice(**signer, gw_.URL());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "enroll failed: device revoked by admin");
  Fault(R"(truncate,status=503,body={"code":"system_frozen","state":"lockdown","x":)");
  auto frozen = registerDevice(**signer, gw_.URL());
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().Text(), Sprintf(kFrozen.c_str(), "lockdown"));
}

TEST(GetOSVersion, First60BytesOrThePlatform) {
  auto dir = TempDir::Create("zel-os-");
  ASSERT_TRUE(dir);
  std::string short_file = dir->Path() + "/short", long_file = dir->Path() + "/long";
  ASSERT_TRUE(WriteFile(short_file, "Linux version 6\n", 0600));
  ASSERT_TRUE(WriteFile(long_file, std::string(100, 'v'), 0600));
  // A short file is returned unchanged, including its newline; only the length is limited, as 100
  // bytes become 60.
  EXPECT_EQ(osVersionFrom(short_file), "Linux version 6\n");
  EXPECT_EQ(osVersionFrom(long_file), std::string(60, 'v'));
  EXPECT_EQ(osVersionFrom(dir->Path() + "/missing"), "linux/amd64");
  // These two lines read the machine the test runs on, so they need a Linux version text of at
  // least 60 bytes.
  EXPECT_EQ(getOSVersion().size(), 60u);
  EXPECT_TRUE(getOSVersion().starts_with("Linux version "));
}

}  // namespace
}  // namespace zel::device
