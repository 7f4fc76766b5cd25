/*
 * Checks issued certificates in two ways: ssh-keygen reads the good ones back as text, and a table
 * of specs with one fault each must be refused with ErrInvalidCertificate. Tests start from the
 * fixture's valid Spec() and change only the fields they are about. Nonces are compared in the raw
 * blob, and the validity arithmetic is tested alone with fixed times.
 */
#include "server/ca/cert.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "server/ca/ca_test_util.h"

namespace zel::server::ca {
namespace {

using testing::CATest;

class CertTest : public CATest {
 protected:
  // What ssh-keygen -L says about the certificate, times in UTC.
  std::string Show(const std::string& name, const CertificateSpec& spec) {
    // A failed assertion inside WriteCert leaves only WriteCert, so Show still runs ssh-keygen and
    // reports its output.
    WriteCert(name, spec);
    ::setenv("TZ", "UTC0", 1);
    std::string out;
    EXPECT_TRUE(zel::testing::RunQuiet({"ssh-keygen", "-L", "-f", Path(name) + "-cert.pub"}, &out)) << out;
    return out;
  }
};

TEST_F(CertTest, SshKeygenReadsEveryFieldOfAnEd25519Certificate) {
  CertificateSpec spec = Spec(SubjectKey("id"));
  // Fixed times replace the ones Spec() takes from the clock, so the printed window is known:
  // 1800000000 is 2027-01-15 08:00:00 UTC, and 300 seconds later is 08:05:00.
  spec.valid_after = Time::FromUnix(1'800'000'000);
  spec.valid_before = Time::FromUnix(1'800'000'300);
  std::string out = Show("id", spec);

  for (const std::string& want : {
           // The plain literals are wrapped in std::string because a braced list in a range for
           // needs one element type, and the line with the fingerprint already is a std::string.
           std::string("Type: ssh-ed25519-cert-v01@openssh.com user certificate"),
           "Signing CA: ED25519 " + ca_->Fingerprint() + " (using ssh-ed25519)",
           std::string("Key ID: \"req-1\""),
           std::string("Serial: 42"),
           std::string("Valid: from 2027-01-15T08:00:00 to 2027-01-15T08:05:00"),
           std::string("Principals: \n                alice\n"),
           std::string("Critical Options: (none)"),
           std::string("Extensions: \n                permit-pty\n"),
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << "want: " << want << "\n" << out;
  }
}

TEST_F(CertTest, OptionsAndExtensionsAreWrittenSortedAndP256SubjectsAreCertified) {
  CertificateSpec spec = Spec(SubjectKey("id", "ecdsa"));
  spec.principals = {"alice", "deploy"};
  spec.source_address = "127.0.0.1/32,::1";
  spec.extensions = {"permit-pty", "permit-agent-forwarding", "login@example.com"};
  std::string out = Show("id", spec);

  for (const char* want : {
           "Type: ecdsa-sha2-nistp256-cert-v01@openssh.com user certificate",
           "Principals: \n                alice\n                deploy\n",
           "Critical Options: \n                source-address 127.0.0.1/32,::1\n",
           "Extensions: \n                login@example.com UNKNOWN FLAG OPTION",
           "permit-agent-forwarding\n                permit-pty\n",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << "want: " << want << "\n" << out;
  }
}

TEST_F(CertTest, EveryCertificateHasItsOwnNonce) {
  CertificateSpec spec = Spec(SubjectKey("id"));
  auto a = IssueCertificate(*ca_, spec);
  auto b = IssueCertificate(*ca_, spec);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->blob.size(), b->blob.size());
  // Ed25519 signatures are deterministic, so the same spec and CA key would give identical blobs
  // if the nonce were repeated.
  EXPECT_NE(a->blob, b->blob);
  // Type name (4 + 32 bytes), then the 32-byte nonce.
  EXPECT_NE(Bytes(a->blob.begin() + 40, a->blob.begin() + 72), Bytes(b->blob.begin() + 40, b->blob.begin() + 72));
}

TEST_F(CertTest, RefusesSpecsThatNoServerShouldAccept) {
  const Bytes ed25519 = SubjectKey("id");
  // "ssh-rsa", e = 3, n = 1: the type is what matters.
  const std::string_view rsa_wire{"\0\0\0\x07ssh-rsa\0\0\0\x01\x03\0\0\0\x01\x01", 20};
  const Bytes rsa(rsa_wire.begin(), rsa_wire.end());
  Bytes short_key = ed25519;
  // The key bytes come last in the encoding, so their length prefix now promises one byte more
  // than is there.
  short_key.pop_back();
  Bytes off_curve = SubjectKey("ec", "ecdsa");
  // The last byte is the low end of the point's y coordinate. Changing its lowest bit keeps the
  // encoding well formed but moves the point off the curve.
  off_curve.back() ^= 1;

  // A case either has an edit, applied to a valid spec for the Ed25519 subject, or a null edit and
  // a bad subject of its own. The lambdas capture nothing, so they convert to the plain function
  // pointer.
  struct Case {
    const char* name;
    void (*edit)(CertificateSpec&);
    Bytes subject;
  };
  // An edit should leave the rest of the spec valid, or the refusal could come from something
  // else. For the window before 1970, only the start moves to -5 while the end stays in the
  // future, so the window is neither empty nor reversed.
  const Case cases[] = {
      {"rsa subject", nullptr, rsa},
      {"truncated subject", nullptr, short_key},
      {"p256 point off the curve", nullptr, off_curve},
      {"empty subject", nullptr, Bytes{}},
      {"serial 0", [](CertificateSpec& s) { s.serial = 0; }, {}},
      {"empty key ID", [](CertificateSpec& s) { s.key_id.clear(); }, {}},
      {"key ID with a newline", [](CertificateSpec& s) { s.key_id = "req\nforged log line"; }, {}},
      {"no principals", [](CertificateSpec& s) { s.principals.clear(); }, {}},
      {"empty principal",
       [](CertificateSpec& s) {
         s.principals = {"alice", ""};
       },
       {}},
      {"principal with a control character", [](CertificateSpec& s) { s.principals = {"al\x01ice"}; }, {}},
      {"window empty", [](CertificateSpec& s) { s.valid_before = s.valid_after; }, {}},
      {"window reversed", [](CertificateSpec& s) { std::swap(s.valid_after, s.valid_before); }, {}},
      {"window before 1970", [](CertificateSpec& s) { s.valid_after = Time::FromUnix(-5); }, {}},
      {"source address no address", [](CertificateSpec& s) { s.source_address = "db1.example.com"; }, {}},
      {"source address prefix too long", [](CertificateSpec& s) { s.source_address = "10.0.0.0/33"; }, {}},
      {"source address empty element", [](CertificateSpec& s) { s.source_address = "10.0.0.1,"; }, {}},
      {"source address prefix empty", [](CertificateSpec& s) { s.source_address = "::1/"; }, {}},
      {"unknown extension", [](CertificateSpec& s) { s.extensions = {"permit_pty"}; }, {}},
      {"repeated extension",
       [](CertificateSpec& s) {
         s.extensions = {"permit-pty", "permit-pty"};
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateSpec spec = Spec(c.edit ? ed25519 : c.subject);
    if (c.edit) c.edit(spec);
    auto r = IssueCertificate(*ca_, spec);
    // r.error() is read next, so an accepted spec has to end the test here; the trace names the
    // case.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInvalidCertificate)) << r.error().Text();
  }
}

TEST(Validity, StartsBeforeNowForSlowClocksAndEndsAfterTheLength) {
  // The defaults go back 60 seconds and forward 300: 1000 gives 940 and 1300. Below, the length
  // comes first and the allowance for slow clocks second, so 30 and 0 give 1000 and 1030.
  Validity v = ValidityFrom(Time::FromUnix(1000));
  EXPECT_EQ(v.after.Unix(), 940);
  EXPECT_EQ(v.before.Unix(), 1300);
  v = ValidityFrom(Time::FromUnix(1000), std::chrono::seconds(30), std::chrono::seconds(0));
  EXPECT_EQ(v.after.Unix(), 1000);
  EXPECT_EQ(v.before.Unix(), 1030);
}

}  // namespace
}  // namespace zel::server::ca
