// zel-gateway audit verify and audit export, as a program on a real state:
// checkpoints signed with the Gateway's key, and an edit made in the
// database behind its back named with exit status 1.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "json/reader.h"
#include "protocol/signature.h"
#include "support/gateway_server.h"

namespace zel::testing {
namespace {

// Runs the gateway's audit commands on a freshly filled state, checks the exported checkpoint's
// signature independently, then alters one row through SQLite and expects verify to find it. Sql
// goes around the program by opening the database file directly, so the stored links are not
// brought up to date with the edit. Lines parses JSONL output into values, so that one event's
// prev can be compared with another's link. All checks of an intact chain must come before the
// edit, because nothing afterwards repairs it.
void Sql(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

std::vector<json::Value> Lines(const std::string& out) {
  std::vector<json::Value> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto v = json::Parse(line);
    // A line that fails to parse is left out, so the callers' size checks fail too.
    EXPECT_TRUE(v && v->IsObject()) << line;
    if (v) lines.push_back(std::move(*v));
  }
  return lines;
}

TEST(GatewayAudit, VerifyAndExportCarryTheChainAndNameAnEditWithExitStatusOne) {
  GatewayServer gw;
  ASSERT_TRUE(gw.Error().empty()) << gw.Error();
  for (const char* name : {"db1", "db2", "db3"}) ASSERT_EQ(gw.Admin({"server", "add", name}).exit_code, 0);

  auto ok = gw.Admin({"audit", "verify"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  // Making the state records one event and the three adds record one each, hence 4.
  EXPECT_EQ(ok.out, "The audit trail is intact: 4 events, sealed to id 4, 1 checkpoints.\n");

  // The checkpoint is signed with the key clients pin, over its fixed text.
  auto exported = gw.Admin({"audit", "export", "--jsonl"});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  auto lines = Lines(exported.out);
  // Indices 0 to 3 are the events with ids 1 to 4, and index 4 is the checkpoint.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1].Find("prev")->AsString(), lines[0].Find("link")->AsString());
  EXPECT_EQ(lines[3].Find("action")->AsString(), "server.added");
  const json::Value* cp = lines[4].Find("checkpoint");
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->Find("link")->AsString(), lines[3].Find("link")->AsString());
  auto key = protocol::SigningKey::Load(gw.StateDir() + "/signing_key.pem");
  ASSERT_TRUE(key);
  auto verifier = protocol::NewVerifier(key->Type(), key->PublicKey());
  ASSERT_TRUE(verifier);
  EXPECT_EQ(cp->Find("signer")->AsString(), key->KeyID());
  // Rebuilt byte for byte, final newline included: any difference changes the digest and fails the
  // signature.
  const std::string text = "zel-gateway audit checkpoint v1\nsealed_id 4\nlink " + cp->Find("link")->AsString() +
                           "\nat " + cp->Find("at")->AsString() + "\n";
  auto sig = Base64Decode(cp->Find("signature")->AsString());
  ASSERT_TRUE(sig);
  const auto digest =
      crypto::Sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(verifier->Verify(digest, *sig));
  auto since = Lines(gw.Admin({"audit", "export", "--jsonl", "--since", "3"}).out);
  // Events 3 and 4 plus the checkpoint. The first one's prev still points at event 2, which this
  // export leaves out.
  ASSERT_EQ(since.size(), 3u);
  EXPECT_EQ(since[0].Find("prev")->AsString(), lines[1].Find("link")->AsString());

  // The edit carries a C1 control (CSI), written escaped by the export.
  Sql(gw.StateDir() + "/gateway.db", "UPDATE audit SET subject = 'db9' || char(155) || '2J' WHERE id = 3");
  // Searched as raw text, since parsing would turn the escape back into the character. U+009B is
  // the bytes C2 9B in UTF-8.
  const std::string raw = gw.Admin({"audit", "export", "--jsonl"}).out;
  EXPECT_EQ(raw.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(raw.find("db9\\u009b2J"), std::string::npos) << raw;
  auto broken = gw.Admin({"audit", "verify"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_TRUE(broken.out.starts_with("The audit trail is broken at id 3: edited")) << broken.out;
  auto as_json = gw.Admin({"audit", "verify", "--json"});
  EXPECT_EQ(as_json.exit_code, 1);
  auto v = json::Parse(as_json.out);
  ASSERT_TRUE(v && v->IsObject()) << as_json.out;
  EXPECT_FALSE(v->Find("intact")->AsBool());
  EXPECT_EQ(v->Find("finding")->Find("kind")->AsString(), "edited");
  EXPECT_EQ(v->Find("finding")->Find("id")->AsNumber().value, 3);
}

}  // namespace
}  // namespace zel::testing
