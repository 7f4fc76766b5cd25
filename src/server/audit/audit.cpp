/*
 * Describes who did something, for the audit trail and for the records that name who decided. An
 * actor is made with a kind, a name and an address; Who joins kind and name into one text, and
 * AddActorDetails puts the rest into an event's details. Names of admins and approvers are folded
 * when the actor is made, so Person can be compared with other folded names.
 */
#include "server/audit/audit.h"

#include <utility>

#include "base/check.h"

namespace zel::server::audit {

std::string PersonName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Overwrites keys already in `details`. With a sign-in, "factor" becomes the session's, so a
// caller with a factor of its own must save it first, as Service::Event does.
void AddActorDetails(const Actor& actor, json::Object& details) {
  if (!actor.os_user().empty()) details["os_user"] = actor.os_user();
  if (const auto& s = actor.sign_in()) {
    details["provider"] = s->provider;
    details["issuer"] = s->issuer;
    details["subject"] = s->subject;
    if (!s->display_name.empty()) details["display_name"] = s->display_name;
    details["factor"] = s->factor;
  }
}

Actor Actor::Admin(std::string_view person, std::string_view os_user) {
  Actor a{Kind::kAdmin, PersonName(person), std::string(kLocal)};
  a.os_user_ = std::string(os_user);
  return a;
}

Actor Actor::Approver(std::string_view name, std::string_view address) {
  return {Kind::kApprover, PersonName(name), std::string(address)};
}

Actor Actor::Approver(std::string_view name, std::string_view address, SignIn sign_in) {
  Actor a = Approver(name, address);
  a.sign_in_ = std::move(sign_in);
  return a;
}

// A prefix is enough to tell devices apart on a page and keeps lines short.
Actor Actor::Device(std::string_view device_id, std::string_view address) {
  return {Kind::kDevice, std::string(device_id.substr(0, 16)), std::string(address)};
}

Actor Actor::Gateway() { return {Kind::kGateway, {}, std::string(kLocal)}; }

Actor Actor::Web(std::string_view address) { return {Kind::kWeb, {}, std::string(address)}; }

std::string Actor::Who() const {
  switch (kind_) {
    case Kind::kAdmin:
      return "admin:" + name_;
    case Kind::kApprover:
      return "approver:" + name_;
    case Kind::kDevice:
      return "device:" + name_;
    case Kind::kGateway:
      return "gateway";
    case Kind::kWeb:
      return "web";
  }
  ZEL_UNREACHABLE("an actor of no kind");
}

// Empty for devices, the gateway and the web, which stand for no person.
std::string Actor::Person() const { return kind_ == Kind::kAdmin || kind_ == Kind::kApprover ? name_ : std::string(); }

}  // namespace zel::server::audit
