// The approver commands: accounts for the web pages. Passwords come from
// the terminal without echo, or from standard input for scripts; never from
// the command line, where other users' `ps` would see them.

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "server/accounts/password.h"
#include "server/cmd/commands.h"
#include "server/cmd/state.h"

namespace zel::server::cmd {
namespace {

// Overwrites the bytes before clearing, since clear() alone only resets the length and leaves the
// password in the buffer. It covers just the present size(), so wipe a string before shortening
// it, and takes a reference because wiping a copy would leave the caller's untouched.
void WipeText(std::string& s) {
  crypto::Wipe(std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
}

// One line from fd, without its end, under the password limit.
Result<std::string> ReadLine(int fd, const char* what) {
  std::string line;
  for (;;) {
    char c = 0;
    // One byte at a time, so nothing after the newline is taken from the descriptor and no stdio
    // buffer keeps a second copy of the password.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", what, errno));
    // End of input ends the line just as a newline does, so piped text needs no final newline.
    // Empty input gives an empty string, which is left to CheckPassword.
    if (n == 0 || c == '\n') break;
    // Tested before the byte is added, so a line may grow to one byte over the limit. That leaves
    // room for the '\r' of a CRLF ending: a password of exactly kMaxPassword bytes plus '\r' gets
    // through, and the '\r' is dropped below.
    if (line.size() > accounts::kMaxPassword) {
      WipeText(line);
      return Fail(Errorf("password too long: at most %zu bytes", accounts::kMaxPassword));
    }
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Asks on the terminal with echo off; restores the terminal whatever happens.
Result<std::string> Prompt(int tty, const char* prompt) {
  termios old{};
  if (::tcgetattr(tty, &old) != 0) return Fail(SysError("read password", "/dev/tty", errno));
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // With ECHO off the user's Enter would not show either; ECHONL still echoes the newline, so the
  // next output starts on a fresh line.
  quiet.c_lflag |= ECHONL;
  IgnoreError(::write(tty, prompt, std::strlen(prompt)), "the password is still read without the prompt");
  // TCSAFLUSH throws away input typed but not yet read, so keys pressed while echo was still on
  // don't become part of the password.
  if (::tcsetattr(tty, TCSAFLUSH, &quiet) != 0) return Fail(SysError("read password", "/dev/tty", errno));
  auto line = ReadLine(tty, "/dev/tty");
  ::tcsetattr(tty, TCSAFLUSH, &old);
  return line;
}

// Standard input is read once, without confirmation; the terminal asks twice and compares. Either
// way the password has passed CheckPassword, and the caller must wipe what it gets. The early
// returns wipe whatever has been read so far.
Result<std::string> ReadPassword(bool from_stdin) {
  if (from_stdin) {
    ZEL_TRY_ASSIGN(auto&& p, ReadLine(STDIN_FILENO, "standard input"));
    if (auto ok = accounts::CheckPassword(p); !ok) {
      WipeText(p);
      return Fail(ok.error());
    }
    return p;
  }
  // Opens the terminal directly, so the prompt works even when standard input or output is
  // redirected. O_NOCTTY keeps the open from making it the controlling terminal.
  UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty.Valid()) {
    return Fail(Error::New("no terminal to read the password from; give it on standard input with --password-stdin"));
  }
  ZEL_TRY_ASSIGN(auto&& first, Prompt(tty.Get(), "New password: "));
  // Checked before the second prompt, so nobody retypes a password that would be refused.
  if (auto ok = accounts::CheckPassword(first); !ok) {
    WipeText(first);
    return Fail(ok.error());
  }
  // Held in a plain Result, not through ZEL_TRY_ASSIGN, because that would return at once on an
  // error and leave the first password unwiped.
  auto second = Prompt(tty.Get(), "Again: ");
  if (!second) {
    WipeText(first);
    return second;
  }
  // Compared before the wipe, which empties the second string; the other way round, no typed
  // password would match.
  const bool same = first == *second;
  WipeText(*second);
  if (!same) {
    WipeText(first);
    return Fail(Error::New("the passwords differ; nothing changed"));
  }
  return first;
}

std::string Groups(const std::vector<std::string>& groups) { return groups.empty() ? "-" : Join(groups, ", "); }

}  // namespace

Result<void> runApprovers(const std::string& state, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN(auto list, st->accounts->List());
  // The list also holds people who only own devices, so an empty() test would not do: with two
  // such people and no approver, this still prints "No approvers."
  if (std::none_of(list.begin(), list.end(), [](const store::Approver& a) { return a.approves; })) {
    std::fprintf(out, "No approvers.\n");
  }
  for (const store::Approver& a : list) {
    if (!a.approves) continue;
    std::fprintf(out, "%s\n", a.name.c_str());
    std::fprintf(out, "  Groups:         %s\n", Groups(a.groups).c_str());
    // Only the presence of the sealed secret is looked at; it is never opened here.
    std::fprintf(out, "  Second factor:  %s\n", a.totp_sealed.empty() ? "none" : "TOTP");
  }
  return {};
}

Result<void> runApproverAdd(const std::string& state, const std::string& name, const std::vector<std::string>& groups,
                            bool password_stdin, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  // The name first: nobody types a password for a name that is refused.
  if (!accounts::ValidName(audit::PersonName(name))) {
    // The check is made on the PersonName spelling, so "Alice" is judged as "alice" and its
    // capital is no reason to refuse it.
    return Fail(
        Errorf("invalid approver name %s: 1 to 64 of a-z, 0-9, '.', '_' and '-', starting with a letter or "
               "digit",
               Quote(name).c_str()));
  }
  ZEL_TRY_ASSIGN(auto&& password, ReadPassword(password_stdin));
  // The result is kept and looked at only after the wipe, so the password is cleared whether or
  // not Add succeeds.
  auto a = st->accounts->Add(name, password, groups, AdminActor());
  WipeText(password);
  if (!a) return Fail(a.error().Wrap("add approver"));
  std::fprintf(out, "Approver %s added.\n", a->name.c_str());
  std::fprintf(out, "  Groups:  %s\n", Groups(a->groups).c_str());
  return {};
}

Result<void> runApproverRemove(const std::string& state, const std::string& name, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  // One actor serves both calls, so the removal and the approvals taken back are put down to the
  // same person.
  const audit::Actor me = AdminActor();
  ZEL_TRY_WRAP(st->accounts->Remove(name, me), "remove approver");
  // Removed first, so no approval can come in between. Were this to fail,
  // the deciding approval still leaves theirs uncounted.
  ZEL_TRY_ASSIGN_WRAP(auto voided, st->service->VoidApprovalsOf(name, me), "take back their approvals");
  std::fprintf(out, "Approver %s removed; their sessions have ended.\n", name.c_str());
  if (!voided.empty()) {
    std::fprintf(out, "  Approvals taken back:  %s\n", Join(voided, ", ").c_str());
  }
  return {};
}

Result<void> runPeople(const std::string& state, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN(auto list, st->accounts->List());
  if (list.empty()) std::fprintf(out, "No people.\n");
  for (const store::Approver& a : list) {
    std::fprintf(out, "%s\n", a.name.c_str());
    // Approvers and people who only own devices share one list, and the approves flag alone tells
    // them apart.
    std::fprintf(out, "  Role:    %s\n", a.approves ? "approver" : "person (owns devices, approves nothing)");
    std::fprintf(out, "  Groups:  %s\n", Groups(a.groups).c_str());
  }
  return {};
}

Result<void> runPersonAdd(const std::string& state, const std::string& name, const std::vector<std::string>& groups,
                          std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  // No password is asked for: AddPerson takes just a name and groups.
  ZEL_TRY_ASSIGN_WRAP(auto p, st->accounts->AddPerson(name, groups, AdminActor()), "add person");
  std::fprintf(out, "Person %s added; devices can now be approved for them.\n", p.name.c_str());
  std::fprintf(out, "  Groups:  %s\n", Groups(p.groups).c_str());
  return {};
}

Result<void> runPersonRemove(const std::string& state, const std::string& name, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_WRAP(st->accounts->RemovePerson(name, AdminActor()), "remove person");
  // RemovePerson returns no record, so the name is put into its one spelling here: "Alice" is
  // reported as "alice".
  std::fprintf(out, "Person %s removed; their devices are granted no login until given another owner.\n",
               audit::PersonName(name).c_str());
  return {};
}

Result<void> runApproverPasswd(const std::string& state, const std::string& name, bool password_stdin, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_ASSIGN(auto known, st->accounts->Get(name));
  // Looked up before the prompt, so a mistyped name fails before anyone types a password.
  // SetPassword below reports its own errors all the same.
  if (!known) return Fail(Errorf("change password: no approver %s", Quote(name).c_str()));
  ZEL_TRY_ASSIGN(auto&& password, ReadPassword(password_stdin));
  auto ok = st->accounts->SetPassword(name, password, AdminActor());
  WipeText(password);
  if (!ok) return Fail(ok.error().Wrap("change password"));
  std::fprintf(out, "Password of %s changed; their sessions have ended.\n", name.c_str());
  return {};
}

Result<void> runApproverGroups(const std::string& state, const std::string& name,
                               const std::vector<std::string>& groups, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  ZEL_TRY_WRAP(st->accounts->SetGroups(name, groups, AdminActor()), "set groups");
  // Read back after the change, so the line shows the groups as stored rather than as typed. A
  // failed lookup and a missing account give the same error, by which time SetGroups has already
  // succeeded.
  auto a = st->accounts->Get(name);
  if (!a || !*a) return Fail(Error::New("set groups: the approver went away"));
  std::fprintf(out, "Groups of %s: %s\n", name.c_str(), Groups((*a)->groups).c_str());
  return {};
}

Result<void> runApproverTotp(const std::string& state, const std::string& name, bool remove, std::FILE* out) {
  ZEL_TRY_ASSIGN(auto st, OpenState(state));
  // Removal returns before the key is loaded, since it needs none, and so never creates one in a
  // state that lacks it.
  if (remove) {
    ZEL_TRY_WRAP(st->accounts->RemoveTotp(name, AdminActor()), "remove second factor");
    std::fprintf(out, "Second factor of %s removed.\n", name.c_str());
    return {};
  }
  // States made before second factors existed get their key now.
  ZEL_TRY_ASSIGN_WRAP(auto&& key, LoadTotpKey(st->paths, true), "second-factor key");
  // The key may have been made just now, after OpenState set up st->accounts, so enrolment goes
  // through a separate Accounts that works on the same store and holds this key.
  accounts::Accounts accounts(*st->store, std::move(key));
  ZEL_TRY_ASSIGN_WRAP(auto&& uri, accounts.EnrollTotp(name, AdminActor()), "enroll second factor");
  std::fprintf(out,
               "Second factor of %s enrolled. Add this to an authenticator app now (as a QR code or by hand);\n"
               "it is not shown again:\n\n  %s\n\n"
               "From the next log-in on, %s gives the app's 6-digit code with the password.\n",
               name.c_str(), uri.c_str(), name.c_str());
  // The URI carries the secret from which the app computes its codes, so it is wiped like a
  // password once printed.
  WipeText(uri);
  return {};
}

}  // namespace zel::server::cmd
