// zel enroll, then zel connect through the development Gateway to a real
// sshd, with standard input from a file: the passthrough path, where the
// remote shell reads its commands from that file and nothing is recorded.

#include <algorithm>
#include <regex>

#include "e2e/world.h"

namespace zel::e2e {
namespace {

using Connect = World;

TEST_F(Connect, EnrollThenConnectRunsTheRemoteShell) {
  Enroll();
  auto r = Zel({"connect", Target()}, "echo remote-$((6*7))\nexit\n");
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The first contact's notice goes to standard error, as ssh's own does;
  // standard output holds the progress lines alone.
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::regex_match(
      pin_notice_, std::regex("\\[zel\\] the gateway's signing key [0-9a-f]{16}\\.\\.\\. is now pinned for [^\n]+\n")))
      << pin_notice_;

  const std::string port = std::to_string(sshd_->port());
  std::regex flow("Connecting to " + testing::CurrentUser() +
                  "@127\\.0\\.0\\.1 via zero-trust\\.\\.\\.\n"
                  "Gateway: [0-9a-f]{16}\\.\\.\\. \\(sig verify enabled\\)\n"
                  "Device: [0-9a-f]{16}\\.\\.\\. \\(software\\)\n"
                  "Port: " +
                  port +
                  " \\(from gateway\\)\n"
                  "Request ID: [^\n]+\n"
                  "Waiting for approval\\.\\.\\.\n"
                  "Certificate received! Starting SSH session \\(recording on\\)\\.\\.\\.\n"
                  "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                  "\\[zel\\] stdin is not a terminal — falling back to passthrough \\(no recording\\)\n"
                  "remote-42\n");
  EXPECT_TRUE(std::regex_match(r.out, flow)) << r.out;

  // ssh ran without a terminal request, with the port from the Gateway.
  auto args = SshArgs();
  EXPECT_EQ(std::count(args.begin(), args.end(), "-tt"), 0);
  auto p = std::find(args.begin(), args.end(), "-p");
  ASSERT_NE(p, args.end());
  EXPECT_EQ(*(p + 1), port);
  EXPECT_EQ(args.at(args.size() - 2), Target());

  EXPECT_TRUE(CastFiles().empty());
  EXPECT_TRUE(ZelTempDirs().empty());
}

// The remote status 3 does not become zel's own exit code, which is 1; it shows up in the error
// text. Here the port comes from the option, and the output says so.
TEST_F(Connect, RemoteExitStatusBecomesTheError) {
  Enroll();
  auto r = Zel({"connect", "-p", std::to_string(sshd_->port()), Target()}, "exit 3\n");
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.err, "exit status 3\n");
  EXPECT_NE(r.out.find("Port: " + std::to_string(sshd_->port()) + " (from --port)\n"), std::string::npos) << r.out;
  EXPECT_TRUE(ZelTempDirs().empty());
}

TEST_F(Connect, WithoutEnrollmentNothingIsRequested) {
  // Clearing the log first limits the check below to requests made by this run. Other requests are
  // allowed; one for a certificate is not.
  ASSERT_TRUE(gw_->ClearLog().has_value());
  auto r = Zel({"connect", Target()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "device not enrolled. Run 'zel enroll' first. If this device was enrolled before, its key lived in the "
            "security chip (or key file) that is no longer available, and an admin should revoke the old device.\n");
  auto log = gw_->RequestLog();
  ASSERT_TRUE(log.has_value());
  for (const auto& req : *log) EXPECT_NE(req.path, "/v1/cert/request");
}

}  // namespace
}  // namespace zel::e2e
