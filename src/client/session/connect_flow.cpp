// Run: from a user and a host to a running, recorded ssh session that an
// approved short-lived certificate authorises.

#include <string_view>

#include "base/crypto.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "client/device/fallback.h"
#include "client/device/key_store.h"
#include "client/gateway/pins.h"
#include "client/session/certificate.h"
#include "client/session/launch.h"
#include "client/session/probe.h"
#include "client/session/session.h"
#include "protocol/keys.h"
#include "protocol/principal.h"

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

// The advice at the end of every refusal of a pinned Gateway.
std::string resetAdvice(const std::string& address) {
  return "Nothing was sent. If the Gateway's key was replaced on purpose, accept the new key with 'zel trust "
         "reset " +
         shellQuote(address) + "' and connect again.";
}

// The principal the certificate must carry: the login on the host the
// Gateway approved, which it names (canonically, inside the signed answer)
// since it may know the host under another of its names; a Gateway that
// does not bind names none, and the host asked for counts (or the bare
// login, below).
Result<std::string> expectedPrincipal(const std::string& user, const std::string& host, const std::string& approved) {
  return protocol::LoginPrincipal(user, approved.empty() ? host : approved);
}

}  // namespace

Result<void> Session::trustGatewayIdentity() {
  const std::string& address = gatewayClient_.BaseURL();
  const std::string pins_path = gateway::knownGatewaysPath();
  ZEL_TRY_ASSIGN(auto pin, gateway::findPin(pins_path, address));
  auto id = gatewayClient_.FetchGatewayIdentity();

  if (!pin) {
    // Never seen before: as on every first contact, a failed fetch only
    // warns; a key that checks out is remembered for every later run.
    if (!id) {
      log::Printf("[ZEL] WARN: could not fetch gateway identity (%s) — proceeding without sig verify",
                  id.error().Text().c_str());
      return {};
    }
    gatewayClient_.SetGatewayVerifier(id->Verifier);
    say("Gateway: %s... (sig verify enabled)\n", id->SignerID.substr(0, 16).c_str());
    gateway::GatewayPin first{address, id->Verifier.Type(), id->PublicKey};
    if (auto saved = gateway::savePin(pins_path, first); !saved) {
      log::Printf("[ZEL] WARN: could not remember the gateway's signing key (%s)", saved.error().Text().c_str());
    } else {
      log::Printf("[zel] the gateway's signing key %s... is now pinned for %s (%s)", id->SignerID.substr(0, 16).c_str(),
                  TerminalSafe(address).c_str(), pins_path.c_str());
    }
    return {};
  }

  const gateway::GatewayPin& known = *pin;
  if (!id) {
    return Fail(
        Errorf("gateway identity: %s is pinned to the %s key %s, but its identity could not be fetched (%s), so its "
               "answers cannot be checked. %s",
               TerminalSafe(address).c_str(), known.KeyType.c_str(), known.KeyID().c_str(), id.error().Text().c_str(),
               resetAdvice(address).c_str()));
  }
  if (id->Verifier.Type() != known.KeyType || id->PublicKey != known.PublicKey) {
    return Fail(Errorf("gateway identity changed: %s is pinned to the %s key %s, but now presents the %s key %s. %s",
                       TerminalSafe(address).c_str(), known.KeyType.c_str(), known.KeyID().c_str(),
                       id->Verifier.Type().c_str(), id->SignerID.c_str(), resetAdvice(address).c_str()));
  }
  gatewayClient_.SetGatewayVerifier(id->Verifier);
  say("Gateway: %s... (sig verify enabled)\n", id->SignerID.substr(0, 16).c_str());
  return {};
}

Result<Session::Approval> Session::approve(const std::string& user, const std::string& host, std::int64_t port) {
  say("Connecting to %s@%s via zero-trust...\n", user.c_str(), host.c_str());

  // Take the Gateway's signing identity; every answer about the request is
  // checked against it from now on.
  ZEL_TRY(trustGatewayIdentity());

  // The device key, and later the ephemeral key, are in memory from here on.
  crypto::KeepSecretsFromCoreDumps();
  device::recoverInterruptedDeviceKeyRotation();
  auto signer = device::loadDeviceSigner();
  if (!signer) {
    if (signer.error().Is(device::errDeviceNotEnrolled)) return Fail(Error::New(std::string(kNotEnrolled)));
    return Fail(signer.error().Wrap("device key error"));
  }
  const std::string key_id = (*signer)->KeyID();
  const protocol::KeySource key_source = (*signer)->Source();
  say("Device: %s... (%s)\n", key_id.substr(0, 16).c_str(), std::string(protocol::String(key_source)).c_str());
  if ((*signer)->FallbackReason() == device::kReasonChipAvailable) {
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

  ZEL_TRY_ASSIGN_WRAP(auto&& eph, crypto::GenerateEd25519(), "generate ephemeral key");
  auto sig = (*signer)->Sign(eph.public_key);
  // The device key's one use is done: the signer goes now, wiping it.
  signer->reset();
  if (!sig) return Fail(sig.error().Wrap("device sign failed"));

  protocol::CertRequestMsg msg;
  msg.Type = protocol::MessageType(protocol::MessageTypeCertRequest);
  msg.PublicKey.assign(eph.public_key.begin(), eph.public_key.end());
  msg.TargetHost = host;
  msg.TargetUser = user;
  msg.DeviceKeyID = key_id;
  msg.Signature = std::move(*sig);
  msg.Timestamp = Time::Now();
  msg.Reason = reason_;

  auto accepted = gatewayClient_.RequestCert(msg);
  if (!accepted) {
    if (const auto* rejected = accepted.error().As<gateway::RequestError>()) {
      std::string note =
          device::adviseOnStuckDevice(rejected->StatusCode, rejected->Message, key_source, device::hasSoftwareKey());
      if (!note.empty()) say("Note: %s\n\n", note.c_str());
    }
    return Fail(accepted.error());
  }
  // Only the ID is taken from this answer; the decision always comes from polling.
  const std::string request_id = accepted->RequestID;
  ZEL_TRY_ASSIGN(auto approved, awaitDecision(request_id));
  // Before it is written or handed to ssh: a certificate for this request's
  // key, for this login on the host the Gateway approved, valid now, or
  // nothing is started.
  ZEL_TRY_ASSIGN_WRAP(auto principal, expectedPrincipal(user, host, approved.Host), "unusable certificate");
  // Only an answer naming no host may bring a certificate for the bare login.
  const std::string bare_login = approved.Host.empty() ? user : std::string();
  ZEL_TRY_WRAP(checkCertificate(approved.Certificate, eph.public_key, principal, Time::Now(), bare_login),
               "unusable certificate");

  if (!probeReachable(host, port)) return Fail(Error::New(advice));
  rememberWindow(user, host, approved);

  Approval approval;
  approval.port = port;
  approval.key_id = key_id;
  approval.request_id = request_id;
  approval.key.public_key = eph.public_key;
  approval.key.private_key = eph.private_key;  // the original is wiped when eph goes
  approval.certificate = std::move(approved.Certificate);
  return approval;
}

Result<void> Session::Run(const std::string& user, const std::string& host, std::int64_t port,
                          const SshExtras& extras) {
  ZEL_TRY_ASSIGN(auto&& approval, approve(user, host, port));
  say("Certificate received! Starting SSH session (recording on)...\n");
  recorder::SessionMeta meta;
  meta.SessionID = approval.request_id;
  meta.User = user;
  meta.Host = host;
  meta.DeviceID = approval.key_id;
  meta.GatewayURL = gatewayClient_.BaseURL();
  meta.RequestID = approval.request_id;
  meta.StartedAt = startedAtNow();
  return spawnSSH(user, host, approval.port, approval.key.private_key, approval.certificate, meta, extras);
}

Result<void> Session::Copy(const std::string& user, const std::string& host, std::int64_t port,
                           const std::vector<std::string>& options, const std::vector<std::string>& files) {
  ZEL_TRY_ASSIGN(auto&& approval, approve(user, host, port));
  say("Certificate received! Copying with scp...\n");
  return spawnSCP(approval.port, approval.key.private_key, approval.certificate, options, files);
}

}  // namespace zel::session
