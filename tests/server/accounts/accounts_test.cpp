// Approver accounts on a real SQLite file: passwords, the second factor
// (against RFC 6238's published vectors), log-ins and their audit trail.

#include "server/accounts/accounts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/fs.h"
#include "json/writer.h"
#include "server/accounts/password.h"
#include "server/accounts/password_pool.h"
#include "server/accounts/totp.h"
#include "support/gateway_store.h"

namespace zel::server::accounts {
namespace {

TEST(Totp, MatchesTheRfcVectors) {
  // RFC 6238, appendix B: SHA-1, 8 digits, the ASCII key "1234567890" x2.
  const std::string key = "12345678901234567890";
  const struct {
    std::int64_t unix;
    const char* code;
  } cases[] = {{59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
               {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"}};
  for (const auto& c : cases) {
    EXPECT_EQ(TotpCode(AsBytes(key), TotpStep(Time::FromUnix(c.unix)), 8), c.code) << c.unix;
  }
  // Six digits are the last six of the same value.
  EXPECT_EQ(TotpCode(AsBytes(key), TotpStep(Time::FromUnix(59))), "287082");
}

TEST(Totp, TakesTheNeighbouringStepsOnceAndNothingFurther) {
  const std::string key = "12345678901234567890";
  const Time now = Time::FromUnix(1111111111);
  const std::int64_t step = TotpStep(now);
  EXPECT_EQ(MatchTotp(AsBytes(key), TotpCode(AsBytes(key), step), now, 0), step);
  EXPECT_EQ(MatchTotp(AsBytes(key), TotpCode(AsBytes(key), step - 1), now, 0), step - 1);
  EXPECT_EQ(MatchTotp(AsBytes(key), TotpCode(AsBytes(key), step + 1), now, 0), step + 1);
  EXPECT_FALSE(MatchTotp(AsBytes(key), TotpCode(AsBytes(key), step - 2), now, 0));
  EXPECT_FALSE(MatchTotp(AsBytes(key), TotpCode(AsBytes(key), step + 2), now, 0));
  // Used once: not again, nor an older one.
  EXPECT_FALSE(MatchTotp(AsBytes(key), TotpCode(AsBytes(key), step), now, step));
  EXPECT_FALSE(MatchTotp(AsBytes(key), TotpCode(AsBytes(key), step - 1), now, step));
  EXPECT_FALSE(MatchTotp(AsBytes(key), "", now, 0));
  EXPECT_FALSE(MatchTotp(AsBytes(key), "12345", now, 0));
}

TEST(Totp, UriCarriesTheSecretInBase32) {
  // RFC 4648's vectors.
  EXPECT_EQ(Base32Encode(AsBytes("f")), "MY");
  EXPECT_EQ(Base32Encode(AsBytes("foobar")), "MZXW6YTBOI");
  EXPECT_EQ(
      OtpauthUri("zel-gateway", "al ice", AsBytes("foobar")),
      "otpauth://totp/zel-gateway:al%20ice?secret=MZXW6YTBOI&issuer=zel-gateway&algorithm=SHA1&digits=6&period=30");
}

TEST(Seal, OpensOnlyWithItsKeyAndUntouched) {
  Bytes key(kSealKeySize, 1), other(kSealKeySize, 2);
  auto sealed = Seal(key, AsBytes("secret"));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(std::string(AsText(*Unseal(key, *sealed))), "secret");
  EXPECT_FALSE(Unseal(other, *sealed));
  (*sealed)[sealed->size() - 1] ^= 1;
  EXPECT_FALSE(Unseal(key, *sealed));
  EXPECT_FALSE(Unseal(key, Bytes(10)));
  EXPECT_FALSE(Seal(Bytes(3), AsBytes("x")));
}

TEST(Password, HashIsArgon2idAndVerifiesOnlyItsPassword) {
  auto h = HashPassword("correct horse battery");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->starts_with("$argon2id$"));
  EXPECT_EQ(h->find("correct"), std::string::npos);
  EXPECT_TRUE(VerifyPassword(*h, "correct horse battery"));
  EXPECT_FALSE(VerifyPassword(*h, "correct horse batterY"));
  EXPECT_FALSE(VerifyPassword("", ""));
  EXPECT_FALSE(VerifyPassword("plain text", "plain text"));
  EXPECT_FALSE(HashPassword("short"));
  EXPECT_FALSE(HashPassword(std::string(kMaxPassword + 1, 'x')));
}

TEST(PasswordPool, AnswersWhileItHasRoomAndRefusesPastItOrPastTheDeadline) {
  std::atomic<bool> late_ran = false;
  {
    for (int queue : {0, 1}) {
      SCOPED_TRACE(queue);
      // One worker, held until released.
      PasswordPool pool({1, queue, std::chrono::milliseconds(queue == 0 ? 10000 : 100)});
      EXPECT_EQ(pool.Run([] { return false; }), false);
      std::promise<void> started, release;
      std::shared_future<void> released = release.get_future().share();
      // The check may outlive this loop's turn (its caller gives up at the
      // deadline): it holds its own copy of the release.
      auto held = std::async(std::launch::async, [&] {
        return pool.Run([&started, released] {
          started.set_value();
          released.wait();
          return true;
        });
      });
      started.get_future().wait();
      const auto start = std::chrono::steady_clock::now();
      // No place: refused at once. A place in the queue: given up at the
      // deadline, the check made all the same.
      auto r = pool.Run([&] { return late_ran = true; });
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrHashingBusy));
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
      release.set_value();
      // With the short deadline the first caller may have given up too.
      auto first = held.get();
      if (queue == 0) {
        EXPECT_EQ(first, true);
      }
    }
  }
  EXPECT_TRUE(late_ran);
}

class AccountsTest : public zel::testing::GatewayStoreTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(GatewayStoreTest::SetUp());
    accounts_ = std::make_unique<Accounts>(*store_, Bytes(kSealKeySize, 7), Clock());
  }

  std::vector<store::AuditEvent> Audit() {
    std::vector<store::AuditEvent> out;
    EXPECT_TRUE(store_->Read([&](store::Tx& tx) -> Result<void> {
      out = *tx.ListAudit(Time(), 1000);
      return {};
    }));
    return out;
  }

  const Actor admin_ = Actor::Admin("root");
  std::unique_ptr<Accounts> accounts_;
};

TEST_F(AccountsTest, AddListRemoveAndTheirRefusals) {
  auto a = accounts_->Add("alice", "a long password", {"ops", "dba", "ops"}, admin_);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->groups, (std::vector<std::string>{"dba", "ops"}));
  EXPECT_TRUE(accounts_->Add("alice", "another password", {}, admin_).error().Is(ErrApproverExists));
  // A name in any case is one person.
  EXPECT_TRUE(accounts_->Add("ALICE", "another password", {}, admin_).error().Is(ErrApproverExists));
  EXPECT_EQ((*accounts_->Get("Alice"))->name, "alice");
  for (const char* bad : {"", "-x", "a b", "a/b", "ä"}) {
    EXPECT_TRUE(accounts_->Add(bad, "a long password", {}, admin_).error().Is(ErrInvalidName)) << bad;
  }
  EXPECT_TRUE(accounts_->Add("bob", "a long password", {"Ops!"}, admin_).error().Is(ErrInvalidName));
  EXPECT_FALSE(accounts_->Add("bob", "short", {}, admin_));
  ASSERT_TRUE(accounts_->SetGroups("alice", {"sec"}, admin_));
  EXPECT_EQ((*accounts_->List())[0].groups, (std::vector<std::string>{"sec"}));
  ASSERT_TRUE(accounts_->Remove("alice", admin_));
  EXPECT_TRUE(accounts_->Remove("alice", admin_).error().Is(ErrNoSuchApprover));
  EXPECT_TRUE(accounts_->SetPassword("alice", "a long password", admin_).error().Is(ErrNoSuchApprover));
  EXPECT_TRUE(accounts_->List()->empty());
}

TEST_F(AccountsTest, LoginChecksThePasswordAndAuditsWithoutIt) {
  ASSERT_TRUE(accounts_->Add("alice", "a long password", {}, admin_));
  EXPECT_TRUE(accounts_->Login("alice", "a long password", "", "192.0.2.1"));
  EXPECT_TRUE(accounts_->Login("alice", "a long passworD", "", "192.0.2.1").error().Is(ErrBadLogin));
  // A password typed into the name field is no one's name: not recorded.
  EXPECT_TRUE(accounts_->Login("hunter2hunter2", "a long password", "", "192.0.2.1").error().Is(ErrBadLogin));
  EXPECT_TRUE(accounts_->Login("../x", "a long password", "", "192.0.2.1").error().Is(ErrBadLogin));
  // A check that could not be made is no failed log-in: nothing audited.
  const PasswordCheck busy = [](const std::string&, std::string_view) -> Result<bool> {
    return Fail(Error::New("busy").Matching(ErrHashingBusy));
  };
  EXPECT_TRUE(accounts_->Login("alice", "a long password", "", "192.0.2.1", busy).error().Is(ErrHashingBusy));
  EXPECT_TRUE(accounts_->Login("mallory", "a long password", "", "192.0.2.1", busy).error().Is(ErrHashingBusy));

  auto events = Audit();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].action, "approver.login_failed");
  EXPECT_EQ(events[1].subject, "alice");
  EXPECT_EQ(events[1].address, "192.0.2.1");
  EXPECT_EQ(events[2].subject, "(unknown name)");
  EXPECT_EQ(events[2].details.at("why").AsString(), "unknown name");
  EXPECT_EQ(events[3].subject, "(invalid name)");
  for (const auto& e : events) {
    auto details = json::Write(json::Value(e.details));
    EXPECT_EQ(details->find("long pass"), std::string::npos);
    EXPECT_EQ(details->find("hunter2"), std::string::npos);
  }
  // Nothing of the password in the database file either.
  auto db = ReadFile(DbPath());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->find("a long password"), std::string::npos);
}

TEST_F(AccountsTest, SecondFactorIsNeededOnceEnrolledAndEachCodeWorksOnce) {
  ASSERT_TRUE(accounts_->Add("alice", "a long password", {}, admin_));
  auto uri = accounts_->EnrollTotp("alice", admin_);
  ASSERT_TRUE(uri) << uri.error().Text();
  ASSERT_TRUE(uri->starts_with("otpauth://totp/zel-gateway:alice?secret="));
  // The secret back from the URI's base32 (32 characters for 20 bytes).
  std::string b32 = uri->substr(uri->find("secret=") + 7, 32);
  Bytes secret;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : b32) {
    buffer = (buffer << 5) | static_cast<std::uint32_t>(c >= 'A' ? c - 'A' : c - '2' + 26);
    bits += 5;
    if (bits >= 8) {
      secret.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  ASSERT_EQ(secret.size(), kTotpSecretSize);
  // Not in the database as it is.
  auto stored = **accounts_->Get("alice");
  EXPECT_EQ(std::string(AsText(stored.totp_sealed)).find(std::string(AsText(secret))), std::string::npos);

  const std::string code = TotpCode(secret, TotpStep(now_));
  EXPECT_TRUE(accounts_->Login("alice", "a long password", "", "::1").error().Is(ErrBadLogin));
  EXPECT_TRUE(accounts_->Login("alice", "a long passworD", code, "::1").error().Is(ErrBadLogin));
  EXPECT_TRUE(accounts_->Login("alice", "a long password", code, "::1"));
  EXPECT_TRUE(accounts_->Login("alice", "a long password", code, "::1").error().Is(ErrBadLogin));
  EXPECT_TRUE(accounts_->Login("alice", "a long password", "000000", "::1").error().Is(ErrBadLogin));
  {
    // The trail tells a spent code from a wrong one.
    auto events = Audit();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].details.at("why").AsString(), "code used before");
    EXPECT_EQ(events.back().details.at("why").AsString(), code == "000000" ? "code used before" : "wrong code");
  }
  now_ = now_.Add(std::chrono::seconds(30));
  EXPECT_TRUE(accounts_->Login("alice", "a long password", TotpCode(secret, TotpStep(now_)), "::1"));

  // Without the key that sealed it, the secret cannot be used.
  Accounts other(*store_, Bytes(kSealKeySize, 8), Clock());
  now_ = now_.Add(std::chrono::seconds(30));
  EXPECT_FALSE(other.Login("alice", "a long password", TotpCode(secret, TotpStep(now_)), "::1"));

  ASSERT_TRUE(accounts_->RemoveTotp("alice", admin_));
  EXPECT_TRUE(accounts_->Login("alice", "a long password", "", "::1"));
}

TEST_F(AccountsTest, NewPasswordEndsTheApproversSessions) {
  ASSERT_TRUE(accounts_->Add("alice", "a long password", {}, admin_));
  ASSERT_TRUE(store_->Write([&](store::Tx& tx) { return tx.InsertWebSession({"s1", "alice", "::1", now_, now_}); }));
  ASSERT_TRUE(accounts_->SetPassword("alice", "a new long password", admin_));
  ASSERT_TRUE(store_->Read([&](store::Tx& tx) -> Result<void> {
    EXPECT_FALSE(*tx.GetWebSession("s1"));
    return {};
  }));
  EXPECT_FALSE(accounts_->Login("alice", "a long password", "", "::1"));
  EXPECT_TRUE(accounts_->Login("alice", "a new long password", "", "::1"));
}

}  // namespace
}  // namespace zel::server::accounts
