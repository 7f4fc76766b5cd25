#include "client/device/enroll.h"

#include <sys/utsname.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/http.h"
#include "client/device/fallback.h"
#include "client/device/key_store.h"
#include "client/device/test_pause.h"
#include "client/gateway/client.h"
#include "client/gateway/identity.h"
#include "json/reader.h"
#include "json/writer.h"
#include "protocol/keys.h"

namespace zel::device {

std::function<Result<std::unique_ptr<DeviceSigner>>()> loadOrCreateDeviceSignerFn = loadOrCreateDeviceSigner;
std::function<Result<json::Object>(const DeviceSigner&, const std::string&)> registerDeviceFn = registerDevice;

namespace {

constexpr std::size_t kMaxAnswer = 1 << 20;
constexpr std::chrono::seconds kEnrollTimeout{10};

#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

void Print(std::FILE* out, std::string_view text) { std::fwrite(text.data(), 1, text.size(), out); }

// "p256" when that is the name of the signer's key type, else "ed25519".
std::string KeyTypeName(const DeviceSigner& signer) {
  return protocol::String(signer.KeyType()) == "p256" ? "p256" : "ed25519";
}

// The member as a non-empty string, or nullptr.
const std::string* NonEmptyString(const json::Object& o, std::string_view name) {
  auto it = o.find(name);
  if (it == o.end() || !it->second.IsString() || it->second.AsString().empty()) return nullptr;
  return &it->second.AsString();
}

bool Approved(const json::Object& answer) {
  auto it = answer.find("approved");
  return it != answer.end() && it->second.IsBool() && it->second.AsBool();
}

// Whole minutes from now until `then`, rounded to the nearest minute with
// halves away from zero. The difference saturates at about ±292 years.
std::int64_t MinutesUntil(const Time& then, const Time& now) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMinute = 60'000'000'000;
  std::int64_t seconds = then.Unix() - now.Unix();  // both within years 0..9999: no overflow
  std::int64_t d = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &d) ||
      __builtin_add_overflow(d, std::int64_t{then.Nanosecond()} - now.Nanosecond(), &d)) {
    d = seconds < 0 ? kMin : kMax;
  }
  std::int64_t r = d % kMinute;
  std::int64_t rounded;
  if (d < 0) {
    r = -r;
    if (r + r < kMinute) {
      rounded = d + r;
    } else if (__builtin_sub_overflow(d, kMinute - r, &rounded)) {
      rounded = kMin;
    }
  } else if (r + r < kMinute) {
    rounded = d - r;
  } else if (__builtin_add_overflow(d, kMinute - r, &rounded)) {
    rounded = kMax;
  }
  return rounded / kMinute;
}

}  // namespace

std::string osVersionFrom(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::string("linux/") + kArch;
  if (text->size() > 60) text->resize(60);
  return *text;
}

std::string getOSVersion() { return osVersionFrom("/proc/version"); }

std::string hostName() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return u.nodename;
}

void printCodeBlock(const json::Object& answer, bool long_form, const Time& now, std::FILE* out) {
  if (const std::string* code = NonEmptyString(answer, "verification_code")) {
    Print(out, "  Verification code: " + *code + "\n");
    Print(out, "  → Read this code to the admin to approve from the Nolvane.\n");
  }
  const std::string* expires = NonEmptyString(answer, "expires_at");
  if (expires == nullptr) return;
  auto at = ParseRFC3339(*expires);
  if (!at) return;
  Time::Civil local = at->Local().Fields();
  std::string clock = Sprintf("%02d:%02d:%02d", local.hour, local.minute, local.second);
  long long minutes = MinutesUntil(*at, now);
  Print(out, long_form ? Sprintf("  Code expires: %s (in ~%lld min — re-enroll to renew)\n", clock.c_str(), minutes)
                       : Sprintf("  Code expires: %s (in ~%lld min)\n", clock.c_str(), minutes));
}

Result<json::Object> registerDevice(const DeviceSigner& signer, const std::string& gateway_url) {
  std::string host = hostName();

  // Members in this order, all strings.
  std::string body = "{";
  auto member = [&](std::string_view name, std::string_view value) {
    if (body.size() > 1) body += ',';
    json::AppendString(body, name);
    body += ':';
    json::AppendString(body, value);
  };
  member("os_type", "linux");
  member("device_id", signer.KeyID());
  member("name", host);
  member("hostname", host);
  member("os_version", getOSVersion());
  member("public_key", Base64Encode(signer.PublicKeyBytes()));
  member("key_type", KeyTypeName(signer));
  member("key_source", protocol::String(signer.Source()));
  if (std::string reason = signer.FallbackReason(); !reason.empty()) {
    member("fallback_reason", mapWireFallbackReason(reason));
  }
  body += '}';

  http::Request req;
  req.method = "POST";
  req.url = gateway_url + "/v1/devices/enroll";
  req.headers = {{"Content-Type", "application/json"}, {"X-ZEL-Client", gateway::ClientIdentity()}};
  req.body = std::move(body);
  req.timeout = kEnrollTimeout;
  req.max_body = kMaxAnswer;

  int status = 0;
  std::string answer_body;
  if (auto resp = http::Do(req)) {
    status = resp->status;
    answer_body = std::move(resp->body);
  } else {
    // An answer whose body could not be read whole still counts as an
    // answer: its status decides, and its members count as absent.
    const auto* transport = resp.error().As<http::TransportError>();
    if (transport == nullptr || transport->status == 0) return Fail(resp.error().Wrap("enroll request"));
    status = transport->status;
  }

  json::Object answer;
  if (auto v = json::Parse(answer_body); v && v->IsObject()) answer = std::move(v->AsObject());

  if (status == 200) return answer;
  auto code = answer.find("code");
  if (code != answer.end() && code->second.IsString() && code->second.AsString() == "system_frozen") {
    const std::string* state = NonEmptyString(answer, "state");
    return Fail(
        Errorf("gateway is frozen (%s) — it is refusing every request; ask an admin to unfreeze it, then enrol again",
               state != nullptr ? state->c_str() : "frozen"));
  }
  return Fail(Errorf("enroll failed: %s", gateway::ErrorMessage(answer_body, status).c_str()));
}

Result<void> runEnroll(const std::string& gateway_url, bool force, std::FILE* out) {
  recoverInterruptedDeviceKeyRotation();

  bool had_key = false;
  if (force) {
    had_key = hasDeviceKey();
    backupDeviceKey();
    pauseForTest("after-backup");
  }

  if (!force && hasDeviceKey()) {
    auto signer = loadOrCreateDeviceSigner();
    if (!signer) {
      reportChipError(signer.error(), out);
      return Fail(signer.error().Wrap("load existing key"));
    }
    const DeviceSigner& s = **signer;
    Print(out, "Device already enrolled.\n");
    Print(out, "  Device ID: " + s.KeyID() + "\n");
    Print(out, "  Key type:  " + std::string(protocol::String(s.KeyType())) + "\n");
    Print(out, "  Source:    " + std::string(protocol::String(s.Source())) + "\n");
    printFallback(s, out);
    // A failed re-registration changes nothing here and is not reported.
    if (auto answer = registerDevice(s, gateway_url); answer && !Approved(*answer)) {
      printCodeBlock(*answer, false, Time::Now(), out);
    }
    Print(out, "To rotate the device key, use --force.\n");
    return {};
  }

  Print(out, "Creating device key...\n");
  auto signer = loadOrCreateDeviceSignerFn();
  if (!signer) {
    reportChipError(signer.error(), out);
    if (force) {
      Print(out, restoreDeviceKey() ? "  Error creating new key. The device keeps its previous key.\n"
                                    : "  Error creating new key. This machine has no device key now and must be "
                                      "enrolled again with 'zel enroll'.\n");
    }
    return Fail(signer.error().Wrap("create device key"));
  }
  const DeviceSigner& s = **signer;
  pauseForTest("after-create");

  std::string host = hostName();
  std::string key_type = KeyTypeName(s);
  auto answer = registerDeviceFn(s, gateway_url);
  if (!answer) {
    if (force) {
      deleteDeviceKey();
      pauseForTest("after-delete");
      Print(out, restoreDeviceKey() ? "  Error registering new key. The device keeps its previous key.\n"
                                    : "  Error registering new key. This machine has no device key now and must "
                                      "be enrolled again with 'zel enroll'.\n");
    }
    return Fail(answer.error());
  }
  if (force) {
    pauseForTest("after-register");
    commitDeviceKey();
  }

  Print(out, "Device enrolled successfully!\n");
  Print(out, "  Device ID:  " + s.KeyID() + "\n");
  Print(out, "  Name:       " + host + "\n");
  Print(out, "  Key type:   " + key_type + "\n");
  Print(out, "  Key source: " + std::string(protocol::String(s.Source())) + "\n");
  printFallback(s, out);
  if (!Approved(*answer)) {
    Print(out, "\n");
    printCodeBlock(*answer, true, Time::Now(), out);
    Print(out, "  Waiting for admin approval...\n");
    Print(out, "  An admin must approve this device from the Nolvane.\n");
  }
  if (force && had_key) {
    Print(out, "\n  The previous device record is still approved on the gateway.\n");
    Print(out, "  An admin should revoke it, and rules naming the old device must be re-attached.\n");
  }
  return {};
}

}  // namespace zel::device
