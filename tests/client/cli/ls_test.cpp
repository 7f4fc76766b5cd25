// `zel ls` as a user runs it: the built program against the development
// Gateway with several servers.
#include "client/cli/ls.h"

#include <gtest/gtest.h>

#include "client/device/key_store.h"
#include "support/devgw.h"
#include "support/process.h"
#include "support/temp_home.h"

namespace zel::cli {
namespace {

class LsTest : public zel::testing::TempHomeTest {
 protected:
  // Runs the built program with the test's own home and the given Gateway. ZEL_HOLD_WINDOW gets no
  // value, because with 1 a failing zel waits for Enter.
  zel::testing::RunResult Zel(std::vector<std::string> args, const std::string& gateway) {
    args.insert(args.begin(), zel::testing::ZelBinary());
    zel::testing::RunOptions opts;
    opts.env = {{"HOME", Home()}, {"ZEL_GATEWAY", gateway}, {"ZEL_HOLD_WINDOW", std::nullopt}};
    return zel::testing::RunProgram(args, opts);
  }
};

TEST_F(LsTest, ListsTheServersAlignedAndAsJSON) {
  // The third name carries a terminal title sequence, ESC ]0; up to BEL, to show what the listing
  // does with control characters.
  zel::testing::DevGateway gw(
      {"--server", "db1=222,22", "--server", "web-frontend.lan=22", "--server", "evil\x1b]0;x\x07=2022"});
  ASSERT_TRUE(gw.Running()) << gw.StartError();
  ASSERT_TRUE(device::createSoftwareSigner());

  auto plain = Zel({"ls"}, gw.URL());
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  // The column is as wide as the longest name plus two spaces: 16 + 2 = 18. Padding counts the
  // escaped form, so the last name takes 14 characters and gets 4 spaces. Ports keep the order
  // they were given in, 222 before 22.
  EXPECT_EQ(plain.out,
            "db1               222, 22\n"
            "web-frontend.lan  22\n"
            "evil\\x1b]0;x\\a    2022\n");
  EXPECT_EQ(plain.err, "");

  auto json = Zel({"ls", "--json"}, gw.URL());
  EXPECT_EQ(json.exit_code, 0) << json.err;
  // The same control characters come out as JSON escapes here, so a parser gets the original name
  // back.
  EXPECT_EQ(json.out,
            "[{\"host\":\"db1\",\"ports\":[222,22]},{\"host\":\"web-frontend.lan\",\"ports\":[22]},"
            "{\"host\":\"evil\\u001b]0;x\\u0007\",\"ports\":[2022]}]\n");
}

TEST_F(LsTest, SaysWhyItCannotList) {
  zel::testing::DevGateway gw({"--server", "db1=22"});
  ASSERT_TRUE(gw.Running()) << gw.StartError();
  // No signer has been created yet in this home, and that is what makes the device count as not
  // enrolled.
  auto unenrolled = Zel({"ls"}, gw.URL());
  EXPECT_EQ(unenrolled.exit_code, 1);
  EXPECT_EQ(unenrolled.out, "");
  EXPECT_EQ(unenrolled.err, "this device is not enrolled: run 'zel enroll' first\n");

  ASSERT_TRUE(device::createSoftwareSigner());
  // Taken while the Gateway runs, since the address is needed again after Stop.
  const std::string url = gw.URL();
  gw.Stop();
  auto down = Zel({"ls"}, url);
  EXPECT_EQ(down.exit_code, 1);
  // Only the start is compared, because the rest is the connection error, whose text can vary.
  EXPECT_TRUE(down.err.starts_with("could not list the servers of " + url + ": list servers: ")) << down.err;
}

TEST(ServerPortsTest, ListThenPortThenNone) {
  // A port list wins over the single port, and its order is kept; the single port counts only when
  // the list is empty.
  EXPECT_EQ(serverPorts({"a", 22, {2222, 22}}), (std::vector<std::int64_t>{2222, 22}));
  EXPECT_EQ(serverPorts({"a", 2200, {}}), (std::vector<std::int64_t>{2200}));
  // Port 0 with an empty list means no port at all, shown as a dash.
  EXPECT_EQ(formatServers({{"a", 0, {}}}), "a  -\n");
  EXPECT_EQ(formatServersJSON({}), "[]\n");
}

}  // namespace
}  // namespace zel::cli
