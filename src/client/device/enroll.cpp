#include "client/device/enroll.h"

#include <sys/utsname.h>

#include <chrono>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/strings.h"
#include "base/time.h"
#include "client/device/fallback.h"
#include "client/gateway/client.h"
#include "client/gateway/identity.h"
#include "json/reader.h"
#include "json/writer.h"
#include "protocol/keys.h"
#include "protocol/records.h"

namespace zel::device {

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

}  // namespace

std::string osVersionFrom(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::string("linux/") + kArch;
  if (text->size() > 60) text->resize(60);
  return *text;
}

std::string getOSVersion() { return osVersionFrom("/proc/version"); }

std::string enrollKeyTypeName(const DeviceSigner& signer) {
  return protocol::String(signer.KeyType()) == "p256" ? "p256" : "ed25519";
}

std::string hostName() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return u.nodename;
}

// Registration does not go through gateway::Client: it is a request of its
// own, on a fresh HTTP client with a 10-second limit, carrying the Client's
// identity header but none of its other headers, and the answer's headers
// are not looked at, so the version gate never sees it (a 426 comes back as
// "enroll failed: " and the update-required text, like any other refusal).
// The body is signed with the device key it registers: the Gateway does not
// know that key yet, but the signature shows the sender holds it, and its
// time keeps a captured body from being replayed later.
Result<json::Object> registerDevice(const DeviceSigner& signer, const std::string& gateway_url) {
  protocol::EnrollRequest enroll;
  enroll.OSType = "linux";
  enroll.DeviceID = signer.KeyID();
  enroll.Name = hostName();
  enroll.Hostname = enroll.Name;
  enroll.OSVersion = getOSVersion();
  enroll.PublicKey = signer.PublicKeyBytes();
  enroll.KeyType = enrollKeyTypeName(signer);
  enroll.KeySource = protocol::String(signer.Source());
  if (std::string reason = signer.FallbackReason(); !reason.empty()) {
    enroll.FallbackReason = mapWireFallbackReason(reason);
  }

  auto signed_ok = protocol::SignEnrollRequest(
      enroll, Time::Now(), [&signer](std::span<const std::uint8_t> text) { return signer.Sign(text); });
  if (!signed_ok) return Fail(signed_ok.error().Wrap("sign enrollment"));

  http::Request req;
  req.method = "POST";
  req.url = gateway_url + "/v1/devices/enroll";
  req.headers = {{"Content-Type", "application/json"}, {"X-ZEL-Client", gateway::ClientIdentity()}};
  req.body = protocol::EncodeEnrollRequest(enroll);
  req.timeout = kEnrollTimeout;
  // Collected here so that what arrived before a read failure is kept.
  std::string answer_body;
  req.on_body = [&answer_body](std::string_view chunk) {
    const std::size_t room = kMaxAnswer - answer_body.size();
    answer_body.append(chunk.substr(0, room));
    return chunk.size() < room;
  };

  int status = 0;
  if (auto resp = http::Do(req)) {
    status = resp->status;
  } else {
    // An answer whose body could not be read whole still counts as an
    // answer: its status decides, with the members that arrived.
    const auto* transport = resp.error().As<http::TransportError>();
    if (transport == nullptr || transport->status == 0) return Fail(resp.error().Wrap("enroll request"));
    status = transport->status;
  }

  // Whatever members were read whole before the body was cut off or went
  // wrong are used; the others count as absent.
  json::Object answer = json::ParseMembersBeforeFailure(answer_body);

  if (status == 200) return answer;
  protocol::EnrollAnswer refusal = protocol::EnrollAnswerFrom(answer);
  if (refusal.Code == protocol::EnrollCodeSystemFrozen) {
    return Fail(
        Errorf("gateway is frozen (%s) — it is refusing every request; ask an admin to unfreeze it, then enrol again",
               refusal.State.empty() ? "frozen" : TerminalSafe(refusal.State).c_str()));
  }
  // The Gateway's reason from the members that arrived, so a cut-off answer
  // still gives it; a body that is no object at all is taken as it came.
  const std::string reason_body = answer.empty() ? answer_body : json::Write(json::Value(answer)).value_or("");
  return Fail(Errorf("enroll failed: %s", gateway::ErrorMessage(reason_body, status).c_str()));
}

}  // namespace zel::device
