// Requests name hosts the Gateway knows: every spelling of a server (any
// case, a trailing dot, an alias) is the same host to the rules and to the
// certificate, and a host that is no server is refused or takes the one
// rule named for unlisted hosts.

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "protocol/principal.h"
#include "server/approval/approval.h"
#include "support/fake_device_key.h"
#include "support/fake_issuer.h"
#include "support/gateway_store.h"

namespace zel::server::approval {
namespace {

using DeviceKey = zel::testing::FakeDeviceKey;

config::Rule Rule(std::string name, std::vector<std::string> hosts, bool auto_approve = false) {
  config::Rule r;
  r.name = std::move(name);
  r.hosts = std::move(hosts);
  r.auto_approve = auto_approve;
  return r;
}

class HostsTest : public zel::testing::GatewayStoreTest {
 protected:
  // A service on `hosts`, with a rule for db1 alone (by its canonical
  // name), one for everything else that starts with "db", and the devices'
  // key approved.
  void Start(config::Config::Hosts hosts) {
    Settings s;
    s.hosts = std::move(hosts);
    s.rules = {Rule("db1-only", {"db1"}, true), Rule("other-db", {"db*"}), Rule("unlisted", {"nothing-matches"})};
    svc_ = std::make_unique<Service>(*store_, issuer_, s, Clock());
    ASSERT_TRUE(svc_->AddServer({"db1", {22}, {"db1.prod.example.com", "primary"}}, admin_));
    ASSERT_TRUE(svc_->AddServer({"db2", {22}}, admin_));
    Enrollment e;
    e.device_id = key_.id();
    e.public_key = Bytes(key_.pair.public_key.begin(), key_.pair.public_key.end());
    e.key_type = "ed25519";
    e.key_source = "software";
    auto enrolled = svc_->Enroll(e, "127.0.0.1");
    ASSERT_TRUE(enrolled) << enrolled.error().Text();
    // The device belongs to alice, who asks for her own login.
    store::Approver alice;
    alice.name = "alice";
    alice.approves = false;
    ASSERT_TRUE(store_->Write([&](store::Tx& tx) { return tx.PutApprover(alice); }));
    ASSERT_TRUE(svc_->ApproveDevice(enrolled->code, admin_, "alice"));
  }

  Result<store::Request> Ask(const std::string& host) {
    auto eph = crypto::GenerateEd25519();
    protocol::CertRequestMsg m;
    m.PublicKey = Bytes(eph->public_key.begin(), eph->public_key.end());
    m.TargetHost = host;
    m.TargetUser = "alice";
    m.DeviceKeyID = key_.id();
    auto sig = crypto::Ed25519Sign(key_.pair.private_key, m.PublicKey);
    m.Signature = Bytes(sig->begin(), sig->end());
    m.Timestamp = now_;
    return svc_->CreateRequest(m, "10.0.0.9");
  }

  DeviceKey key_;
  zel::testing::FakeIssuer issuer_;
  std::unique_ptr<Service> svc_;
  Actor admin_ = Actor::Admin("root");
};

TEST_F(HostsTest, EverySpellingOfAServerMeetsItsRuleAndNamesItInTheCertificate) {
  ASSERT_NO_FATAL_FAILURE(Start({.bind = true}));
  for (const char* asked : {"db1", "DB1", "db1.", "Db1.Prod.Example.Com.", "primary"}) {
    SCOPED_TRACE(asked);
    issuer_.specs.clear();
    auto r = Ask(asked);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->target_host, "db1");
    EXPECT_EQ(r->asked_host, asked);
    EXPECT_EQ(r->rule, "db1-only");
    EXPECT_EQ(StatusWord(r->status), "approved");
    ASSERT_EQ(issuer_.specs.size(), 1u);
    EXPECT_EQ(issuer_.specs[0].principals, std::vector<std::string>{"alice@db1"});
    EXPECT_EQ(r->principal, "alice@db1");
    EXPECT_EQ(CertifiedHost(*r), "db1");
  }
  // Another server of the same pattern family is another host.
  auto db2 = Ask("DB2.");
  ASSERT_TRUE(db2) << db2.error().Text();
  EXPECT_EQ(db2->target_host, "db2");
  EXPECT_EQ(db2->rule, "other-db");
}

TEST_F(HostsTest, ABoundGatewayRefusesAHostThatIsNoServerBeforeAnyoneIsAsked) {
  ASSERT_NO_FATAL_FAILURE(Start({.bind = true}));
  for (const char* asked : {"db3", "DB3.", "db1.example.com"}) {
    SCOPED_TRACE(asked);
    auto r = Ask(asked);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrUnlistedHost));
    const std::string name = *protocol::CanonicalHostName(asked);
    EXPECT_EQ(r.error().Text(), "host " + name + " is not a server of this Gateway; an admin adds it with " +
                                    "zel-gateway server add " + name);
  }
  EXPECT_TRUE(svc_->Requests(false)->empty());
  EXPECT_TRUE(svc_->ServerFor("db3").error().Is(ErrUnlistedHost));
}

TEST_F(HostsTest, AllowedUnlistedHostsTakeTheirNamedRuleNeverAPatternOrTheDefault) {
  // "db3" matches other-db's pattern, "web" none: both take the rule named
  // for unlisted hosts, bound or not.
  for (bool bind : {true, false}) {
    SCOPED_TRACE(bind);
    ASSERT_NO_FATAL_FAILURE(Start({.bind = bind, .allow_unlisted = true, .unlisted_rule = "unlisted"}));
    for (const char* asked : {"DB3", "web."}) {
      auto r = Ask(asked);
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->rule, "unlisted");
      EXPECT_EQ(r->target_host, *protocol::CanonicalHostName(asked));
    }
    // Listed hosts still take their own rules.
    EXPECT_EQ(Ask("DB2")->rule, "other-db");
    auto setup = svc_->ServerFor("Web.");
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->name, "web");
    key_ = DeviceKey();
  }
}

TEST_F(HostsTest, AnUnboundGatewayIssuesTheBareLoginAndLetsAnyHostTakeTheRules) {
  ASSERT_NO_FATAL_FAILURE(Start({.bind = false}));
  auto listed = Ask("PRIMARY.");
  ASSERT_TRUE(listed) << listed.error().Text();
  EXPECT_EQ(listed->target_host, "db1");
  EXPECT_EQ(issuer_.specs.at(0).principals, std::vector<std::string>{"alice"});
  EXPECT_EQ(CertifiedHost(*listed), "");
  auto unlisted = Ask("DB7");
  ASSERT_TRUE(unlisted) << unlisted.error().Text();
  EXPECT_EQ(unlisted->target_host, "db7");
  EXPECT_EQ(unlisted->rule, "other-db");
  // Still, only servers are set up.
  EXPECT_TRUE(svc_->ServerFor("db7").error().Is(ErrUnlistedHost));
}

TEST_F(HostsTest, AnAliasNamesOneServerAndNoServerIsAnothersAlias) {
  ASSERT_NO_FATAL_FAILURE(Start({.bind = true}));
  struct Case {
    const char* name;
    store::Server add;
  };
  const Case refused[] = {
      {"another server's alias", {"db2", {22}, {"Primary"}}},
      {"another server's name", {"db2", {22}, {"DB1."}}},
      {"a name that is an alias", {"primary", {22}}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = svc_->AddServer(c.add, admin_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(store::ErrConflict)) << r.error().Text();
  }
  // Replacing a server's aliases frees the old ones; removing it frees all.
  auto db1 = svc_->AddServer({"DB1", {2222}, {"Primary.", "db1"}}, admin_);
  ASSERT_TRUE(db1) << db1.error().Text();
  EXPECT_EQ(db1->aliases, std::vector<std::string>{"primary"});
  ASSERT_TRUE(svc_->AddServer({"db1", {22}, {"one"}}, admin_));
  EXPECT_TRUE(svc_->AddServer({"db2", {22}, {"primary"}}, admin_));
  EXPECT_TRUE(svc_->RemoveServer("primary", admin_).error().Is(ErrNotFound));
  ASSERT_TRUE(svc_->RemoveServer("DB1.", admin_));
  EXPECT_TRUE(svc_->AddServer({"db3", {22}, {"one"}}, admin_));
  EXPECT_EQ(svc_->ServerFor("one")->name, "db3");
}

}  // namespace
}  // namespace zel::server::approval
