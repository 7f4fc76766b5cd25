/*
 * Checks the listing and the reset of pinned Gateway keys against real files in a private home.
 * One test saves two Gateway pins and a host CA, compares the whole printed list, then resets one
 * address and looks at what is left in the pin file and in known_hosts. The steps share those
 * files, so their order matters: the list is first read while empty, and the refused reset comes
 * before the one that succeeds.
 */
#include "client/cli/trust.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/fs.h"
#include "client/gateway/host_ca.h"
#include "client/gateway/pins.h"
#include "support/capture.h"
#include "support/temp_home.h"

namespace zel::cli {
namespace {

using zel::testing::Capture;

class TrustTest : public zel::testing::TempHomeTest {
 protected:
  // The command's output, and whether it succeeded.
  static std::string Out(const std::function<Result<void>(std::FILE*)>& run, bool* ok = nullptr) {
    Result<void> r;
    // The lambda stores the command's result in r while Capture collects what it prints, so one
    // run yields both.
    std::string out = Capture([&](std::FILE* f) { r = run(f); });
    if (ok != nullptr) *ok = r.has_value();
    return out;
  }
};

TEST_F(TrustTest, ListsThePinsAndForgetsOneOnRequest) {
  const std::string path = gateway::knownGatewaysPath();
  EXPECT_EQ(Out(runTrustList), "No Gateway key is pinned yet (" + path + ").\n");

  const Bytes key(32, 9);
  ASSERT_TRUE(gateway::savePin(path, {"https://gw.corp", "ed25519", key}));
  ASSERT_TRUE(gateway::savePin(path, {"http://127.0.0.1:8443\x1b[2J", "p256", Bytes(33, 2)}));
  const gateway::HostCA ca{"ssh-ed25519", Bytes(20, 4)};
  // The final true marks this pin as a host CA. It sits beside the ordinary pin of the same
  // address, and findPin needs the same flag to see it.
  ASSERT_TRUE(gateway::savePin(path, {"https://gw.corp", ca.KeyType, ca.Blob, true}));
  ASSERT_TRUE(gateway::writeKnownHosts(path, gateway::knownHostsPath()));
  EXPECT_EQ(Out(runTrustList), "Gateway keys pinned on first use (" + path +
                                   "):\n"
                                   "https://gw.corp\n  Key type: ed25519\n  Key ID:   " +
                                   crypto::Sha256Hex(key) +
                                   "\n"
                                   "http://127.0.0.1:8443\\x1b[2J\n  Key type: p256\n  Key ID:   " +
                                   crypto::Sha256Hex(Bytes(33, 2)) +
                                   "\n"
                                   "https://gw.corp\n  Host CA:  ssh-ed25519 " +
                                   ca.Fingerprint() + "\n");

  auto unknown = Capture([](std::FILE* f) {
    // Addresses are matched exactly: the trailing slash alone makes this one unknown, and the
    // refusal prints nothing.
    auto r = runTrustReset("https://gw.corp/", f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "no Gateway key is pinned for \"https://gw.corp/\"");
  });
  EXPECT_EQ(unknown, "");
  bool ok = false;
  EXPECT_EQ(Out([](std::FILE* f) { return runTrustReset("https://gw.corp", f); }, &ok),
            "Forgot the pinned key of https://gw.corp; the next connect pins the key it presents.\n");
  EXPECT_TRUE(ok);
  EXPECT_FALSE(gateway::findPin(path, "https://gw.corp").value().has_value());
  EXPECT_FALSE(gateway::findPin(path, "https://gw.corp", true).value().has_value()) << "its host CA goes too";
  // A missing file reads as "@", which does not contain the marker, so a removed known_hosts
  // passes as well.
  EXPECT_EQ(ReadFile(gateway::knownHostsPath()).value_or("@").find("@cert-authority"), std::string::npos)
      << "and ssh stops trusting it";
  EXPECT_TRUE(gateway::findPin(path, "http://127.0.0.1:8443\x1b[2J").value().has_value());
}

}  // namespace
}  // namespace zel::cli
