/*
 * Runs device enrollment against a loopback HTTP server with scripted answers and compares the
 * printed text, the returned errors, the requests sent and the files left in a temporary HOME. A
 * test sets the answer, enrolls through the fixture, which captures the output, and then reads the
 * key back from disk. The cases follow a key through creation, registration, forced rotation and
 * rollback, including a process killed halfway through a rotation. The last two tests call the
 * expiry printer and the OS version reader directly, without a server.
 */
#include "device/enroll.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>

#include "base/encoding.h"
#include "base/time.h"
#include "device/fallback.h"
#include "device/home.h"
#include "device/key_store.h"
#include "gateway/identity.h"
#include "json/reader.h"
#include "json/writer.h"
#include "support/http_server.h"

namespace zel::device {
namespace {

using testing::TempHomeTest;

// A Gateway enrollment endpoint that answers with a set status and body and
// keeps the requests it got.
class FakeGateway {
 public:
  struct Seen {
    std::string method, path, body, content_type, client;
  };

  // Both routes match any path, so a request to an unexpected path is still recorded and a test
  // can compare it. The empty error handler leaves the scripted body of a 4xx or 5xx answer as it
  // is.
  FakeGateway() {
    server_.server().set_error_handler([](const httplib::Request&, httplib::Response&) {});
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on a server thread while the test thread calls Answer() and Requests().
      // One lock around the whole handler also gives a request the status and body of the same
      // Answer() call.
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back({req.method, req.path, req.body, req.get_header_value("Content-Type"),
                       req.get_header_value("X-ZEL-Client")});
      res.status = status_;
      res.set_content(body_, "application/json");
    };
    server_.server().Post(".*", handle);
    server_.server().Get(".*", handle);
    server_.Start();
  }

  void Answer(int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy, so the caller can inspect it without the lock while the server goes on
  // recording.
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::string URL() const { return server_.URL(); }

 private:
  zel::testing::LocalServer server_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = R"({"approved":true})";
  std::vector<Seen> seen_;
};

// A loopback address where nothing listens.
std::string DeadURL() {
  zel::testing::LocalServer s;
  s.Start();
  return s.URL();  // closed again when s goes away
}

// The stream sets buf and len reliably only on a flush or close, so fclose() must come before they
// are read. The buffer then belongs to the caller, hence the free().
std::string Capture(const std::function<void(std::FILE*)>& fn) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f = ::open_memstream(&buf, &len);
  fn(f);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

// Ends both summaries below. The warning is taken from FallbackWarning(), so rewording it does not
// break the comparisons.
const std::string kPlatformLines =
    "  Key fallback: platform\n  Warning: " + std::string(FallbackWarning("platform")) + "\n";

// The labels are padded to a different width than in AlreadyLines() and there is a name line, so
// the two texts cannot share their upper part.
std::string EnrolledLines(const std::string& id) {
  return "Device enrolled successfully!\n  Device ID:  " + id + "\n  Name:       " + hostName() +
         "\n  Key type:   ed25519\n  Key source: software\n" + kPlatformLines;
}

std::string AlreadyLines(const std::string& id) {
  return "Device already enrolled.\n  Device ID: " + id + "\n  Key type:  ed25519\n  Source:    software\n" +
         kPlatformLines;
}

class EnrollTest : public TempHomeTest {
 protected:
  // The two function pointers are shared by the whole process. Putting the real functions back
  // here, even after a failed assertion, keeps a stub from leaking into the next test.
  void TearDown() override {
    loadOrCreateDeviceSignerFn = loadOrCreateDeviceSigner;
    registerDeviceFn = registerDevice;
    TempHomeTest::TearDown();
  }

  // Runs enroll; the output goes to output_.
  Result<void> Enroll(const std::string& url, bool force) {
    // Capture() hands back just the text, so the result leaves the lambda through this variable.
    Result<void> r;
    output_ = Capture([&](std::FILE* f) { r = runEnroll(url, force, f); });
    return r;
  }
  // Loads the signer from disk on each call, so it names the key stored now. With no loadable key
  // it gives a placeholder that matches no real ID, and the comparison fails readably instead of
  // dereferencing an error.
  std::string CurrentKeyID() {
    auto s = loadDeviceSigner();
    return s ? (*s)->KeyID() : std::string("<none>");
  }

  FakeGateway gw_;
  std::string output_;
};

TEST_F(EnrollTest, FirstEnrollmentOnAnApprovingGateway) {
  ASSERT_TRUE(Enroll(gw_.URL(), false));
  std::string id = CurrentKeyID();
  EXPECT_EQ(output_, "Creating device key...\n" + EnrolledLines(id));
  EXPECT_EQ(Listing(), "device_key");

  auto seen = gw_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/devices/enroll");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].client, gateway::ClientIdentity());

  auto signer = loadDeviceSigner();
  ASSERT_TRUE(signer);
  // The body is compared byte for byte, so the order of the fields is part of the expectation. The
  // ID and host name are pasted in raw, which holds as long as they need no JSON escaping; the OS
  // version goes through AppendString() because it can hold such characters.
  std::string want = R"({"os_type":"linux","device_id":")" + id + R"(","name":")" + hostName() +
                     R"(","hostname":")" + hostName() + R"(","os_version":)";
  std::string os;
  json::AppendString(os, getOSVersion());
  want += os + R"(,"public_key":")" + Base64Encode((*signer)->PublicKeyBytes()) +
          R"(","key_type":"ed25519","key_source":"software","fallback_reason":"platform"})";
  EXPECT_EQ(seen[0].body, want);
  // An ed25519 public key is 32 raw bytes, and Base64 turns 32 bytes into 11 groups of 4, which is
  // 44 characters. A key in a longer wrapping would fail here.
  EXPECT_EQ(Base64Encode((*signer)->PublicKeyBytes()).size(), 44u);
}

TEST_F(EnrollTest, PendingAnswerShowsTheCodeBlock) {
  std::string expires = FormatRFC3339(Time::Now().Add(std::chrono::minutes(5)));
  // The approval here is the string "true", not the boolean, and it must not count: the waiting
  // lines are still expected.
  gw_.Answer(200, R"({"approved":"true","verification_code":"K7-42","expires_at":")" + expires + "\"}");
  ASSERT_TRUE(Enroll(gw_.URL(), false));
  // The expected clock is computed from the text that was sent. The time left is slightly under
  // five minutes by the time it is printed, and rounding brings it back to 5.
  auto at = ParseRFC3339(expires);
  ASSERT_TRUE(at);
  Time::Civil c = at->Local().Fields();
  EXPECT_EQ(output_, "Creating device key...\n" + EnrolledLines(CurrentKeyID()) +
                         "\n  Verification code: K7-42\n"
                         "  → Read this code to the admin to approve from the Nolvane.\n" +
                         Sprintf("  Code expires: %02d:%02d:%02d (in ~5 min — re-enroll to renew)\n", c.hour,
                                 c.minute, c.second) +
                         "  Waiting for admin approval...\n"
                         "  An admin must approve this device from the Nolvane.\n");
}

TEST_F(EnrollTest, AlreadyEnrolledRegistersAgainAndChangesNothing) {
  ASSERT_TRUE(Enroll(gw_.URL(), false));
  std::string id = CurrentKeyID();
  auto key = Content(KeyPath());

  // This expiry lies in the past, so its minute count is negative and changes with the day the
  // test runs. The checks below therefore cover the text before and after the number, not the
  // number itself.
  gw_.Answer(200, R"({"approved":false,"verification_code":"X1","expires_at":"2020-01-01T00:00:00Z"})");
  ASSERT_TRUE(Enroll(gw_.URL(), false));
  EXPECT_TRUE(output_.starts_with(AlreadyLines(id) + "  Verification code: X1\n")) << output_;
  EXPECT_NE(output_.find(" min)\nTo rotate the device key, use --force.\n"), std::string::npos) << output_;
  // Two requests show that the second run registered again although the key already existed.
  EXPECT_EQ(gw_.Requests().size(), 2u);

  // Also when the Gateway is down, or refuses.
  ASSERT_TRUE(Enroll(DeadURL(), false));
  EXPECT_EQ(output_, AlreadyLines(id) + "To rotate the device key, use --force.\n");
  gw_.Answer(500, R"({"error":"boom"})");
  ASSERT_TRUE(Enroll(gw_.URL(), false));
  EXPECT_EQ(output_, AlreadyLines(id) + "To rotate the device key, use --force.\n");
  EXPECT_EQ(Content(KeyPath()), key);
  EXPECT_EQ(Listing(), "device_key");
}

// Without force, a refused registration does not undo the key creation. The next run finds that
// key, registers the same ID and reports it as already enrolled.
TEST_F(EnrollTest, FailedFirstRegistrationKeepsTheKeyForTheNextRun) {
  gw_.Answer(403, R"({"error":"  not allowed \n"})");
  auto r = Enroll(gw_.URL(), false);
  ASSERT_FALSE(r);
  // The gateway's error text arrives with blanks and a newline around it and is trimmed before it
  // joins the message.
  EXPECT_EQ(r.error().Text(), "enroll failed: not allowed");
  EXPECT_EQ(output_, "Creating device key...\n");
  std::string id = CurrentKeyID();
  EXPECT_EQ(id.size(), 64u);

  gw_.Answer(200, R"({"approved":true})");
  ASSERT_TRUE(Enroll(gw_.URL(), false));
  EXPECT_TRUE(output_.starts_with(AlreadyLines(id))) << output_;
}

// An unreadable key must stop the run before anything is printed, sent or overwritten; otherwise a
// damaged file would be silently replaced by a new identity.
TEST_F(EnrollTest, ExistingKeyThatCannotBeLoaded) {
  Put(KeyPath(), "garbage");
  auto r = Enroll(gw_.URL(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "load existing key: parse key: no key found");
  EXPECT_EQ(output_, "");
  EXPECT_EQ(Content(KeyPath()), "garbage");
  EXPECT_TRUE(gw_.Requests().empty());
}

TEST_F(EnrollTest, ForcedRotation) {
  ASSERT_TRUE(Enroll(gw_.URL(), false));
  std::string old_id = CurrentKeyID();
  auto old_key = Content(KeyPath());

  // Registration fails: the old key is back, no backup, the new key is gone.
  gw_.Answer(503, R"({"code":"system_frozen"})");
  auto r = Enroll(gw_.URL(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "gateway is frozen (frozen) — it is refusing every request; ask an admin to unfreeze it, then enrol again");
  EXPECT_EQ(output_, "Creating device key...\n  Error registering new key. The device keeps its previous key.\n");
  EXPECT_EQ(Content(KeyPath()), old_key);
  EXPECT_EQ(Listing(), "device_key");
  // The last request is the one from the failed forced run. That the old ID is absent shows the
  // new key was created before registration and then rolled back.
  std::string rejected = gw_.Requests().back().body;
  EXPECT_EQ(rejected.find(old_id), std::string::npos) << "a new key was registered";

  // Success: a new key, the backup is gone, the old record is mentioned.
  gw_.Answer(200, R"({"approved":true})");
  ASSERT_TRUE(Enroll(gw_.URL(), true));
  std::string new_id = CurrentKeyID();
  EXPECT_NE(new_id, old_id);
  EXPECT_EQ(output_, "Creating device key...\n" + EnrolledLines(new_id) +
                         "\n  The previous device record is still approved on the gateway.\n"
                         "  An admin should revoke it, and rules naming the old device must be re-attached.\n");
  EXPECT_EQ(Listing(), "device_key");
}

// Unlike a failed first enrollment without force, a failed forced one drops the new key. With no
// earlier key to put back, the directory ends up empty.
TEST_F(EnrollTest, ForcedRotationWithoutAKey) {
  auto r = Enroll(DeadURL(), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("enroll request: ")) << r.error().Text();
  EXPECT_EQ(output_,
            "Creating device key...\n  Error registering new key. This machine has no device key now and must be "
            "enrolled again with 'zel enroll'.\n");
  EXPECT_EQ(Listing(), "");

  // Force now succeeds with no earlier key, so the note about the previous device record must not
  // appear.
  ASSERT_TRUE(Enroll(gw_.URL(), true));
  EXPECT_EQ(output_, "Creating device key...\n" + EnrolledLines(CurrentKeyID()));
}

TEST_F(EnrollTest, KeyCreationFailure) {
  // The stub wraps the chip error once and runEnroll() wraps it again. The As<> check below shows
  // that the typed error can still be found under both layers.
  loadOrCreateDeviceSignerFn = []() -> Result<std::unique_ptr<DeviceSigner>> {
    return Fail(NewChipUnavailableError("tpm_create_failed", Error::New("no space in chip")).Wrap("save key"));
  };
  const std::string chip_lines =
      "  Key fallback: tpm_create_failed\n  Warning: " + std::string(FallbackWarning("tpm_create_failed")) + "\n";
  const std::string want_error =
      "create device key: save key: device has a security chip that ZEL cannot use (tpm_create_failed): no space in "
      "chip";

  // Three runs with the same failure: without force there is no closing line, with force and no
  // key the machine is said to have none, and with force and a key file the old key is kept.
  auto r = Enroll(gw_.URL(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), want_error);
  EXPECT_NE(r.error().As<ChipUnavailableError>(), nullptr);
  EXPECT_EQ(output_, "Creating device key...\n" + chip_lines);

  r = Enroll(gw_.URL(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(output_, "Creating device key...\n" + chip_lines +
                         "  Error creating new key. This machine has no device key now and must be enrolled again "
                         "with 'zel enroll'.\n");

  // This content is not a valid key, yet the forced run gets as far as creating a new one. Force
  // does not need to parse the old key; it has to preserve the file's bytes.
  Put(KeyPath(), "old key");
  r = Enroll(gw_.URL(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), want_error);
  EXPECT_EQ(output_, "Creating device key...\n" + chip_lines +
                         "  Error creating new key. The device keeps its previous key.\n");
  EXPECT_EQ(Content(KeyPath()), "old key");
  EXPECT_EQ(Listing(), "device_key");
  EXPECT_TRUE(gw_.Requests().empty());
}

TEST_F(EnrollTest, RecoversAnInterruptedRotationFirst) {
  ASSERT_TRUE(loadOrCreateDeviceSigner());
  std::string id = CurrentKeyID();
  // Renaming the key to the backup path recreates the state a rotation leaves when it dies right
  // after taking the backup. Enrolling must restore it first, or it would create a second
  // identity.
  ASSERT_EQ(::rename(KeyPath().c_str(), BackupPath().c_str()), 0);
  ASSERT_TRUE(Enroll(gw_.URL(), false));
  EXPECT_TRUE(output_.starts_with(AlreadyLines(id))) << output_;
  EXPECT_EQ(Listing(), "device_key");
}

TEST_F(EnrollTest, RegistrationFailures) {
  auto signer = loadOrCreateDeviceSigner();
  ASSERT_TRUE(signer);
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  };
  // The frozen state is recognised by the code in the body, not by the status: 503 and 409 give
  // the same message. A state that is empty or not a string falls back to "frozen". Of the bodies
  // without a known code, plain text is quoted after the status and HTML is left out.
  const Case cases[] = {
      {"too old", 426, R"({"min_version":"0.6.0"})",
       "enroll failed: " + gateway::updateRequiredMessage(R"({"min_version":"0.6.0"})")},
      {"frozen with state", 503, R"({"code":"system_frozen","state":"lockdown"})",
       "gateway is frozen (lockdown) — it is refusing every request; ask an admin to unfreeze it, then enrol again"},
      {"frozen, empty state", 503, R"({"code":"system_frozen","state":""})",
       "gateway is frozen (frozen) — it is refusing every request; ask an admin to unfreeze it, then enrol again"},
      {"frozen, state not text", 409, R"({"code":"system_frozen","state":7})",
       "gateway is frozen (frozen) — it is refusing every request; ask an admin to unfreeze it, then enrol again"},
      {"201 is not success", 201, R"({"approved":true})", "enroll failed: status 201"},
      {"plain text", 502, "bad gateway", "enroll failed: status 502: bad gateway"},
      {"html", 500, "<html>oops</html>", "enroll failed: status 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gw_.Answer(c.status, c.body);
    auto r = registerDevice(**signer, gw_.URL());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
  }
  auto r = registerDevice(**signer, DeadURL());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("enroll request: ")) << r.error().Text();
  // A malformed URL comes back as an ordinary error with the same prefix as a refused connection.
  auto bad = registerDevice(**signer, "not a url");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("enroll request: ")) << bad.error().Text();
}

TEST_F(EnrollTest, AnyAnswerShapeIsSurvived) {
  // With status 200 the body cannot make enrollment fail, whatever it holds: wrong types, 600
  // nested arrays, invalid UTF-8, 2 MiB of blanks before an object, or text after the JSON.
  const std::string bodies[] = {
      "", "null", "[]", "[1,2]", "\"text\"", "{", R"({"approved":1})", R"({"approved":null})",
      R"({"verification_code":5,"expires_at":[]})", R"({"verification_code":"","expires_at":""})",
      R"({"expires_at":"2026-01-01T10:00Z"})", std::string(600, '[') + std::string(600, ']'),
      "{\"verification_code\":\"\xff\xfe\"}", std::string(2 << 20, ' ') + "{}", R"({"approved":true} trailing)",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    // Removing the key directory makes the next run a first enrollment again, whatever the
    // previous body left behind.
    RemoveAll(KeyDir());
    gw_.Answer(200, body);
    auto r = Enroll(gw_.URL(), false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(output_.find("Device enrolled successfully!") != std::string::npos);
    gw_.Answer(500, body);
    // The forced run fails on the 500 and must put the old key back. The unforced run meets the
    // same 500 and succeeds only because that key exists; had the rollback lost it, this would be
    // a failing first enrollment.
    EXPECT_FALSE(Enroll(gw_.URL(), true));
    EXPECT_TRUE(Enroll(gw_.URL(), false));
  }
}

// The path is appended to the URL as given, so a trailing slash yields a double one.
TEST_F(EnrollTest, GatewayURLIsNotTrimmed) {
  ASSERT_TRUE(Enroll(gw_.URL() + "/", false));
  ASSERT_EQ(gw_.Requests().size(), 1u);
  EXPECT_EQ(gw_.Requests()[0].path, "//v1/devices/enroll");
}

// Runs enroll --force in a child that stops itself at `step`, then kills it
// there. Answers whether the child did stop at that step.
bool KillEnrollAt(const std::string& url, const char* step) {
  // Flushing before the fork leaves the child with empty stdio buffers, so it cannot write the
  // parent's pending text a second time.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  // The pause variable is set in the child alone, so later runs in the test process do not stop.
  // The gateway's threads stay in the parent and keep answering while the parent waits.
  if (pid == 0) {
    ::setenv("ZEL_TEST_PAUSE_AT", step, 1);
    std::FILE* devnull = std::fopen("/dev/null", "w");
    auto r = runEnroll(url, true, devnull);
    ::_exit(r ? 0 : 1);
  }
  // WUNTRACED lets the wait return for a stopped child as well as for one that has exited. If the
  // step is never reached, the child exits and the result is false.
  int status = 0;
  ::waitpid(pid, &status, WUNTRACED);
  // Must be read before the second wait, which overwrites status.
  bool stopped = WIFSTOPPED(status);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return stopped;
}

TEST_F(EnrollTest, InterruptedRotation) {
  ASSERT_TRUE(Enroll(gw_.URL(), false));
  const auto old_key = Content(KeyPath());
  const std::string old_id = CurrentKeyID();

  // Killed after the backup: only the backup exists; recovery puts it back.
  ASSERT_TRUE(KillEnrollAt(gw_.URL(), "after-backup"));
  EXPECT_EQ(Listing(), "device_key.bak");
  // Loading does not look at the backup: the device counts as not enrolled until recovery has run.
  auto s = loadDeviceSigner();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(errDeviceNotEnrolled));
  recoverInterruptedDeviceKeyRotation();
  EXPECT_EQ(Content(KeyPath()), old_key);
  EXPECT_EQ(Listing(), "device_key");

  // Killed after the new key was written: both stay, the new key is in use,
  // and a later enroll (which recovers first) takes the already-enrolled path.
  ASSERT_TRUE(KillEnrollAt(gw_.URL(), "after-create"));
  EXPECT_EQ(Listing(), "device_key device_key.bak");
  EXPECT_EQ(Content(BackupPath()), old_key);
  std::string new_id = CurrentKeyID();
  EXPECT_NE(new_id, old_id);
  // Recovery leaves both files alone when the main key exists. This run registers the new key,
  // which the killed one had not done yet, and does not touch the backup.
  ASSERT_TRUE(Enroll(gw_.URL(), false));
  EXPECT_TRUE(output_.starts_with(AlreadyLines(new_id))) << output_;
  EXPECT_EQ(Listing(), "device_key device_key.bak");

  // Killed after a registration, before the commit: same state; the next
  // forced rotation replaces the backup and its success removes it.
  ASSERT_TRUE(KillEnrollAt(gw_.URL(), "after-register"));
  EXPECT_EQ(Listing(), "device_key device_key.bak");
  ASSERT_TRUE(Enroll(gw_.URL(), true));
  EXPECT_EQ(Listing(), "device_key");

  // Killed after a failed registration dropped the new key: only the backup.
  gw_.Answer(500, "{}");
  // The successful rotation above replaced the key, so the bytes to restore are these and no
  // longer old_key.
  const auto before = Content(KeyPath());
  ASSERT_TRUE(KillEnrollAt(gw_.URL(), "after-delete"));
  EXPECT_EQ(Listing(), "device_key.bak");
  recoverInterruptedDeviceKeyRotation();
  EXPECT_EQ(Content(KeyPath()), before);
}

TEST(PrintCodeBlock, MinutesRoundHalfAwayFromZeroAndClockIsLocal) {
  const char* old_tz = std::getenv("TZ");
  // The value is copied before setenv(), which may invalidate the pointer. Afterwards old_tz
  // serves just to tell whether the variable was set.
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Asia/Kolkata", 1);  // +05:30, no daylight saving
  ::tzset();
  // The quarter second gives the expiry a fraction that must survive formatting and parsing. If it
  // were cut, the 150'000 ms case would have 149'750 ms left and print 2 instead of 3.
  Time now = Time::FromUnix(1'800'000'000, 250'000'000);
  struct Case {
    std::int64_t delta_ms;
    int minutes;
  };
  // 150'000 ms is 2.5 minutes and gives 3, while one millisecond less gives 2. The negative cases
  // mirror this: -2.5 becomes -3 and -0.5 becomes -1, where rounding halves upwards would give -2
  // and 0.
  const Case cases[] = {{5 * 60'000, 5},      {149'999, 2},  {150'000, 3}, {-149'999, -2},
                        {-150'000, -3},       {29'999, 0},   {-29'999, 0}, {-30'000, -1},
                        {-3600'000 * 24, -1440}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta_ms);
    Time at = now.Add(std::chrono::milliseconds(c.delta_ms));
    json::Object answer{{"expires_at", json::Value(FormatRFC3339(at.ToUTC()))}};
    // The offset of 19'800 seconds is spelled out so that the expected clock does not depend on
    // the TZ lookup under test.
    Time::Civil local = at.In(5 * 3600 + 30 * 60).Fields();
    std::string clock = Sprintf("%02d:%02d:%02d", local.hour, local.minute, local.second);
    EXPECT_EQ(Capture([&](std::FILE* f) { printCodeBlock(answer, false, now, f); }),
              Sprintf("  Code expires: %s (in ~%d min)\n", clock.c_str(), c.minutes));
  }
  // 1800000000 is 2027-01-15T08:00:00Z, 13:30:00 in Kolkata.
  json::Object answer{{"expires_at", json::Value("2027-01-15T08:00:00Z")}, {"verification_code", json::Value("C")}};
  // The expiry is a quarter second before now, which must print as 0. The second argument is true
  // here, and that adds the hint to re-enroll.
  EXPECT_EQ(Capture([&](std::FILE* f) { printCodeBlock(answer, true, now, f); }),
            "  Verification code: C\n  → Read this code to the admin to approve from the Nolvane.\n"
            "  Code expires: 13:30:00 (in ~0 min — re-enroll to renew)\n");
  // Far away does not overflow.
  json::Object far{{"expires_at", json::Value("9999-12-31T23:59:59Z")}};
  EXPECT_NE(Capture([&](std::FILE* f) { printCodeBlock(far, false, now, f); }).find("(in ~153722867 min)"),
            std::string::npos);
  // Without seconds: no expiry line, the code line still comes.
  json::Object no_seconds{{"expires_at", json::Value("2027-01-15T08:00Z")}, {"verification_code", json::Value("C")}};
  EXPECT_EQ(Capture([&](std::FILE* f) { printCodeBlock(no_seconds, false, now, f); }),
            "  Verification code: C\n  → Read this code to the admin to approve from the Nolvane.\n");

  // An empty TZ means UTC, which is not the same as an unset one, so a variable that was missing
  // has to be removed again.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(GetOSVersion, First60BytesOrThePlatform) {
  auto dir = TempDir::Create("zel-os-");
  ASSERT_TRUE(dir);
  std::string short_file = dir->Path() + "/short", long_file = dir->Path() + "/long";
  ASSERT_TRUE(WriteFile(short_file, "Linux version 6\n", 0600));
  ASSERT_TRUE(WriteFile(long_file, std::string(100, 'v'), 0600));
  // The trailing newline is kept: the text is cut at 60 bytes but not trimmed.
  EXPECT_EQ(osVersionFrom(short_file), "Linux version 6\n");
  EXPECT_EQ(osVersionFrom(long_file), std::string(60, 'v'));
  EXPECT_EQ(osVersionFrom(dir->Path() + "/missing"), "linux/amd64");
  // Reads the running machine's own version text, so it needs a Linux whose text is at least 60
  // bytes long.
  EXPECT_EQ(getOSVersion().size(), 60u);
  EXPECT_TRUE(getOSVersion().starts_with("Linux version "));
}

}  // namespace
}  // namespace zel::device
