// Run: from a user and a host to a running, recorded ssh session that an
// approved short-lived certificate authorises.

#include <string_view>

#include "base/crypto.h"
#include "base/log.h"
#include "base/time.h"
#include "client/device/fallback.h"
#include "client/device/key_store.h"
#include "client/session/launch.h"
#include "client/session/probe.h"
#include "client/session/session.h"
#include "protocol/keys.h"

namespace zel::session {
namespace {

constexpr std::string_view kNotEnrolled =
    "device not enrolled. Run 'zel enroll' first. If this device was enrolled before, its key lived in the "
    "security chip (or key file) that is no longer available, and an admin should revoke the old device.";

constexpr const char* kChipAvailableWarning =
    "This machine now has a security chip. The device keeps working with its key kept as a file on disk, and "
    "nothing needs to be done right now. Moving the key into the chip needs a new enrolment that an admin must "
    "approve, and the device cannot connect while it waits for approval. Arrange it with your administrator "
    "first.";

// Now in UTC, whole seconds, "Z".
std::string startedAtNow() { return FormatRFC3339(Time::FromUnix(Time::Now().Unix())); }

}  // namespace

Result<void> Session::Run(const std::string& user, const std::string& host, std::int64_t port) {
  say("Connecting to %s@%s via zero-trust...\n", user.c_str(), host.c_str());

  // Pin the Gateway's signing identity; every answer about the request is
  // checked against it from now on.
  if (auto id = gatewayClient_.FetchGatewayIdentity(); !id) {
    log::Printf("[ZEL] WARN: could not fetch gateway identity (%s) — proceeding without sig verify",
                id.error().Text().c_str());
  } else {
    gatewayClient_.SetGatewayVerifier(id->Verifier);
    say("Gateway: %s... (sig verify enabled)\n", id->SignerID.substr(0, 16).c_str());
  }

  device::recoverInterruptedDeviceKeyRotation();
  auto signer = device::loadDeviceSigner();
  if (!signer) {
    if (signer.error().Is(device::errDeviceNotEnrolled)) return Fail(Error::New(std::string(kNotEnrolled)));
    return Fail(signer.error().Wrap("device key error"));
  }
  const device::DeviceSigner& dev = **signer;
  const std::string key_id = dev.KeyID();
  say("Device: %s... (%s)\n", key_id.substr(0, 16).c_str(), std::string(protocol::String(dev.Source())).c_str());
  if (dev.FallbackReason() == device::kReasonChipAvailable) {
    say("Warning: %s\n", kChipAvailableWarning);
    say("  To move the key now: zel enroll --force (this device cannot connect until an admin approves it again)\n");
  }

  const char* source = "from --port";
  if (port <= 0) {
    auto choice = lookupPort(host, key_id);
    if (choice.ports.size() > 1) {
      say("Host has ports %s — using %lld; pick another with -p\n", formatInts(choice.ports).c_str(),
          static_cast<long long>(choice.port));
    }
    port = choice.port;
    source = "from gateway";
  }
  if (port > 0 && port != 22) say("Port: %lld (%s)\n", static_cast<long long>(port), source);

  const std::string advice = unreachableAdvice(host, port > 0 ? port : 22, kProbeTimeout);
  if (!probeReachable(host, port)) {
    say("\n⚠ %s\n  Asking for approval anyway — if someone is opening it for you now, this will go through.\n\n",
        advice.c_str());
  }

  auto eph = crypto::GenerateEd25519();
  if (!eph) return Fail(eph.error().Wrap("generate ephemeral key"));
  auto sig = dev.Sign(eph->public_key);
  if (!sig) return Fail(sig.error().Wrap("device sign failed"));

  protocol::CertRequestMsg msg;
  msg.Type = protocol::MessageType(protocol::MessageTypeCertRequest);
  msg.PublicKey.assign(eph->public_key.begin(), eph->public_key.end());
  msg.TargetHost = host;
  msg.TargetUser = user;
  msg.DeviceKeyID = key_id;
  msg.Signature = std::move(*sig);
  msg.Timestamp = Time::Now();

  auto accepted = gatewayClient_.RequestCert(msg);
  if (!accepted) {
    if (const auto* rejected = accepted.error().As<gateway::RequestError>()) {
      std::string note =
          device::adviseOnStuckDevice(rejected->StatusCode, rejected->Message, dev.Source(), device::hasSoftwareKey());
      if (!note.empty()) say("Note: %s\n\n", note.c_str());
    }
    return Fail(accepted.error());
  }
  // Only the ID is taken from this answer; the decision always comes from polling.
  const std::string request_id = accepted->RequestID;
  say("Request ID: %s\n", request_id.c_str());
  say("Waiting for approval...\n");

  auto cert = pollForCert(request_id, kApprovalTimeout);
  if (!cert) return Fail(cert.error());

  if (!probeReachable(host, port)) return Fail(Error::New(advice));

  say("Certificate received! Starting SSH session (recording on)...\n");
  recorder::SessionMeta meta;
  meta.SessionID = request_id;
  meta.User = user;
  meta.Host = host;
  meta.DeviceID = key_id;
  meta.GatewayURL = gatewayClient_.BaseURL();
  meta.RequestID = request_id;
  meta.StartedAt = startedAtNow();
  return spawnSSH(user, host, port, eph->private_key, *cert, meta);
}

}  // namespace zel::session
