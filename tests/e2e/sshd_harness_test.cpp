// The sshd harness itself, with a certificate made by ssh-keygen: the
// ground the end-to-end tests of zel stand on.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"
#include "support/sshd.h"

namespace zel::testing {
namespace {

// Makes an authority and a user key with ssh-keygen, signs the user key, starts an sshd given the
// authority's public key, and logs in twice through the harness's ssh, with and without the
// certificate. The second run must fail, which shows that the certificate, not the bare key, let
// the first one in.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(SshdHarnessTest, CertificateLoginThroughTheShim) {
  auto dir = std::filesystem::temp_directory_path() / ("sshd-harness-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string ca = (dir / "ca").string(), user = (dir / "id").string();
  ASSERT_TRUE(RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ca}));
  ASSERT_TRUE(RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", user}));
  // The host accepts the login only for a principal naming it too.
  ASSERT_TRUE(RunQuiet(
      {"ssh-keygen", "-q", "-s", ca, "-I", "test", "-n", CurrentUser() + "@127.0.0.1", "-V", "+5m", user + ".pub"}));
  const std::string bare = (dir / "bare").string();
  std::filesystem::copy_file(user + ".pub", bare + ".pub");
  ASSERT_TRUE(RunQuiet({"ssh-keygen", "-q", "-s", ca, "-I", "bare", "-n", CurrentUser(), "-V", "+5m", bare + ".pub"}));
  std::string ca_pub = slurp(ca + ".pub");
  ca_pub.erase(ca_pub.find_last_not_of("\n") + 1);

  Sshd sshd(ca_pub);
  ASSERT_TRUE(sshd.ok()) << sshd.error();

  const std::string target = CurrentUser() + "@127.0.0.1";
  testing::RunOptions opts;
  opts.timeout = std::chrono::seconds(20);
  auto run = [&](const std::string& cert) {
    return testing::RunProgram(
        {sshd.ShimDir() + "/ssh", "-o", "StrictHostKeyChecking=accept-new", "-o", "CertificateFile=" + cert, "-o",
         "IdentitiesOnly=yes", "-i", user, "-p", std::to_string(sshd.port()), target, "echo", "hello from sshd"},
        opts);
  };
  auto ok = run(user + "-cert.pub");
  EXPECT_EQ(ok.exit_code, 0) << ok.err << sshd.Log();
  EXPECT_EQ(ok.out, "hello from sshd\n");
  EXPECT_NE(slurp(sshd.ShimArgsLog()).find("CertificateFile=" + user + "-cert.pub\n"), std::string::npos);

  // Without a certificate from the trusted authority the key alone is refused.
  auto refused = run("/dev/null");
  EXPECT_EQ(refused.exit_code, 255) << refused.out;
  // Nor does a certificate naming only the login, as for any host.
  auto unbound = run(bare + "-cert.pub");
  EXPECT_EQ(unbound.exit_code, 255) << unbound.out;

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zel::testing
