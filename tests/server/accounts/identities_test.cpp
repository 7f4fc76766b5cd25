// People signed in through an identity provider, on a real SQLite file:
// found by issuer and subject, made once, their groups mapped at every
// sign-in, and the names and addresses they may not take.

#include <gtest/gtest.h>

#include "server/accounts/accounts.h"
#include "server/accounts/totp.h"
#include "support/gateway_store.h"

namespace zel::server::accounts {
namespace {

class IdentitiesTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    accounts_ = std::make_unique<Accounts>(*store_, Bytes(kSealKeySize, 7), Clock());
    corp_.name = "corp";
    corp_.groups = {{"zel-approvers", {"ops"}}, {"zel-dba", {"dba", "ops"}}};
  }

  static oidc::Claims Person(std::string subject, std::string email, std::vector<std::string> groups) {
    oidc::Claims c;
    c.issuer = "https://sso.example.com/realms/corp";
    c.subject = std::move(subject);
    c.email = std::move(email);
    c.email_verified = true;
    c.name = "Alice Example";
    c.groups = std::move(groups);
    return c;
  }

  std::vector<store::AuditEvent> Events(std::string_view action) {
    std::vector<store::AuditEvent> out;
    EXPECT_TRUE(store_->Read([&](store::Tx& tx) -> Result<void> {
      ZEL_TRY_ASSIGN(auto all, tx.ListAudit(Time(), 1000));
      for (auto& e : all) {
        if (e.action == action) out.push_back(std::move(e));
      }
      return {};
    }));
    return out;
  }

  ProviderPolicy corp_;
  std::unique_ptr<Accounts> accounts_;
};

TEST_F(IdentitiesTest, AFirstSignInMakesThePersonAndLaterOnesMapTheirGroupsAgain) {
  auto first = accounts_->SignInWith(corp_, Person("sub-1", "Alice.Smith@Example.com", {"zel-dba", "staff"}), "::1");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->person.name, "alice.smith");
  EXPECT_EQ(first->person.groups, (std::vector<std::string>{"dba", "ops"}));
  EXPECT_TRUE(first->person.approves);
  EXPECT_TRUE(first->person.password_hash.empty());
  ASSERT_EQ(Events("identity.linked").size(), 1u);
  EXPECT_EQ(Events("identity.linked")[0].details.at("subject").AsString(), "sub-1");

  // An administrator's group stays; the provider's are replaced. The
  // e-mail address changing at the provider does not make another person.
  ASSERT_TRUE(accounts_->SetGroups("alice.smith", {"dba", "ops", "oncall"}, Actor::Admin("root")));
  auto again = accounts_->SignInWith(corp_, Person("sub-1", "a.smith@example.com", {"zel-approvers"}), "::1");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->person.name, "alice.smith");
  EXPECT_EQ(again->person.groups, (std::vector<std::string>{"oncall", "ops"}));
  EXPECT_EQ(again->identity.email, "a.smith@example.com");
  auto changed = Events("identity.groups_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].details.at("before").AsArray().size(), 3u);
  EXPECT_EQ(changed[0].details.at("after").AsArray().size(), 2u);
  EXPECT_EQ(changed[0].details.at("issuer").AsString(), "https://sso.example.com/realms/corp");

  // Out of every mapped group: signed in, approving nothing.
  auto out = accounts_->SignInWith(corp_, Person("sub-1", "a.smith@example.com", {"staff"}), "::1");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->person.approves);
  EXPECT_EQ(out->person.groups, (std::vector<std::string>{"oncall"}));
  // The same groups again: nothing to audit.
  ASSERT_TRUE(accounts_->SignInWith(corp_, Person("sub-1", "a.smith@example.com", {"other"}), "::1"));
  EXPECT_EQ(Events("identity.groups_changed").size(), 2u);
  // Nor can the person sign in with a password.
  EXPECT_TRUE(accounts_->Login("alice.smith", "", "", "::1").error().Is(ErrBadLogin));
}

TEST_F(IdentitiesTest, ANameAlreadySomeoneElsesIsRefusedNeverMerged) {
  ASSERT_TRUE(accounts_->Add("alice", "a long password", {"ops"}, Actor::Admin("root")));
  auto local = accounts_->SignInWith(corp_, Person("sub-1", "alice@example.com", {"zel-approvers"}), "::1");
  ASSERT_FALSE(local);
  EXPECT_TRUE(local.error().Is(ErrNameTaken));
  // Another subject whose address has the same local part is not the first one.
  ASSERT_TRUE(accounts_->SignInWith(corp_, Person("sub-2", "bob@example.com", {}), "::1"));
  auto other = accounts_->SignInWith(corp_, Person("sub-3", "bob@elsewhere.example", {}), "::1");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Is(ErrNameTaken));

  auto refused = Events("identity.refused");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].subject, "alice");
  EXPECT_EQ(refused[0].details.at("subject").AsString(), "sub-1");
  // The local account is as it was.
  auto alice = **accounts_->Get("alice");
  EXPECT_EQ(alice.groups, (std::vector<std::string>{"ops"}));
  EXPECT_TRUE(accounts_->Login("alice", "a long password", "", "::1"));
}

TEST_F(IdentitiesTest, DomainsNamesAndClaimsTheSettingsRefuse) {
  ProviderPolicy strict = corp_;
  strict.allowed_domains = {"example.com"};
  oidc::Claims unverified = Person("sub-1", "alice@example.com", {});
  unverified.email_verified = false;
  ProviderPolicy by_username = corp_;
  by_username.username_claim = "preferred_username";
  oidc::Claims bad_username = Person("sub-5", "x@example.com", {});
  bad_username.all["preferred_username"] = "Al Ice";
  oidc::Claims no_issuer = Person("sub-6", "e@example.com", {});
  no_issuer.issuer.clear();
  const struct {
    const char* what;
    ProviderPolicy policy;
    oidc::Claims claims;
  } cases[] = {
      {"another domain", strict, Person("sub-2", "alice@example.com.evil", {})},
      {"an unverified address", strict, unverified},
      {"no address to be named by", corp_, Person("sub-3", "", {})},
      {"a name that is no zel name", corp_, Person("sub-4", "al/ice@example.com", {})},
      {"a missing claim", by_username, Person("sub-7", "y@example.com", {})},
      {"a claim that is no zel name", by_username, bad_username},
      {"no issuer", corp_, no_issuer},
  };
  for (const auto& c : cases) {
    auto got = accounts_->SignInWith(c.policy, c.claims, "::1");
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(got.error().Is(ErrIdentityRefused)) << c.what << ": " << got.error().Text();
  }
  EXPECT_EQ(Events("identity.refused").size(), std::size(cases));
  EXPECT_TRUE(accounts_->List()->empty());

  // Allowed: in any case; and a claim of its own names the person.
  auto ok = accounts_->SignInWith(strict, Person("sub-8", "carol@EXAMPLE.com", {}), "::1");
  ASSERT_TRUE(ok) << ok.error().Text();
  oidc::Claims named = Person("sub-9", "z@example.com", {});
  named.all["preferred_username"] = "Dave";
  EXPECT_EQ(accounts_->SignInWith(by_username, named, "::1")->person.name, "dave");
}

TEST_F(IdentitiesTest, PasswordLogInIsOnlyForTheLocalLoginGroup) {
  ASSERT_TRUE(accounts_->Add("root1", "a long password", {"break-glass"}, Actor::Admin("root")));
  ASSERT_TRUE(accounts_->Add("bob", "a long password", {"ops"}, Actor::Admin("root")));
  accounts_->LimitLocalLogin("break-glass");
  EXPECT_TRUE(accounts_->Login("root1", "a long password", "", "::1"));
  auto bob = accounts_->Login("bob", "a long password", "", "::1");
  ASSERT_FALSE(bob);
  EXPECT_TRUE(bob.error().Is(ErrBadLogin));
  auto failed = Events("approver.login_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].details.at("why").AsString(), "not in the local log-in group");
}

}  // namespace
}  // namespace zel::server::accounts
