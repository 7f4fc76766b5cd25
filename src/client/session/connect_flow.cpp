// Run: from a user and a host to a running, recorded ssh session that an
// approved short-lived certificate authorises.

#include <optional>
#include <string_view>

#include "base/crypto.h"
#include "base/http.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "client/device/fallback.h"
#include "client/device/key_store.h"
#include "client/gateway/host_ca.h"
#include "client/gateway/pins.h"
#include "client/gateway/reach.h"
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
  return "Nothing was sent. If the Gateway's key was replaced on purpose, run zel trust reset " + shellQuote(address) +
         " to accept the new key, then connect again.";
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
      // Standard error, as ssh's own "Permanently added" notice: standard
      // output carries the progress lines only.
      std::fprintf(notices_, "[zel] the gateway's signing key %s... is now pinned for %s (%s)\n",
                   id->SignerID.substr(0, 16).c_str(), TerminalSafe(address).c_str(), pins_path.c_str());
      std::fflush(notices_);
    }
    return {};
  }

  const gateway::GatewayPin& known = *pin;
  if (!id) {
    // Nothing says the key changed: a Gateway that is down, or that refuses
    // this zel, keeps its pin, and forgetting it would be the wrong advice.
    if (auto why = gateway::ExplainUnreachable(id.error())) {
      return Fail(Errorf("cannot reach the Gateway at %s: %s (%s). Nothing was sent. Fix: %s.",
                         TerminalSafe(address).c_str(), why->cause.c_str(), id.error().Text().c_str(),
                         why->fix.c_str()));
    }
    return Fail(
        Errorf("gateway identity: %s is pinned to the %s key %s, but its identity could not be fetched (%s), so its "
               "answers cannot be checked. Nothing was sent.",
               TerminalSafe(address).c_str(), known.KeyType.c_str(), known.KeyID().c_str(), id.error().Text().c_str()));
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

Result<void> Session::trustHostCA() {
  knownHosts_.clear();
  hostCA_.clear();
  const std::string& address = gatewayClient_.BaseURL();
  const std::string pins_path = gateway::knownGatewaysPath();
  ZEL_TRY_ASSIGN(auto pin, gateway::findPin(pins_path, address, true));
  // Only a signed answer may name a host CA: without a verifier there is
  // nothing to learn, and a pin from an earlier run still holds.
  Result<std::optional<gateway::HostCA>> fetched = std::optional<gateway::HostCA>();
  if (gatewayClient_.HasVerifier()) fetched = gatewayClient_.FetchHostCA();

  if (!pin) {
    if (!fetched) {
      log::Printf("[ZEL] WARN: could not fetch the gateway's host CA (%s) — host keys are checked as ssh does",
                  fetched.error().Text().c_str());
      return {};
    }
    if (!fetched->has_value()) return {};  // the Gateway has none: nothing changes
    const gateway::HostCA& ca = **fetched;
    gateway::GatewayPin first{address, ca.KeyType, ca.Blob, true};
    if (auto saved = gateway::savePin(pins_path, first); !saved) {
      log::Printf("[ZEL] WARN: could not remember the gateway's host CA (%s)", saved.error().Text().c_str());
      return {};
    }
    // Beside the signing key's notice, on standard error.
    std::fprintf(notices_,
                 "[zel] the gateway's host CA %s is now pinned for %s: hosts are trusted by its certificates\n",
                 ca.Fingerprint().c_str(), TerminalSafe(address).c_str());
    std::fflush(notices_);
  } else if (fetched && fetched->has_value()) {
    const gateway::HostCA& now = **fetched;
    if (now.KeyType != pin->KeyType || now.Blob != pin->PublicKey) {
      gateway::HostCA known{pin->KeyType, pin->PublicKey};
      return Fail(Errorf("gateway host CA changed: %s is pinned to the host CA %s, but now presents %s. %s",
                         TerminalSafe(address).c_str(), known.Fingerprint().c_str(), now.Fingerprint().c_str(),
                         resetAdvice(address).c_str()));
    }
  }
  // A pinned host CA holds when the Gateway cannot say (a failed fetch, or
  // no longer one): hosts are still checked against it, never weaker.
  const std::string path = gateway::knownHostsPath();
  ZEL_TRY(gateway::writeKnownHosts(pins_path, path));
  knownHosts_ = path;
  hostCA_ = pin ? pin->PublicKey : (**fetched).Blob;
  return {};
}

Result<void> Session::TrustGateway() {
  ZEL_TRY(trustGatewayIdentity());
  return trustHostCA();
}

Result<Session::Approval> Session::approve(const std::string& user, const std::string& host, std::int64_t port) {
  say("Connecting to %s@%s via zero-trust...\n", user.c_str(), host.c_str());

  // Take the Gateway's signing identity; every answer about the request is
  // checked against it from now on.
  ZEL_TRY(trustGatewayIdentity());
  ZEL_TRY(trustHostCA());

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
  // The withdrawal is signed now, while the key is at hand, so that the
  // device key goes as soon as the request is in: an interrupted wait then
  // only has to send it.
  protocol::CertCancel cancel;
  if (accepted) {
    cancel.RequestID = accepted->RequestID;
    cancel.DeviceKeyID = key_id;
    auto signed_cancel = protocol::SignCertCancel(
        cancel, Time::Now(), [&](std::span<const std::uint8_t> text) { return (*signer)->Sign(text); });
    if (!signed_cancel) return Fail(signed_cancel.error().Wrap("device sign failed"));
  }
  // The device key's uses are done: the signer goes now, wiping it.
  signer->reset();
  if (!accepted) {
    if (const auto* rejected = accepted.error().As<gateway::RequestError>()) {
      std::string note =
          device::adviseOnStuckDevice(rejected->StatusCode, rejected->Message, key_source, device::hasSoftwareKey());
      if (!note.empty()) say("Note: %s\n\n", note.c_str());
    }
    // A private CA not trusted here fails like any TLS fault: say which,
    // and what to do, since the words of TLS libraries do not.
    if (const auto* te = accepted.error().As<http::TransportError>(); te != nullptr && te->untrusted_certificate) {
      if (auto why = gateway::ExplainUnreachable(accepted.error())) {
        return Fail(accepted.error().Wrapf("%w (" + why->cause + "; fix: " + why->fix + ")"));
      }
    }
    return Fail(accepted.error());
  }
  // Only the ID is taken from this answer; the decision always comes from polling.
  const std::string request_id = accepted->RequestID;
  ZEL_TRY_ASSIGN(auto approved, awaitDecision(request_id, cancel));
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
  approval.rule = std::move(approved.Rule);
  approval.host = std::move(approved.Host);
  return approval;
}

Result<void> Session::Run(const std::string& user, const std::string& host, std::int64_t port,
                          const SshExtras& extras) {
  ZEL_TRY_ASSIGN(auto&& approval, approve(user, host, port));
  // Said now, in zel's words and naming the rule, rather than by the host's
  // sshd as "administratively prohibited" once the session has started.
  ZEL_TRY_ASSIGN(auto extensions, certificateExtensions(approval.certificate));
  ZEL_TRY(checkForwarding(extras.options, extensions, user + "@" + host, approval.rule));
  SshExtras with_hosts = extras;
  with_hosts.known_hosts = knownHosts_;
  with_hosts.host_ca = hostCA_;
  with_hosts.host_key_alias = approval.host;
  say("Certificate received! Starting SSH session (recording on)...\n");
  recorder::SessionMeta meta;
  meta.SessionID = approval.request_id;
  meta.User = user;
  meta.Host = host;
  meta.DeviceID = approval.key_id;
  meta.GatewayURL = gatewayClient_.BaseURL();
  meta.RequestID = approval.request_id;
  meta.StartedAt = startedAtNow();
  return spawnSSH(user, host, approval.port, approval.key.private_key, approval.certificate, meta, with_hosts);
}

Result<void> Session::Copy(const std::string& user, const std::string& host, std::int64_t port,
                           const std::vector<std::string>& options, const std::vector<std::string>& files) {
  ZEL_TRY_ASSIGN(auto&& approval, approve(user, host, port));
  say("Certificate received! Copying with scp...\n");
  return spawnSCP(approval.port, approval.key.private_key, approval.certificate, options, files, knownHosts_,
                  approval.host);
}

}  // namespace zel::session
