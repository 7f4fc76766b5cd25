/*
 * Checks enrollment from the command down to the files and the request it leaves behind. The main
 * fixture joins a temporary key directory with a development Gateway; a test sets faults or
 * replaces steps, runs runEnroll, and compares the output, the key files and the Gateway's log.
 * Rotation is followed through its stages: back up the old key, create a new one, register it,
 * then drop the backup or put it back. A child process killed at a chosen stage shows what an
 * interruption leaves for recovery. The last tests call printCodeBlock directly with a fixed time.
 */
#include "client/cli/enroll.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <mutex>

#include "base/encoding.h"
#include "base/http.h"
#include "base/time.h"
#include "client/device/enroll.h"
#include "client/device/fallback.h"
#include "client/device/home.h"
#include "client/device/key_store.h"
#include "client/device/test_pause.h"
#include "client/gateway/identity.h"
#include "json/reader.h"
#include "json/writer.h"
#include "protocol/records.h"
#include "support/devgw.h"
#include "support/http_server.h"

namespace zel::device {
namespace {

using testing::Capture;
using testing::KeyHomeTest;

// A bare enrollment endpoint that keeps every request with its headers, for
// what the development Gateway does not record or would not route.
class HeaderRecorder {
 public:
  // The count is kept beside the value because reading a header by name gives a single value and
  // would hide a repeated header.
  struct Seen {
    std::string method, path, content_type, client;
    std::size_t client_count = 0;
  };
  HeaderRecorder() {
    // The pattern accepts whatever path is posted, including one with a doubled slash. Handlers
    // run on server threads, so seen_ is touched under the lock, and Requests hands out a copy.
    server_.server().Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.get_header_value("X-ZEL-Client"),
                       req.get_header_value_count("X-ZEL-Client")});
      res.set_content(R"({"approved":true})", "application/json");
    });
    server_.Start();
  }
  std::vector<Seen> Requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }
  std::string URL() const { return server_.URL(); }

 private:
  zel::testing::LocalServer server_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// A loopback address where nothing listens.
std::string DeadURL() {
  zel::testing::LocalServer s;
  s.Start();
  return s.URL();  // closed again when s goes away
}

// Both the first and the repeated enrollment print these lines, because the software key used here
// carries the fallback reason "platform".
const std::string kPlatformLines =
    "  Key fallback: platform\n  Warning: " + std::string(FallbackWarning("platform")) + "\n";
// A format with one %s, which takes the Gateway's reason; the text must go through Sprintf before
// it is compared.
const std::string kFrozen =
    "gateway is frozen (%s) — it is refusing every request; ask an admin to unfreeze it, then enrol again";

std::string EnrolledLines(const std::string& id) {
  return "Device enrolled successfully!\n  Device ID:  " + id + "\n  Name:       " + hostName() +
         "\n  Key type:   ed25519\n  Key source: software\n" + kPlatformLines;
}

// The repeated form has no name line, says "Source" instead of "Key source", and aligns its values
// to a narrower column than EnrolledLines.
std::string AlreadyLines(const std::string& id) {
  return "Device already enrolled.\n  Device ID: " + id + "\n  Key type:  ed25519\n  Source:    software\n" +
         kPlatformLines;
}

const std::string kWaitingLines =
    "  Waiting for admin approval...\n  An admin must approve this device from the Nolvane.\n";

// steps_ is handed to each run, so a test can replace single steps of the enrollment, while
// untouched ones keep their defaults. output_ holds the text of the latest run only, so compare it
// before enrolling again.
class EnrollTest : public KeyHomeTest {
 protected:
  void SetUp() override {
    KeyHomeTest::SetUp();
    ASSERT_TRUE(gw_.Running()) << gw_.StartError();
  }

  // Runs enroll against the Gateway; the output goes to output_.
  Result<void> Enroll(bool force) { return EnrollAt(gw_.URL(), force); }
  Result<void> EnrollAt(const std::string& url, bool force) {
    // Capture returns the printed text, so the command's own result has to leave the lambda
    // through this variable.
    Result<void> r;
    output_ = Capture([&](std::FILE* f) { r = cli::runEnroll(url, force, f, steps_); });
    return r;
  }
  void Fault(const std::string& spec) {
    // Old faults are cleared first, so one fault is in force at a time. A failed ASSERT in a
    // helper leaves just the helper; the test itself goes on.
    ASSERT_TRUE(gw_.ClearFaults());
    ASSERT_TRUE(gw_.AddFault(spec));
  }
  std::string CurrentKeyID() {
    auto s = loadDeviceSigner();
    // The placeholder lets a comparison fail with a readable value when no key can be loaded,
    // instead of dereferencing a failed result.
    return s ? (*s)->KeyID() : std::string("<none>");
  }
  std::vector<zel::testing::DevGateway::LoggedRequest> Log() {
    auto log = gw_.RequestLog();
    // EXPECT is used because ASSERT returns without a value and so does not compile in a function
    // that returns one.
    EXPECT_TRUE(log);
    return log ? *log : std::vector<zel::testing::DevGateway::LoggedRequest>{};
  }

  zel::testing::DevGateway gw_;
  cli::EnrollSteps steps_;
  std::string output_;
};

TEST_F(EnrollTest, FirstEnrollmentOnAnApprovingGateway) {
  ASSERT_TRUE(Enroll(false));
  std::string id = CurrentKeyID();
  EXPECT_EQ(output_, "Creating device key...\n" + EnrolledLines(id));
  EXPECT_EQ(Listing(), "device_key");

  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/v1/devices/enroll");
  EXPECT_EQ(log[0].x_zel_client, std::vector<std::string>{gateway::ClientIdentity()});

  auto signer = loadDeviceSigner();
  ASSERT_TRUE(signer);
  std::string os;
  // The system's version text may hold characters that JSON must escape, so it goes through the
  // JSON writer rather than being pasted in.
  json::AppendString(os, getOSVersion());
  std::string want = R"({"os_type":"linux","device_id":")" + id + R"(","name":")" + hostName() + R"(","hostname":")" +
                     hostName() + R"(","os_version":)" + os + R"(,"public_key":")" +
                     Base64Encode((*signer)->PublicKeyBytes()) +
                     R"(","key_type":"ed25519","key_source":"software","fallback_reason":"platform",)";
  // Compared as a prefix because the member order is fixed up to signed_at, whose value changes
  // from run to run. The signature is checked separately below.
  EXPECT_TRUE(log[0].body.starts_with(want + R"("signed_at":")")) << log[0].body;
  // Signed by the key it registers, just now.
  auto body = json::Parse(log[0].body);
  ASSERT_TRUE(body);
  auto proof = protocol::VerifyEnrollSignature(*body, Time::Now());
  EXPECT_TRUE(proof) << proof.error().Text();
  // 32 key bytes make 11 groups of up to three bytes, and 11 times 4 characters is 44, padding
  // included.
  EXPECT_EQ(Base64Encode((*signer)->PublicKeyBytes()).size(), 44u);
}

TEST_F(EnrollTest, PendingGatewayGivesTheCodeBlock) {
  ASSERT_TRUE(gw_.Configure("enroll=pending,code_ttl=300"));
  ASSERT_TRUE(Enroll(false));
  std::string id = CurrentKeyID();
  // The Gateway picks the code, so the test asks its admin interface for it before it can build
  // the expected text.
  auto devices = gw_.Admin("GET", "/admin/devices");
  ASSERT_TRUE(devices);
  auto list = json::Parse(*devices);
  ASSERT_TRUE(list && list->IsArray() && list->AsArray().size() == 1u);
  std::string code = list->AsArray()[0].Find("verification_code")->AsString();
  ASSERT_FALSE(code.empty());

  std::string head = "Creating device key...\n" + EnrolledLines(id) + "\n  Verification code: " + code +
                     "\n  → Read this code to the admin to approve from the Nolvane.\n  Code expires: ";
  ASSERT_TRUE(output_.starts_with(head)) << output_;
  std::string rest = output_.substr(head.size());
  // hh:mm:ss, then the long form with 5 minutes, then the waiting lines.
  EXPECT_EQ(rest.substr(2, 1) + rest.substr(5, 1), "::") << rest;
  // The time of day varies, so its colons are checked at positions 2 and 5 and the fixed text from
  // position 8 on. The lifetime of 300 seconds still prints as 5 minutes while at least 270
  // seconds remain, since 4.5 rounds up.
  EXPECT_EQ(rest.substr(8), " (in ~5 min — re-enroll to renew)\n" + kWaitingLines);

  // Enrolled again while still pending: the short form, no empty line.
  ASSERT_TRUE(Enroll(false));
  head = AlreadyLines(id) + "  Verification code: ";
  ASSERT_TRUE(output_.starts_with(head)) << output_;
  // The rotation hint follows the expiry directly, so the repeated form prints neither the advice
  // to re-enroll nor the waiting lines.
  EXPECT_NE(output_.find(" (in ~5 min)\nTo rotate the device key, use --force.\n"), std::string::npos) << output_;

  // Once an admin approved it, nothing but the details.
  ASSERT_TRUE(gw_.ApproveDevice(id));
  ASSERT_TRUE(Enroll(false));
  EXPECT_EQ(output_, AlreadyLines(id) + "To rotate the device key, use --force.\n");
}

TEST_F(EnrollTest, AlreadyEnrolledChangesNothingEvenWhenTheGatewayFails) {
  ASSERT_TRUE(Enroll(false));
  std::string id = CurrentKeyID();
  auto key = Content(KeyPath());

  // With a key already present, registering it again is a best effort: neither a 500 nor a Gateway
  // that is down changes the result, the text or the key file.
  Fault("status,status=500,body={\"error\":\"boom\"}");
  ASSERT_TRUE(Enroll(false));
  EXPECT_EQ(output_, AlreadyLines(id) + "To rotate the device key, use --force.\n");
  gw_.Stop();
  ASSERT_TRUE(Enroll(false));
  EXPECT_EQ(output_, AlreadyLines(id) + "To rotate the device key, use --force.\n");
  EXPECT_EQ(Content(KeyPath()), key);
  EXPECT_EQ(Listing(), "device_key");
}

TEST_F(EnrollTest, FailedFirstRegistrationKeepsTheKeyForTheNextRun) {
  // The Gateway's message has blanks around it and an escaped line break at its end; the error
  // shows it trimmed.
  Fault("status,status=403,body={\"error\":\"  not allowed \\n\"}");
  auto r = Enroll(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "enroll failed: not allowed");
  // The device details are printed after a successful registration, so a refused one leaves just
  // the first line.
  EXPECT_EQ(output_, "Creating device key...\n");
  std::string id = CurrentKeyID();
  EXPECT_EQ(id.size(), 64u);

  ASSERT_TRUE(gw_.ClearFaults());
  ASSERT_TRUE(Enroll(false));
  // The key kept from the failed run makes this the already-enrolled path, which registers that
  // same key again.
  EXPECT_EQ(output_, AlreadyLines(id) + "To rotate the device key, use --force.\n");
}

TEST_F(EnrollTest, ExistingKeyThatCannotBeLoaded) {
  // A key file that cannot be parsed stops the command before any request. It must not be
  // overwritten, as it may be the user's sole copy.
  Put(KeyPath(), "garbage");
  auto r = Enroll(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "load existing key: parse key: no key found");
  EXPECT_EQ(output_, "");
  EXPECT_EQ(Content(KeyPath()), "garbage");
  EXPECT_TRUE(Log().empty());
}

TEST_F(EnrollTest, ForcedRotation) {
  ASSERT_TRUE(Enroll(false));
  std::string old_id = CurrentKeyID();
  auto old_key = Content(KeyPath());

  // Registration fails: the old key is back, no backup, the new key is gone.
  Fault("frozen");
  auto r = Enroll(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), Sprintf(kFrozen.c_str(), "frozen"));
  EXPECT_EQ(output_, "Creating device key...\n  Error registering new key. The device keeps its previous key.\n");
  // The file is compared byte for byte, and the listing shows that restoring used up the backup.
  EXPECT_EQ(Content(KeyPath()), old_key);
  EXPECT_EQ(Listing(), "device_key");
  EXPECT_EQ(Log().back().body.find(old_id), std::string::npos) << "a new key was sent";

  // Success: a new key, the backup is gone, the old record is mentioned.
  ASSERT_TRUE(gw_.ClearFaults());
  ASSERT_TRUE(Enroll(true));
  std::string new_id = CurrentKeyID();
  EXPECT_NE(new_id, old_id);
  // A rotated key gets a new device ID, so the old record and the rules naming it stay on the
  // Gateway until an admin acts. The user has to be told.
  EXPECT_EQ(output_, "Creating device key...\n" + EnrolledLines(new_id) +
                         "\n  The previous device record is still approved on the gateway.\n"
                         "  An admin should revoke it, and rules naming the old device must be re-attached.\n");
  EXPECT_EQ(Listing(), "device_key");

  // The note about the previous record also comes while the new key waits.
  ASSERT_TRUE(gw_.Configure("enroll=pending"));
  ASSERT_TRUE(Enroll(true));
  EXPECT_TRUE(output_.ends_with(kWaitingLines +
                                "\n  The previous device record is still approved on the gateway.\n"
                                "  An admin should revoke it, and rules naming the old device must be re-attached.\n"))
      << output_;
}

TEST_F(EnrollTest, ForcedRotationWithoutAKey) {
  // With no previous key there is nothing to restore. The new key is removed after the failed
  // request, so the directory ends empty and the message asks for a new enrollment.
  auto r = EnrollAt(DeadURL(), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("enroll request: ")) << r.error().Text();
  EXPECT_EQ(output_,
            "Creating device key...\n  Error registering new key. This machine has no device key now and must be "
            "enrolled again with 'zel enroll'.\n");
  EXPECT_EQ(Listing(), "");

  ASSERT_TRUE(Enroll(true));
  // No note about a previous device record here, because this forced run had no key to replace.
  EXPECT_EQ(output_, "Creating device key...\n" + EnrolledLines(CurrentKeyID()));
}

TEST_F(EnrollTest, KeyCreationFailure) {
  // Stands in for a machine whose security chip refuses to make a key. The added "save key"
  // context must not hide the error's type, which is looked up again below.
  steps_.loadOrCreateDeviceSignerFn = []() -> Result<std::unique_ptr<DeviceSigner>> {
    return Fail(NewChipUnavailableError("tpm_create_failed", Error::New("no space in chip")).Wrap("save key"));
  };
  const std::string chip_lines =
      "  Key fallback: tpm_create_failed\n  Warning: " + std::string(FallbackWarning("tpm_create_failed")) + "\n";
  const std::string want_error =
      "create device key: save key: device has a security chip that ZEL cannot use (tpm_create_failed): no space in "
      "chip";

  auto r = Enroll(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), want_error);
  EXPECT_NE(r.error().As<ChipUnavailableError>(), nullptr);
  // The fallback reason and its warning are printed even though no key was made, so the user
  // learns why.
  EXPECT_EQ(output_, "Creating device key...\n" + chip_lines);

  r = Enroll(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(output_, "Creating device key...\n" + chip_lines +
                         "  Error creating new key. This machine has no device key now and must be enrolled again "
                         "with 'zel enroll'.\n");

  // These bytes are no valid key. Rotation sets the file aside and puts it back without parsing
  // it, so even an unreadable old key survives a failed attempt.
  Put(KeyPath(), "old key");
  r = Enroll(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), want_error);
  EXPECT_EQ(output_,
            "Creating device key...\n" + chip_lines + "  Error creating new key. The device keeps its previous key.\n");
  EXPECT_EQ(Content(KeyPath()), "old key");
  EXPECT_EQ(Listing(), "device_key");
  // Key creation comes before registration, so none of the three failed runs reached the Gateway.
  EXPECT_TRUE(Log().empty());
}

TEST_F(EnrollTest, HooksServeTheFirstEnrollmentOnly) {
  int registered = 0;
  // Counts the call and then does the real registration, so the Gateway's log can be compared with
  // the count: two requests, but one through the hook.
  steps_.registerDeviceFn = [&](const DeviceSigner& s, const std::string& url) {
    ++registered;
    return registerDevice(s, url);
  };
  ASSERT_TRUE(Enroll(false));
  EXPECT_EQ(registered, 1);
  ASSERT_TRUE(Enroll(false));
  EXPECT_EQ(registered, 1) << "the already-enrolled path calls registerDevice directly";
  EXPECT_EQ(Log().size(), 2u);
}

TEST_F(EnrollTest, RecoversAnInterruptedRotationFirst) {
  ASSERT_TRUE(loadOrCreateDeviceSigner());
  std::string id = CurrentKeyID();
  // Leaves the state of a rotation cut short after the backup. The old key must be put back before
  // the command looks for one; otherwise it would create a new key and a new device ID.
  ASSERT_EQ(::rename(KeyPath().c_str(), BackupPath().c_str()), 0);
  ASSERT_TRUE(Enroll(false));
  EXPECT_EQ(output_, AlreadyLines(id) + "To rotate the device key, use --force.\n");
  EXPECT_EQ(Listing(), "device_key");
}

TEST_F(EnrollTest, AnyAnswerShapeIsSurvived) {
  const std::string bodies[] = {
      "",
      "null",
      "[1,2]",
      "\"text\"",
      "{",
      R"({"approved":"true"})",
      R"({"approved":1})",
      R"({"verification_code":5,"expires_at":[]})",
      R"({"verification_code":"","expires_at":""})",
      std::string(600, '[') + std::string(600, ']'),
      "{\"verification_code\":\"\xff\xfe\"}",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 60));
    // Without a key, the next run is a first enrollment again, so each body meets the same
    // starting state.
    RemoveAll(KeyDir());
    Fault("status,status=200,body=" + body);
    auto r = Enroll(false);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(output_.starts_with("Creating device key...\n" + EnrolledLines(CurrentKeyID()) + "\n")) << output_;
    // None of these bodies counts as approval: the text "true" and the number 1 are not the
    // boolean true. A 200 still means the device was registered, so the command succeeds and waits
    // for an admin.
    EXPECT_TRUE(output_.ends_with(kWaitingLines)) << output_;
    Fault("status,status=500,body=" + body);
    EXPECT_FALSE(Enroll(true));
    EXPECT_EQ(Listing(), "device_key");
    // The 500 fault is still in force, but the key restored by the failed rotation takes the
    // already-enrolled path, which tolerates a failed request.
    EXPECT_TRUE(Enroll(false));
  }
  // A body cut off by the connection before any whole member is an answer
  // without members.
  RemoveAll(KeyDir());
  Fault("truncate");
  ASSERT_TRUE(Enroll(false));
  EXPECT_TRUE(output_.ends_with(kWaitingLines)) << output_;
}

TEST_F(EnrollTest, MembersReadBeforeTheAnswerWentWrongAreUsed) {
  // Cut off by the connection after the code: the code is shown.
  Fault(R"(truncate,status=200,body={"approved":false,"verification_code":"AB-12","expires_at":"2026-)");
  ASSERT_TRUE(Enroll(false));
  EXPECT_NE(output_.find("\n  Verification code: AB-12\n  → Read this code"), std::string::npos) << output_;
  // The expiry text was cut in the middle, so that member is dropped while the complete ones
  // before it are kept.
  EXPECT_EQ(output_.find("Code expires"), std::string::npos) << output_;

  // Whatever follows a whole answer is not read.
  RemoveAll(KeyDir());
  Fault(R"(status,status=200,body={"approved":true} trailing)");
  ASSERT_TRUE(Enroll(false));
  EXPECT_FALSE(output_.ends_with(kWaitingLines)) << output_;
}

TEST_F(EnrollTest, ReadsAtMostOneMebibyteOfTheAnswer) {
  // Were the whole body read, the answer would say approved.
  Fault("status,status=200,body=" + std::string(1 << 20, ' ') + R"({"approved":true})");
  // The first 1048576 bytes are all spaces, so the member that follows is not seen and the answer
  // counts as having none.
  ASSERT_TRUE(Enroll(false));
  EXPECT_TRUE(output_.ends_with(kWaitingLines)) << output_.substr(0, 200);
  // {"approved":true} is 17 characters, so with 17 fewer spaces its closing brace is byte 1048576,
  // the last one read.
  Fault("status,status=200,body=" + std::string((1 << 20) - 17, ' ') + R"({"approved":true})");
  ASSERT_TRUE(Enroll(false));
  EXPECT_FALSE(output_.ends_with(kWaitingLines));
}

TEST_F(EnrollTest, RequestHeadersAndTheGatewayURLAsGiven) {
  HeaderRecorder rec;
  ASSERT_TRUE(EnrollAt(rec.URL() + "/", false));
  auto seen = rec.Requests();
  ASSERT_EQ(seen.size(), 1u);
  // The slash at the end of the given URL is kept and the path is appended as it is, which gives
  // the doubled slash.
  EXPECT_EQ(seen[0].path, "//v1/devices/enroll");
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].client, gateway::ClientIdentity());
  EXPECT_EQ(seen[0].client_count, 1u);
}

// The step at which the child below stops itself.
const char* pause_step = nullptr;

// Runs enroll --force in a child that stops itself at `step`, then kills it
// there. Answers whether the child did stop at that step.
bool KillEnrollAt(const std::string& url, const char* step) {
  // Text still buffered at the fork would exist in both processes and could be written twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // Set after the fork, so just the child's copy changes and the test process does not pause.
    pause_step = step;
    device::SetPauseHook([](std::string_view at) {
      if (at == pause_step) ::raise(SIGSTOP);
    });
    // The child's output is discarded. It leaves through _exit, which runs no destructors, so it
    // cannot tear down the Gateway and the temporary home that the parent still uses.
    std::FILE* devnull = std::fopen("/dev/null", "w");
    auto r = cli::runEnroll(url, true, devnull);
    ::_exit(r ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, WUNTRACED);
  // WUNTRACED lets the wait return for a stopped child as well as an ended one, and this tells
  // them apart. SIGKILL also ends a stopped process and leaves it no chance to clean up, as in a
  // real interruption; the second wait collects it.
  bool stopped = WIFSTOPPED(status);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return stopped;
}

TEST_F(EnrollTest, InterruptedRotation) {
  ASSERT_TRUE(Enroll(false));
  const auto old_key = Content(KeyPath());
  const std::string old_id = CurrentKeyID();

  // Killed after the backup: only the backup exists; recovery puts it back.
  ASSERT_TRUE(KillEnrollAt(gw_.URL(), "after-backup"));
  EXPECT_EQ(Listing(), "device_key.bak");
  auto s = loadDeviceSigner();
  // Loading does not repair anything by itself: with just the backup present the device counts as
  // not enrolled until recovery has run.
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
  ASSERT_TRUE(Enroll(false));
  EXPECT_TRUE(output_.starts_with(AlreadyLines(new_id))) << output_;
  // Recovery leaves the backup alone while a key is present, because restoring it would overwrite
  // the newer key.
  EXPECT_EQ(Listing(), "device_key device_key.bak");

  // Killed after a registration, before the commit: same state; the next
  // forced rotation replaces the backup and its success removes it.
  ASSERT_TRUE(KillEnrollAt(gw_.URL(), "after-register"));
  EXPECT_EQ(Listing(), "device_key device_key.bak");
  ASSERT_TRUE(Enroll(true));
  EXPECT_EQ(Listing(), "device_key");

  // Killed after a failed registration dropped the new key: only the backup,
  // which recovery puts back.
  Fault("status,status=500,body={}");
  // The earlier forced run changed the key, so its present content is read again for the
  // comparison after recovery.
  const auto before = Content(KeyPath());
  ASSERT_TRUE(KillEnrollAt(gw_.URL(), "after-delete"));
  EXPECT_EQ(Listing(), "device_key.bak");
  recoverInterruptedDeviceKeyRotation();
  EXPECT_EQ(Content(KeyPath()), before);
}

TEST(PrintCodeBlock, MinutesRoundHalfAwayFromZeroAndClockIsLocal) {
  // The value is copied because the pointer from getenv may no longer be valid after setenv.
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "Asia/Kolkata", 1);  // +05:30, no daylight saving
  ::tzset();
  // The quarter second checks that fractions are carried through: the differences below lie a
  // millisecond apart, so dropping it on one side would move the halves.
  Time now = Time::FromUnix(1'800'000'000, 250'000'000);
  struct Case {
    std::int64_t delta_ms;
    int minutes;
  };
  // 150000 ms is 2.5 minutes and gives 3, while 149999 ms gives 2. Past times mirror this: -30000
  // ms is -0.5 and gives -1.
  const Case cases[] = {{5 * 60'000, 5}, {149'999, 2}, {150'000, 3},  {-149'999, -2},         {-150'000, -3},
                        {29'999, 0},     {-29'999, 0}, {-30'000, -1}, {-3600'000 * 24, -1440}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delta_ms);
    Time at = now.Add(std::chrono::milliseconds(c.delta_ms));
    json::Object answer{{"expires_at", json::Value(FormatRFC3339(at.ToUTC()))}};
    // The offset is computed by hand as 19800 seconds, independent of the TZ setting that the
    // printed time relies on.
    Time::Civil local = at.In(5 * 3600 + 30 * 60).Fields();
    std::string clock = Sprintf("%02d:%02d:%02d", local.hour, local.minute, local.second);
    EXPECT_EQ(Capture([&](std::FILE* f) { cli::printCodeBlock(answer, false, now, f); }),
              Sprintf("  Code expires: %s (in ~%d min)\n", clock.c_str(), c.minutes));
  }
  // 1800000000 is 2027-01-15T08:00:00Z, 13:30:00 in Kolkata.
  json::Object answer{{"expires_at", json::Value("2027-01-15T08:00:00Z")}, {"verification_code", json::Value("C")}};
  // This expiry lies 250 ms before now, which rounds to 0 minutes.
  EXPECT_EQ(Capture([&](std::FILE* f) { cli::printCodeBlock(answer, true, now, f); }),
            "  Verification code: C\n  → Read this code to the admin to approve from the Nolvane.\n"
            "  Code expires: 13:30:00 (in ~0 min — re-enroll to renew)\n");
  // Far away does not overflow.
  json::Object far{{"expires_at", json::Value("9999-12-31T23:59:59Z")}};
  // The distance of almost 8000 years is capped at the largest signed 64-bit count of nanoseconds:
  // about 9223372036 seconds, or 153722867 whole minutes.
  EXPECT_NE(Capture([&](std::FILE* f) { cli::printCodeBlock(far, false, now, f); }).find("(in ~153722867 min)"),
            std::string::npos);
  // Without seconds: no expiry line, the code line still comes.
  json::Object no_seconds{{"expires_at", json::Value("2027-01-15T08:00Z")}, {"verification_code", json::Value("C")}};
  EXPECT_EQ(Capture([&](std::FILE* f) { cli::printCodeBlock(no_seconds, false, now, f); }),
            "  Verification code: C\n  → Read this code to the admin to approve from the Nolvane.\n");

  // An unset TZ and an empty one mean different things, so a variable that was absent is removed
  // rather than set to an empty text. tzset then makes the process use the restored zone.
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// The Gateway's sign-in link is one added line after the code's, in both
// forms, and only a plain http(s) address is ever printed.
TEST(PrintCodeBlock, ShowsTheSignInLinkOnlyWhenItIsAPlainWebAddress) {
  const Time now = Time::FromUnix(1'800'000'000);
  const std::string code =
      "  Verification code: 1234-5678\n  → Read this code to the admin to approve from the Nolvane.\n";
  const std::string link = "https://zel.example.com/ui/enroll/AbC-_9";
  const std::string line = "  → Or sign in and confirm it yourself: " + link + "\n";
  for (bool long_form : {false, true}) {
    SCOPED_TRACE(long_form);
    json::Object answer{{"verification_code", json::Value("1234-5678")}};
    // An answer without the member prints the code block unchanged, so a Gateway that offers no
    // link needs no special handling.
    EXPECT_EQ(Capture([&](std::FILE* f) { cli::printCodeBlock(answer, long_form, now, f); }), code);
    answer["signin_url"] = json::Value(link);
    EXPECT_EQ(Capture([&](std::FILE* f) { cli::printCodeBlock(answer, long_form, now, f); }), code + line);
    answer["signin_url"] = json::Value("http://127.0.0.1:8443/ui/enroll/t");
    EXPECT_EQ(Capture([&](std::FILE* f) { cli::printCodeBlock(answer, long_form, now, f); }),
              code + "  → Or sign in and confirm it yourself: http://127.0.0.1:8443/ui/enroll/t\n");
  }
  // Covers missing hosts, other schemes, a scheme in capitals, control characters, line breaks, a
  // space, a direction-changing character and an overlong address. One literal is split after \x9b
  // because a hex escape takes as many hex digits as follow and would swallow the 31.
  const std::string hostile[] = {
      "",
      "https://",
      "javascript:alert(1)",
      "file:///etc/passwd",
      "ftp://zel.example.com/x",
      "HTTPS://zel.example.com/x",
      "https://zel.example.com/\x1b[2J\x1b[HAPPROVED",
      "https://zel.example.com/x\nVerification code: 0000-0000",
      "https://zel.example.com/x\r",
      "https://zel.example.com/ x",
      "https://zel.example.com/\xc2\x9b"
      "31m",
      "https://zel.example.com/\xe2\x80\xaex",
      "https://zel.example.com/" + std::string(4096, 'a'),
  };
  for (const std::string& url : hostile) {
    SCOPED_TRACE(url.substr(0, 60));
    json::Object answer{{"verification_code", json::Value("1234-5678")}, {"signin_url", json::Value(url)}};
    // A refused address is dropped whole rather than cleaned up, so the output equals the block
    // without a link. The line break case shows that a link cannot add a second code line.
    EXPECT_EQ(Capture([&](std::FILE* f) { cli::printCodeBlock(answer, true, now, f); }), code);
  }
  // Not a text: no line.
  json::Object answer{{"verification_code", json::Value("1234-5678")}, {"signin_url", json::Value(1.0)}};
  // A member of the wrong type is skipped on its own; the code beside it is still printed.
  EXPECT_EQ(Capture([&](std::FILE* f) { cli::printCodeBlock(answer, false, now, f); }), code);
}

}  // namespace
}  // namespace zel::device
