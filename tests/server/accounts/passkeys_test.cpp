// Approvers' passkeys on a real SQLite file with real ES256 signatures:
// registered only from a fresh session for its own challenge, and signing
// in once per challenge, as the person the passkey was registered for.

#include <gtest/gtest.h>

#include "server/accounts/accounts.h"
#include "server/accounts/totp.h"
#include "support/gateway_store.h"
#include "support/test_passkey.h"

namespace zel::server::accounts {
namespace {

using zel::testing::PasskeyFlags;
using zel::testing::TestPasskey;

// The same two values go into the server's settings in SetUp and into what the test keys sign, so
// no refusal below is owed to a mismatch between them.
constexpr std::string_view kRP = "localhost";
constexpr std::string_view kOrigin = "http://localhost:8444";

// Register and SignIn each run a whole ceremony, begin then finish, with a new challenge. A test
// that wants to reuse a challenge or show it from the wrong session calls the two halves itself.
class PasskeyAccountsTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    // A failed ASSERT returns just from the function it stands in. Without this wrapper a failed
    // base SetUp would run on into the use of store_ on the next line.
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    accounts_ = std::make_unique<Accounts>(*store_, Bytes(kSealKeySize, 7), Clock());
    accounts_->SetRelyingParty({std::string(kRP), {std::string(kOrigin)}});
    for (const char* name : {"alice", "bob"}) ASSERT_TRUE(accounts_->Add(name, "a long password", {}, admin_));
  }

  // Made up in memory, not by signing in. Both times are now_, so the session is fresh until a
  // test moves the clock.
  store::WebSession Session(const std::string& who, const std::string& id) {
    return {id, who, "192.0.2.1", now_, now_};
  }

  // Registers `key` for the session's approver as a browser would.
  Result<store::Passkey> Register(const store::WebSession& s, TestPasskey& key, PasskeyFlags flags = {}) {
    auto c = accounts_->BeginPasskeyRegistration(s);
    // A refusal to begin is handed on as the result, so callers check one error whichever half
    // refused.
    if (!c) return Fail(c.error());
    auto made = key.Register(kRP, kOrigin, c->challenge, flags);
    return accounts_->RegisterPasskey(s, {made.client_data_json, made.attestation_object}, "laptop", admin_);
  }

  // The handle is passed apart from the key so that a test can pair alice's key with bob's handle.
  // Beginning a login names nobody; the person comes out of the assertion.
  Result<store::Approver> SignIn(TestPasskey& key, Bytes user_handle, PasskeyFlags flags = {}) {
    auto c = accounts_->BeginPasskeyLogin();
    if (!c) return Fail(c.error());
    auto made = key.Assert(kRP, kOrigin, c->challenge, flags);
    return accounts_->PasskeyLogin(
        {key.id(), made.client_data_json, made.authenticator_data, made.signature, std::move(user_handle)},
        "192.0.2.1");
  }

  const Actor admin_ = Actor::Admin("root");
  std::unique_ptr<Accounts> accounts_;
  // other_key_ stays unregistered until the last test, which registers it for bob.
  TestPasskey alice_key_, other_key_;
};

TEST_F(PasskeyAccountsTest, ARegisteredPasskeySignsItsApproverInAndIsExcludedFromTheNextRegistration) {
  const store::WebSession s = Session("alice", "sess-a");
  auto key = Register(s, alice_key_);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_EQ(key->credential_id, alice_key_.id());
  EXPECT_EQ(key->name, "laptop");
  // The second registration is begun but not finished. Its exclude list is what lets a browser
  // turn down an authenticator that already holds a passkey for this account.
  auto next = accounts_->BeginPasskeyRegistration(s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->exclude, std::vector<Bytes>{alice_key_.id()});
  // The authenticator stores this id with the credential and returns it at sign-in, so it has to
  // equal the handle that SignIn presents for alice.
  EXPECT_EQ(next->user_id, UserHandle("alice"));

  auto in = SignIn(alice_key_, UserHandle("alice"));
  ASSERT_TRUE(in) << in.error().Text();
  EXPECT_EQ(in->name, "alice");
  // Registering it again, for anyone, is refused: one credential, one person.
  auto again = Register(Session("bob", "sess-b"), alice_key_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrPasskeyRefused));

  // Removed, it signs nobody in; bob cannot remove alice's.
  EXPECT_TRUE(accounts_->RemovePasskey("bob", alice_key_.id(), admin_).error().Is(ErrNoSuchPasskey));
  // Bob's attempt comes first, while the passkey still exists; his "no such passkey" therefore
  // comes from ownership and not from an earlier removal.
  ASSERT_TRUE(accounts_->RemovePasskey("alice", alice_key_.id(), admin_));
  EXPECT_TRUE(SignIn(alice_key_, UserHandle("alice")).error().Is(ErrPasskeyRefused));
}

TEST_F(PasskeyAccountsTest, RegistrationIsRefusedFromAStaleSessionOrForAnotherSessionsChallenge) {
  const store::WebSession s = Session("alice", "sess-a");
  // One second past the window in which a sign-in counts as fresh.
  now_ = now_.Add(kFreshSignIn + std::chrono::seconds(1));
  EXPECT_TRUE(accounts_->BeginPasskeyRegistration(s).error().Is(ErrSignInAgain));
  // Back to the moment the session was made, so that the refusals below come from the challenge or
  // the flags and not from a stale session.
  now_ = s.created_at;

  auto c = accounts_->BeginPasskeyRegistration(s);
  ASSERT_TRUE(c);
  // Built by hand instead of through Register, because the same answer has to be shown twice, from
  // two sessions.
  auto made = alice_key_.Register(kRP, kOrigin, c->challenge);
  // Shown from bob's session, alice's challenge registers nothing (and is spent).
  EXPECT_TRUE(
      accounts_
          ->RegisterPasskey(Session("bob", "sess-b"), {made.client_data_json, made.attestation_object}, "x", admin_)
          .error()
          .Is(ErrPasskeyRefused));
  // Now the right session shows the right answer and is still refused: the attempt from bob's
  // session used the challenge up.
  EXPECT_TRUE(accounts_->RegisterPasskey(s, {made.client_data_json, made.attestation_object}, "x", admin_)
                  .error()
                  .Is(ErrPasskeyRefused));
  // Without user verification it is not registered either.
  EXPECT_TRUE(Register(s, alice_key_, {true, false}).error().Is(ErrPasskeyRefused));
  EXPECT_TRUE(accounts_->Passkeys("alice")->empty());
}

TEST_F(PasskeyAccountsTest, SignInIsRefusedForAnyPasskeyButAVerifiedOneOfItsOwnUser) {
  // With alice's key properly registered, the second and third cases each differ from a good
  // sign-in in a single point.
  ASSERT_TRUE(Register(Session("alice", "sess-a"), alice_key_));
  struct Case {
    const char* name;
    TestPasskey* key;
    Bytes handle;
    PasskeyFlags flags;
  };
  const Case cases[] = {
      {"an unknown passkey", &other_key_, {}, {}},
      {"another user's handle", &alice_key_, UserHandle("bob"), {}},
      {"no user verification", &alice_key_, UserHandle("alice"), {true, false}},
  };
  // All the cases end in the same error, so the answer does not tell the caller which check
  // failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SignIn(*c.key, c.handle, c.flags);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrPasskeyRefused)) << r.error().Text();
  }
  // One challenge, one sign-in.
  auto c = accounts_->BeginPasskeyLogin();
  ASSERT_TRUE(c);
  auto made = alice_key_.Assert(kRP, kOrigin, c->challenge);
  // The handle is left empty, and the sign-in below still succeeds: a missing handle is accepted,
  // while a wrong one is refused as in the second case above.
  const webauthn::Assertion a{alice_key_.id(), made.client_data_json, made.authenticator_data, made.signature, {}};
  ASSERT_TRUE(accounts_->PasskeyLogin(a, "192.0.2.1"));
  EXPECT_TRUE(accounts_->PasskeyLogin(a, "192.0.2.1").error().Is(ErrPasskeyRefused));
}

TEST_F(PasskeyAccountsTest, APasskeyIsTheSecondFactorAPasswordLogInMustThenGiveWayTo) {
  accounts_->RequireSecondFactor(true);
  EXPECT_TRUE(accounts_->Login("alice", "a long password", "", "192.0.2.1").error().Is(ErrSecondFactorMissing));
  ASSERT_TRUE(Register(Session("alice", "sess-a"), alice_key_));
  // The password alone gave "second factor missing" before the registration; with a passkey on the
  // account the same call now points to the passkey.
  EXPECT_TRUE(accounts_->Login("alice", "a long password", "", "192.0.2.1").error().Is(ErrUsePasskey));
  // A wrong password is still a plain bad login, so only someone who knows the password learns
  // that the account has a passkey.
  EXPECT_TRUE(accounts_->Login("alice", "a wrong password", "", "192.0.2.1").error().Is(ErrBadLogin));
  EXPECT_TRUE(SignIn(alice_key_, UserHandle("alice")));
}

// A passkey signs in a local account as its password would: not a person
// from a provider (who would then outlast leaving it), and with
// break-glass only its group.
TEST_F(PasskeyAccountsTest, SignInKeepsToTheRulesOfLocalLogIn) {
  // Both passkeys are registered before the limits are set, so what is refused below is the
  // sign-in and not the registration.
  ASSERT_TRUE(Register(Session("alice", "sess-a"), alice_key_));
  ASSERT_TRUE(Register(Session("bob", "sess-b"), other_key_));
  accounts_->LimitLocalLogin("break-glass");
  EXPECT_TRUE(SignIn(alice_key_, UserHandle("alice")).error().Is(ErrPasskeyRefused));
  ASSERT_TRUE(accounts_->SetGroups("alice", {"break-glass"}, admin_));
  EXPECT_TRUE(SignIn(alice_key_, UserHandle("alice")));

  // Written straight into the store, this ties the local name bob to a provider's identity without
  // running a provider login.
  ASSERT_TRUE(store_->Write([&](store::Tx& tx) {
    return tx.PutIdentity({"https://idp.example", "sub-bob", "corp", "bob", "Bob", "bob@example.com", {}, now_, now_});
  }));
  // Bob gets the group that was enough for alice, which leaves the identity as the reason for his
  // refusal.
  ASSERT_TRUE(accounts_->SetGroups("bob", {"break-glass"}, admin_));
  EXPECT_TRUE(SignIn(other_key_, UserHandle("bob")).error().Is(ErrPasskeyRefused));
}

}  // namespace
}  // namespace zel::server::accounts
