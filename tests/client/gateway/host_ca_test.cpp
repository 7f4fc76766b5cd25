// The Gateway's host CA on the client: its signed answer from the
// development Gateway over real HTTP, its pin beside the signing key, and
// the known-hosts file made from the pins.

#include "client/gateway/host_ca.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "client/gateway/client.h"
#include "protocol/ssh_wire.h"
#include "support/devgw.h"
#include "support/temp_home.h"

namespace zel::gateway {
namespace {

using zel::testing::DevGateway;

std::string NewCALine() {
  auto k = crypto::GenerateEd25519();
  return k ? protocol::Ed25519PublicKeyLine(k->public_key, "host-ca") : std::string();
}

class HostCATest : public zel::testing::TempHomeTest {
 protected:
  // A development Gateway serving this line as its host CA.
  std::unique_ptr<DevGateway> Serving(const std::string& line, std::vector<std::string> more = {}) {
    const std::string file = Home() + "/host_ca.pub";
    EXPECT_TRUE(WriteFile(file, line + "\n", 0644));
    more.insert(more.begin(), {"--host-ca-pub", file});
    auto gw = std::make_unique<DevGateway>(more);
    EXPECT_TRUE(gw->Running()) << gw->StartError();
    return gw;
  }
  static Client Verified(const DevGateway& gw) {
    Client c = NewClient(gw.URL());
    auto id = c.FetchGatewayIdentity();
    EXPECT_TRUE(id) << id.error().Text();
    if (id) c.SetGatewayVerifier(id->Verifier);
    return c;
  }
};

TEST_F(HostCATest, FetchTakesOnlyASignedAnswerOfTheGatewaysKey) {
  const std::string line = NewCALine();
  auto gw = Serving(line);
  Client c = Verified(*gw);
  auto ca = c.FetchHostCA();
  ASSERT_TRUE(ca) << ca.error().Text();
  ASSERT_TRUE(ca->has_value());
  EXPECT_EQ((*ca)->KeyType, "ssh-ed25519");
  EXPECT_EQ((*ca)->Line() + " host-ca", line);

  // Unsigned answers would let anyone on the path vouch for every host.
  EXPECT_FALSE(NewClient(gw->URL()).FetchHostCA());
  ASSERT_TRUE(gw->AddFault("sig-wrong-key,path=/v1/gateway/host-ca,times=1"));
  auto forged = c.FetchHostCA();
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().Text(), "host CA: signature verification failed");
  ASSERT_TRUE(gw->AddFault("status,status=500,path=/v1/gateway/host-ca,times=1"));
  EXPECT_FALSE(c.FetchHostCA());

  // A Gateway without one answers 404: nothing, and no error.
  DevGateway none;
  ASSERT_TRUE(none.Running()) << none.StartError();
  auto nothing = Verified(none).FetchHostCA();
  ASSERT_TRUE(nothing) << nothing.error().Text();
  EXPECT_FALSE(nothing->has_value());
}

TEST(ParseHostCALine, TakesOneKeyWhoseBlobNamesItsType) {
  auto k = crypto::GenerateEd25519();
  ASSERT_TRUE(k);
  const std::string good = protocol::Ed25519PublicKeyLine(k->public_key);
  EXPECT_TRUE(parseHostCALine(good));
  EXPECT_TRUE(parseHostCALine(good + " a comment"));
  const std::string blob = good.substr(good.find(' ') + 1);
  for (const std::string& bad : {std::string(), std::string("ssh-ed25519"), "ssh-rsa " + blob,
                                 "ecdsa-sha2-nistp256 " + blob, std::string("ssh-ed25519 !!!!")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseHostCALine(bad));
  }
}

TEST_F(HostCATest, PinnedBesideTheSigningKeyAndWrittenAsCertAuthorityLines) {
  const std::string pins = knownGatewaysPath();
  auto ca = parseHostCALine(NewCALine());
  ASSERT_TRUE(ca);
  ASSERT_TRUE(savePin(pins, GatewayPin{"https://gw.corp", "ed25519", Bytes(32, 1)}));
  ASSERT_TRUE(savePin(pins, GatewayPin{"https://gw.corp", ca->KeyType, ca->Blob, true}));
  ASSERT_TRUE(savePin(pins, GatewayPin{"https://other", "ed25519", Bytes(32, 2)}));

  // Each kind is found on its own; the signing pin is what it was.
  auto signing = findPin(pins, "https://gw.corp");
  ASSERT_TRUE(signing && *signing);
  EXPECT_FALSE((*signing)->HostCA);
  EXPECT_EQ((*signing)->PublicKey, Bytes(32, 1));
  auto host = findPin(pins, "https://gw.corp", true);
  ASSERT_TRUE(host && *host);
  EXPECT_EQ((*host)->PublicKey, ca->Blob);
  EXPECT_FALSE(findPin(pins, "https://other", true).value().has_value());
  // Only the Gateway's SSH key types may stand on a host CA line.
  EXPECT_FALSE(savePin(pins, GatewayPin{"https://gw.corp", "ed25519", Bytes(32, 1), true}));

  const std::string kh = knownHostsPath();
  EXPECT_EQ(kh, Home() + "/.zel/known_hosts");
  ASSERT_TRUE(writeKnownHosts(pins, kh));
  struct stat st {};
  ASSERT_EQ(::stat(kh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto text = ReadFile(kh);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("# host CA of https://gw.corp\n@cert-authority * " + ca->Line() + "\n"), std::string::npos)
      << *text;
  EXPECT_EQ(std::count(text->begin(), text->end(), '@'), 1) << "signing keys are no host CAs";

  // Forgetting the Gateway forgets both of its pins.
  EXPECT_TRUE(removePin(pins, "https://gw.corp").value_or(false));
  EXPECT_EQ(loadPins(pins).value().size(), 1u);
  ASSERT_TRUE(writeKnownHosts(pins, kh));
  EXPECT_EQ(ReadFile(kh).value_or("@").find('@'), std::string::npos);
}

}  // namespace
}  // namespace zel::gateway
