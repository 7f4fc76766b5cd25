// Real logins: a throwaway sshd that trusts only our CA, and the system's ssh
// with a key made by ssh-keygen and a certificate made by our code.

#include <gtest/gtest.h>

#include "server/ca/ca_test_util.h"
#include "server/ca/cert.h"
#include "support/sshd.h"

namespace zel::server::ca {
namespace {

class LoginTest : public testing::CATest {
 protected:
  void SetUp() override {
    CATest::SetUp();
    sshd_.emplace(ca_->PublicKeyLine());
    ASSERT_TRUE(sshd_->ok()) << sshd_->error();
    user_ = zel::testing::CurrentUser();
    subject_ = SubjectKey("id");
  }

  CertSpec UserSpec() const {
    CertSpec spec = Spec(subject_);
    spec.principals = {user_ + "@127.0.0.1"};
    return spec;
  }

  // Logs in with key "id" and its certificate and runs the command; true
  // when ssh exits 0. The output of ssh and the command goes to `out`.
  bool Login(const CertSpec& spec, const std::string& command, std::string* out, bool tty = false) {
    WriteCert("id", spec);
    std::vector<std::string> argv = {sshd_->ShimDir() + "/ssh",
                                     "-o",
                                     "CertificateFile=" + Path("id") + "-cert.pub",
                                     "-o",
                                     "IdentitiesOnly=yes",
                                     "-i",
                                     Path("id"),
                                     "-p",
                                     std::to_string(sshd_->port())};
    if (tty) argv.push_back("-tt");
    argv.push_back(user_ + "@127.0.0.1");
    argv.push_back(command);
    return zel::testing::RunQuiet(argv, out);
  }

  std::optional<zel::testing::Sshd> sshd_;
  std::string user_;
  Bytes subject_;
};

TEST_F(LoginTest, CertificateLogsInAndHasATerminalByDefault) {
  std::string out;
  ASSERT_TRUE(Login(UserSpec(), "true", &out)) << out << sshd_->Log();

  ASSERT_TRUE(Login(UserSpec(), "tty", &out, /*tty=*/true)) << out << sshd_->Log();
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
  EXPECT_NE(sshd_->Log().find("ID req-1 (serial 42)"), std::string::npos) << sshd_->Log();

  // Without permit-pty the server refuses the terminal.
  CertSpec no_pty = UserSpec();
  no_pty.extensions.clear();
  Login(no_pty, "tty", &out, /*tty=*/true);
  EXPECT_EQ(out.find("/dev/pts/"), std::string::npos) << out;
  EXPECT_NE(out.find("PTY allocation request failed"), std::string::npos) << out;
}

TEST_F(LoginTest, SourceAddressRestrictsWhereTheCertificateWorks) {
  CertSpec here = UserSpec();
  here.source_address = "127.0.0.0/8,::1";
  std::string out;
  EXPECT_TRUE(Login(here, "true", &out)) << out << sshd_->Log();

  CertSpec elsewhere = UserSpec();
  elsewhere.source_address = "192.0.2.7/32";
  EXPECT_FALSE(Login(elsewhere, "true", &out)) << out;
}

TEST_F(LoginTest, CertificateIsRefusedOutsideItsWindowOrForAnotherAccount) {
  std::string out;
  CertSpec expired = UserSpec();
  Validity past = ValidityFrom(Time::Now().Add(-std::chrono::hours(1)));
  expired.valid_after = past.after;
  expired.valid_before = past.before;
  EXPECT_FALSE(Login(expired, "true", &out)) << out;

  CertSpec other = UserSpec();
  other.principals = {user_ + "x"};
  EXPECT_FALSE(Login(other, "true", &out)) << out;
}

}  // namespace
}  // namespace zel::server::ca
