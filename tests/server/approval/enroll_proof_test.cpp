// Enrolment proves possession of the device key: whoever holds only the
// public key changes nothing about a known device. On both storage engines.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/fs.h"
#include "json/reader.h"
#include "protocol/records.h"
#include "server/approval/approval.h"
#include "server/store/postgres/postgres_store.h"
#include "server/store/sqlite/sqlite_store.h"
#include "support/fake_device_key.h"
#include "support/fake_issuer.h"
#include "support/postgres.h"

namespace zel::server::approval {
namespace {

using DeviceKey = zel::testing::FakeDeviceKey;

// Runs device enrolment against a real Service on a SQLite or PostgreSQL database and checks what
// unsigned, badly signed and properly signed enrolments do to a stored device. Unsigned builds a
// description, Signed adds the signed protocol body, and the tests hand the result to Enroll.
// Stored then reads the row straight from the store and Actions reads the audit trail, so a
// refusal is judged by its effects as well as its error. The service takes its time from now_,
// which the tests move by hand.
class EnrollProof : public ::testing::TestWithParam<std::string> {
 protected:
  // A failed ASSERT leaves SetUp at once and GoogleTest then skips the test body, so no test runs
  // with a null store_ or svc_.
  void SetUp() override {
    if (GetParam() == "sqlite") {
      auto d = TempDir::Create("zel-enroll-proof-");
      ASSERT_TRUE(d) << d.error().Text();
      dir_.emplace(std::move(*d));
      auto s = store::OpenSqlite(dir_->Path() + "/gateway.db");
      ASSERT_TRUE(s) << s.error().Text();
      store_ = std::move(*s);
    } else {
      std::string why;
      std::string conninfo = zel::testing::PostgresServer::Shared().CreateDatabase(&why);
      ASSERT_FALSE(conninfo.empty()) << why;
      auto s = store::OpenPostgres({.conninfo = conninfo});
      ASSERT_TRUE(s) << s.error().Text();
      store_ = std::move(*s);
    }
    Start(Settings{});
  }

  // Builds a new service over the same store, so a test can change the settings and keep the rows.
  // The clock captures `this`, not a copy of the time, so a later change to now_ reaches the
  // running service.
  void Start(Settings settings) {
    svc_ = std::make_unique<Service>(*store_, issuer_, std::move(settings), [this] { return now_; });
  }

  // What `k`'s holder describes; `name` tells one description from another.
  Enrollment Unsigned(const DeviceKey& k, const std::string& name = "laptop") {
    Enrollment e;
    e.device_id = k.id();
    e.public_key = Bytes(k.pair.public_key.begin(), k.pair.public_key.end());
    e.key_type = "ed25519";
    e.key_source = "software";
    e.name = name;
    e.hostname = name + ".example";
    e.os_type = "linux";
    e.os_version = "Linux " + name;
    return e;
  }

  // `e` with its body signed by `signer` at `at` (the holder's key, or another).
  Enrollment Signed(Enrollment e, const DeviceKey& signer, const Time& at) {
    protocol::EnrollRequest r;
    r.OSType = e.os_type;
    r.DeviceID = e.device_id;
    r.Name = e.name;
    r.Hostname = e.hostname;
    r.OSVersion = e.os_version;
    r.PublicKey = e.public_key;
    r.KeyType = e.key_type;
    r.KeySource = e.key_source;
    r.FallbackReason = e.fallback_reason;
    EXPECT_TRUE(protocol::SignEnrollRequest(r, at, [&](auto text) -> Result<Bytes> { return signer.Sign(text); }));
    // The plain fields of `e` stay beside the signed body, which lets a test alter one side and
    // leave the other.
    e.body = json::Parse(protocol::EncodeEnrollRequest(r)).value();
    return e;
  }

  // Empty when the store has no such device; a failed read is recorded as a test failure and also
  // gives empty.
  std::optional<store::Device> Stored(const std::string& id) {
    std::optional<store::Device> out;
    EXPECT_TRUE(store_->Read([&](store::Tx& tx) -> Result<void> {
      ZEL_TRY_ASSIGN(out, tx.GetDevice(id));
      return {};
    }));
    return out;
  }

  // Reads up to 1000 events from the zero time on; the tests take back() as the newest.
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    auto events = svc_->Audit(Time(), 1000);
    EXPECT_TRUE(events);
    for (const store::AuditEvent& ev : events.value_or(std::vector<store::AuditEvent>{})) out.push_back(ev.action);
    return out;
  }

  // Members are destroyed in reverse order: the service goes before the issuer and store it was
  // built on, and the store before the directory holding its file.
  std::optional<TempDir> dir_;
  std::unique_ptr<store::Store> store_;
  zel::testing::FakeIssuer issuer_;
  std::unique_ptr<Service> svc_;
  Time now_ = Time::FromUnix(1'800'000'000);
  Actor admin_ = Actor::Admin("root");
};

// Every stored member of a device, so that "unchanged" means all of them.
void ExpectSameDevice(const store::Device& got, const store::Device& want) {
  // A member added to store::Device has to be compared here too, or a change to it would pass as
  // "unchanged".
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.public_key, want.public_key);
  EXPECT_EQ(got.key_type, want.key_type);
  EXPECT_EQ(got.key_source, want.key_source);
  EXPECT_EQ(got.fallback_reason, want.fallback_reason);
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.hostname, want.hostname);
  EXPECT_EQ(got.os_type, want.os_type);
  EXPECT_EQ(got.os_version, want.os_version);
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.code, want.code);
  EXPECT_TRUE(got.code_expires.Equal(want.code_expires));
  EXPECT_TRUE(got.enrolled_at.Equal(want.enrolled_at));
  EXPECT_TRUE(got.decided_at.Equal(want.decided_at));
  EXPECT_EQ(got.decided_by, want.decided_by);
  EXPECT_EQ(got.address, want.address);
  EXPECT_EQ(got.owner, want.owner);
}

// Both passes compare the stored row with one snapshot taken before the stranger's first try. Each
// pass makes new keys, so the approved pass does not meet the device left by the pending one.
TEST_P(EnrollProof, AStrangerWithOnlyThePublicKeyChangesNothing) {
  for (bool approved : {false, true}) {
    SCOPED_TRACE(approved ? "approved device" : "pending device");
    DeviceKey holder, stranger;
    auto first = svc_->Enroll(Signed(Unsigned(holder), holder, now_), "10.0.0.1");
    ASSERT_TRUE(first) << first.error().Text();
    if (approved) {
      ASSERT_TRUE(svc_->ApproveDevice(first->code, admin_, "alice"));
    }
    const store::Device before = Stored(holder.id()).value();
    // With the clock a minute on, a renewed code expiry or a rewritten time would differ from the
    // snapshot.
    now_ = now_.Add(std::chrono::minutes(1));

    // Unsigned: answered as the device stands, without its code.
    auto plain = svc_->Enroll(Unsigned(holder, "evil"), "10.6.6.6");
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_TRUE(plain->unchanged);
    EXPECT_EQ(plain->approved, approved);
    EXPECT_TRUE(plain->code.empty());
    // Only the pending device is answered with a note; an approved one gets an empty one.
    EXPECT_EQ(plain->note.empty(), approved) << plain->note;
    ExpectSameDevice(Stored(holder.id()).value(), before);
    EXPECT_EQ(Actions().back(), audit::kDeviceEnrollUnchanged);

    // Signed, but not by the device key; or the holder's signed body with a
    // member changed; or the holder's own body replayed too late.
    const Enrollment real = Signed(Unsigned(holder), holder, now_);
    // The name is changed alike in body and field, so the two agree and only the signature can
    // give the change away.
    Enrollment tampered = real;
    tampered.body.AsObject()["name"] = json::Value(std::string("evil"));
    tampered.name = "evil";
    // The late case sends a body signed at now_ one second after the signature window has closed.
    // It stands last because the loop sets now_ to each case's time and never takes it back.
    const struct {
      const char* what;
      Enrollment e;
      Time at;
    } refused[] = {
        {"another key", Signed(Unsigned(holder, "evil"), stranger, now_), now_},
        {"changed member", tampered, now_},
        {"replayed late", real, now_.Add(std::chrono::seconds(protocol::kEnrollSignatureWindowSeconds + 1))},
    };
    for (const auto& c : refused) {
      SCOPED_TRACE(c.what);
      now_ = c.at;
      auto r = svc_->Enroll(c.e, "10.6.6.6");
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrUnproven)) << r.error().Text();
      EXPECT_TRUE(r.error().Is(protocol::ErrEnrollSignature));
      ExpectSameDevice(Stored(holder.id()).value(), before);
      EXPECT_EQ(Actions().back(), audit::kDeviceEnrollRefused);
    }

    // The code the holder was shown still approves the device.
    if (!approved) {
      // The clock is now a minute, the whole signature window and one second past enrolment, so
      // the code must live longer than that.
      auto ok = svc_->ApproveDevice(first->code, admin_);
      ASSERT_TRUE(ok) << ok.error().Text();
      EXPECT_EQ(ok->name, "laptop");
    }
  }
}

TEST_P(EnrollProof, TheHolderRenewsTheCodeAndDetailsOfAPendingDevice) {
  DeviceKey holder;
  auto first = svc_->Enroll(Unsigned(holder), "10.0.0.1");
  ASSERT_TRUE(first) << first.error().Text();
  // Nine minutes on, an expiry kept from the first enrolment would fall short of now_ plus
  // code_ttl, so the check below tells a renewed code from a kept one.
  now_ = now_.Add(std::chrono::minutes(9));
  auto again = svc_->Enroll(Signed(Unsigned(holder, "desk"), holder, now_), "10.0.0.2");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->unchanged);
  EXPECT_EQ(again->code.size(), 9u);
  EXPECT_TRUE(again->code_expires.Equal(now_.Add(Settings{}.code_ttl)));
  const store::Device d = Stored(holder.id()).value();
  EXPECT_EQ(d.name, "desk");
  EXPECT_EQ(d.address, "10.0.0.2");
  EXPECT_EQ(d.code, again->code);
  // Should both codes come out equal, the old one would still name the device. It is tried before
  // the new one, while the device is pending, so ErrNotFound can only come from the code's
  // replacement.
  if (again->code != first->code) {
    EXPECT_TRUE(svc_->ApproveDevice(first->code, admin_).error().Is(ErrNotFound));
  }
  EXPECT_TRUE(svc_->ApproveDevice(again->code, admin_));
}

TEST_P(EnrollProof, RequiredProofRefusesUnsignedEnrolmentsAndLetsSignedOnesIn) {
  Settings s;
  s.require_proof = true;
  Start(s);
  DeviceKey holder;
  auto plain = svc_->Enroll(Unsigned(holder), "10.0.0.1");
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Is(ErrUnproven));
  EXPECT_EQ(plain.error().Text(), "enrollment must be signed by the device key; update zel");
  EXPECT_FALSE(Stored(holder.id()));
  // The whole trail can be compared because this test has done nothing else yet: the refusal is
  // its single event, and no device was stored.
  EXPECT_EQ(Actions(), std::vector<std::string>{std::string(audit::kDeviceEnrollRefused)});

  auto proven = svc_->Enroll(Signed(Unsigned(holder), holder, now_), "10.0.0.1");
  ASSERT_TRUE(proven) << proven.error().Text();
  EXPECT_EQ(proven->code.size(), 9u);
  // What is enrolled is what was signed.
  Enrollment other = Signed(Unsigned(holder), holder, now_);
  // The body still carries a valid signature over "laptop", so this is refused as a mismatch,
  // ErrInvalid, and not as missing proof.
  other.name = "not what was signed";
  EXPECT_TRUE(svc_->Enroll(other, "10.0.0.1").error().Is(ErrInvalid));
}

// The engine's name also becomes the test's suffix, so it has to be unique and made of letters and
// digits. SetUp takes any value but "sqlite" as PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Engines, EnrollProof, ::testing::Values("sqlite", "postgres"),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace zel::server::approval
