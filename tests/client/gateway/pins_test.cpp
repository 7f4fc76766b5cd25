/*
 * Checks how Gateway pins are stored on disk. The tests save, find, load and remove pins in a
 * temporary home, then read the files back for their modes and contents. Callers pass one path,
 * that of known_gateways; host CA pins go through the same calls with a flag but land in a second
 * file beside it. A file that cannot be parsed stops loading and saving alike, and a save refused
 * for its address leaves the file as it was.
 */
#include "client/gateway/pins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "support/temp_home.h"

namespace zel::gateway {
namespace {

class PinsTest : public zel::testing::TempHomeTest {
 protected:
  static GatewayPin Pin(std::string address, std::uint8_t fill, std::string type = "ed25519") {
    return GatewayPin{std::move(address), std::move(type), Bytes(type == "p256" ? 33 : 32, fill)};
  }
  // Gives 0 when stat fails, so a missing file can be checked for as mode 0.
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(PinsTest, OnePinPerAddressKeptInAPrivateFile) {
  const std::string path = knownGatewaysPath();
  EXPECT_EQ(path, Home() + "/.zel/known_gateways");
  auto none = loadPins(path);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(savePin(path, Pin("https://gw.corp", 1)));
  ASSERT_TRUE(savePin(path, Pin("http://127.0.0.1:8443", 2, "p256")));
  ASSERT_TRUE(savePin(path, Pin("https://gw.corp", 3)));  // replaces the first
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(Home() + "/.zel"), 0700u);

  auto pins = loadPins(path);
  ASSERT_TRUE(pins) << pins.error().Text();
  ASSERT_EQ(pins->size(), 2u);
  // Saving over a pin puts the new one last: gw.corp was saved first, yet once replaced it follows
  // 127.0.0.1.
  EXPECT_EQ((*pins)[0].Address, "http://127.0.0.1:8443");
  EXPECT_EQ((*pins)[0].KeyType, "p256");
  EXPECT_EQ((*pins)[1].PublicKey, Bytes(32, 3));
  EXPECT_EQ((*pins)[1].KeyID(), crypto::Sha256Hex(Bytes(32, 3)));

  // The address is matched exactly.
  EXPECT_TRUE(findPin(path, "https://gw.corp").value().has_value());
  EXPECT_FALSE(findPin(path, "https://gw.corp/").value().has_value());

  // Each fallback is the opposite of the expected value, so an error fails the check as well.
  EXPECT_EQ(removePin(path, "https://gw.corp").value_or(false), true);
  EXPECT_EQ(removePin(path, "https://gw.corp").value_or(true), false);
  EXPECT_EQ(loadPins(path).value().size(), 1u);
}

TEST_F(PinsTest, HostCAPinsLiveBesideTheSigningKeysAndGoWithThem) {
  const std::string path = knownGatewaysPath();
  ASSERT_TRUE(savePin(path, Pin("https://gw.corp", 1)));
  GatewayPin ca = Pin("https://gw.corp", 9, "ssh-ed25519");
  ca.HostCA = true;
  ASSERT_TRUE(savePin(path, ca));

  // known_gateways keeps the lines a zel without host CAs can read.
  auto keys = ReadFile(path);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->find("@host-ca"), std::string::npos) << *keys;
  const std::string ca_path = Home() + "/.zel/known_host_cas";
  EXPECT_EQ(hostCAPinsPath(path), ca_path);
  EXPECT_EQ(Mode(ca_path), 0600u);
  auto found = findPin(path, "https://gw.corp", true);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->PublicKey, Bytes(32, 9));

  // One removal by address, given only the signing pins' path, clears both files.
  EXPECT_EQ(removePin(path, "https://gw.corp").value_or(false), true);
  EXPECT_TRUE(loadPins(path).value().empty());
  EXPECT_EQ(Mode(ca_path), 0u) << "the host CA file goes with its last pin";
}

TEST_F(PinsTest, UnreadableFileAndUnpinnableAddressesAreErrors) {
  const std::string path = knownGatewaysPath();
  ASSERT_TRUE(MakeDirs(Home() + "/.zel", 0700));
  for (const char* text : {"ed25519 AAAA\n", "rsa AAAA https://gw\n", "ed25519 !!!! https://gw\n"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(WriteFile(path, std::string("# comment\n\n") + text, 0600));
    auto r = loadPins(path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("known gateways " + path + ": line 3: ")) << r.error().Text();
    // A damaged file is never silently replaced.
    EXPECT_FALSE(savePin(path, Pin("https://gw", 1)));
  }
  // An empty file parses, so the saves below can fail only on the address.
  ASSERT_TRUE(WriteFile(path, "", 0600));
  EXPECT_FALSE(savePin(path, Pin("https://gw\ned25519 AAAA https://evil", 1)));
  EXPECT_FALSE(savePin(path, Pin("", 1)));
  EXPECT_EQ(ReadFile(path).value_or("x"), "");
}

}  // namespace
}  // namespace zel::gateway
