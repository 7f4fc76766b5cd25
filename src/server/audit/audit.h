#pragma once
// The audit trail's vocabulary: every action name the Gateway writes, and
// who acted. These are the words stored in the audit table and shown on the
// history page; they never change once written, so a new action gets a new
// name here rather than a changed one.

#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace zel::server::audit {

// Devices.
inline constexpr std::string_view kDeviceEnrolled = "device.enrolled";
inline constexpr std::string_view kDeviceApproved = "device.approved";
inline constexpr std::string_view kDeviceRevoked = "device.revoked";
inline constexpr std::string_view kDeviceCodeRefused = "device.code_refused";  // a wrong verification code
inline constexpr std::string_view kDeviceOwnerSet = "device.owner_set";        // an owner named after approval
// An enrolment refused for its proof of possession (a bad signature, or none
// where one is required), and an unsigned one of a known device, which
// changes nothing.
inline constexpr std::string_view kDeviceEnrollRefused = "device.enroll_refused";
inline constexpr std::string_view kDeviceEnrollUnchanged = "device.enroll_unchanged";
// Pending devices whose codes had long run out, deleted (how many).
inline constexpr std::string_view kDevicesCleared = "device.cleared";
// Certificate requests.
inline constexpr std::string_view kRequestCreated = "request.created";
inline constexpr std::string_view kRequestApproval = "request.approval";  // one approval, more needed
// An approval taken back: its approver was removed before the request was decided.
inline constexpr std::string_view kRequestApprovalVoided = "request.approval_voided";
inline constexpr std::string_view kRequestApproved = "request.approved";
inline constexpr std::string_view kRequestDenied = "request.denied";
inline constexpr std::string_view kRequestExpired = "request.expired";
// Taken back by the device that made it, before anyone decided.
inline constexpr std::string_view kRequestWithdrawn = "request.withdrawn";
inline constexpr std::string_view kRequestEscalated = "request.escalated";
inline constexpr std::string_view kCertificateIssued = "certificate.issued";
// A request approved at once because an earlier approval's reuse window
// covers it (the details name that request), and a window ended early.
inline constexpr std::string_view kRequestCovered = "request.covered";
inline constexpr std::string_view kGrantEnded = "grant.ended";
// A host certificate made for a server's host key.
inline constexpr std::string_view kHostCertificateIssued = "host_certificate.issued";
// Revocation: certificates put on the list, and locks on a user, device or host.
inline constexpr std::string_view kCertificateRevoked = "certificate.revoked";
inline constexpr std::string_view kLockAdded = "lock.added";
inline constexpr std::string_view kLockLifted = "lock.lifted";
// Servers devices may reach.
inline constexpr std::string_view kServerAdded = "server.added";
inline constexpr std::string_view kServerRemoved = "server.removed";
// Servers whose names differed only in spelling, made one when servers got
// canonical names (written by the store's migration, which spells it).
inline constexpr std::string_view kServerMerged = "server.merged";
// Approver accounts and their sessions.
inline constexpr std::string_view kApproverAdded = "approver.added";
inline constexpr std::string_view kApproverRemoved = "approver.removed";
inline constexpr std::string_view kApproverPasswordChanged = "approver.password_changed";
inline constexpr std::string_view kApproverGroupsChanged = "approver.groups_changed";
inline constexpr std::string_view kApproverTotpEnrolled = "approver.totp_enrolled";
inline constexpr std::string_view kApproverTotpRemoved = "approver.totp_removed";
inline constexpr std::string_view kApproverLogin = "approver.login";
inline constexpr std::string_view kApproverLoginFailed = "approver.login_failed";
inline constexpr std::string_view kApproverLogout = "approver.logout";
// People signed in through an identity provider: the first sign-in made
// them, and the groups the provider gave changed what they hold (the
// details name the provider, issuer and subject); a sign-in refused by the
// provider's checks or the Gateway's settings.
inline constexpr std::string_view kIdentityLinked = "identity.linked";
inline constexpr std::string_view kIdentityGroupsChanged = "identity.groups_changed";
inline constexpr std::string_view kIdentityRefused = "identity.refused";
// Passkeys of approvers.
inline constexpr std::string_view kPasskeyRegistered = "passkey.registered";
inline constexpr std::string_view kPasskeyRemoved = "passkey.removed";
inline constexpr std::string_view kPasskeyRefused = "passkey.refused";
// A pending device confirmed by its owner, signed in, at the link its
// enrolment showed.
inline constexpr std::string_view kDeviceConfirmed = "device.confirmed";
// People who own devices without approving.
inline constexpr std::string_view kPersonAdded = "person.added";
inline constexpr std::string_view kPersonRemoved = "person.removed";
// The Gateway itself.
inline constexpr std::string_view kGatewayInitialized = "gateway.initialized";
inline constexpr std::string_view kGatewayRestored = "gateway.restored";   // the database put back from a backup
inline constexpr std::string_view kHostCAAdded = "gateway.host_ca_added";  // to a state made before host CAs
inline constexpr std::string_view kWebhookFailed = "webhook.failed";       // a delivery given up

// How a person at the pages signed in: named in the details of every event
// they cause there, so that each decision says who the provider knows them
// as and with which factor.
struct SignIn {
  std::string provider;  // the identity provider's name; empty for a local account
  std::string issuer, subject;
  std::string display_name;  // when known
  std::string factor;        // "password", "password+totp", "oidc", "passkey"
};

// Who acts, and from where. Who() is the stored word: "admin:NAME",
// "approver:NAME", "device:<first 16 digits of the ID>", "gateway", or "web"
// for someone at the pages not yet signed in.
class Actor {
 public:
  enum class Kind { kAdmin, kApprover, kDevice, kGateway, kWeb };

  // The person running an admin command on the Gateway's machine
  // ("local"); `os_user`, when not empty, is the account the command runs
  // as when that is not the person's own (sudo to the state's owner).
  static Actor Admin(std::string_view person, std::string_view os_user = {});
  static Actor Approver(std::string_view name, std::string_view address);
  // An approver at the pages, as signed in.
  static Actor Approver(std::string_view name, std::string_view address, SignIn sign_in);
  static Actor Device(std::string_view device_id, std::string_view address);
  // The Gateway deciding on its own (expiry, escalation, a policy).
  static Actor Gateway();
  static Actor Web(std::string_view address);

  Kind kind() const { return kind_; }
  std::string Who() const;
  const std::string& address() const { return address_; }
  // The person acting, for an admin or an approver; empty for the others.
  std::string Person() const;
  // The account an admin command ran as, when not the person's own.
  const std::string& os_user() const { return os_user_; }
  // How an approver at the pages signed in; null for everyone else.
  const std::optional<SignIn>& sign_in() const { return sign_in_; }

 private:
  Actor(Kind kind, std::string name, std::string address)
      : kind_(kind), name_(std::move(name)), address_(std::move(address)) {}

  Kind kind_;
  std::string name_;  // the admin's or approver's name, the device ID prefix
  std::string address_;
  std::string os_user_;
  std::optional<SignIn> sign_in_;
};

// The one spelling of a person's name: ASCII letters in lower case, so
// that "Alice" and "alice" are one person in every lookup, owner check and
// approval slot.
std::string PersonName(std::string_view name);

// An event's details with who the actor ran as added, when that is not
// the person's own account ({"os_user": "zel-gateway"}), and how an
// approver at the pages signed in ("provider", "issuer", "subject",
// "display_name" when known, "factor").
void AddActorDetails(const Actor& actor, json::Object& details);

// The address of an actor on the Gateway's own machine.
inline constexpr std::string_view kLocal = "local";

}  // namespace zel::server::audit
