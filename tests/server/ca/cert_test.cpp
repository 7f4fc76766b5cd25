/*
 * Checks the certificates that IssueCertificate and CAIssuer make, and the specs they must refuse.
 * For the accepted ones a test takes the fixture's Spec, edits it, has it signed and written
 * beside the subject's key, then searches the text ssh-keygen -L prints, so the encoding is judged
 * by a reader other than our own code. The refusal tests stop at issuing: tables of edits must
 * each end in ErrInvalidCertificate. Nonces, key loading and the validity window's arithmetic are
 * checked directly on the returned values.
 */
#include "server/ca/cert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>

#include "server/ca/ca_test_util.h"

namespace zel::server::ca {
namespace {

using testing::CATest;

// Adds the read-back step to the fixture, which gives each test a fresh directory and CA key.
class CertTest : public CATest {
 protected:
  // What ssh-keygen -L says about the certificate, times in UTC.
  std::string Show(const std::string& name, const CertSpec& spec, CertType type = CertType::kUser) {
    // A fatal failure inside WriteCert returns from WriteCert only, so Show carries on and
    // ssh-keygen then reports on whatever file is there. TZ must be set before the child starts,
    // since ssh-keygen inherits it and prints validity in local time.
    WriteCert(name, spec, type);
    ::setenv("TZ", "UTC0", 1);
    std::string out;
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void.
    EXPECT_TRUE(zel::testing::RunQuiet({"ssh-keygen", "-L", "-f", Path(name) + "-cert.pub"}, &out)) << out;
    return out;
  }
};

TEST_F(CertTest, SshKeygenReadsEveryFieldOfAnEd25519Certificate) {
  CertSpec spec = Spec(SubjectKey("id"));
  // A fixed window makes the printed dates predictable: 1,800,000,000 is 2027-01-15 08:00:00 UTC,
  // and 300 seconds more gives 08:05:00.
  spec.valid_after = Time::FromUnix(1'800'000'000);
  spec.valid_before = Time::FromUnix(1'800'000'300);
  std::string out = Show("id", spec);

  // The loop deduces one element type from the braced list. The fingerprint entry is a
  // std::string, so the plain literals are wrapped to match it.
  for (const std::string& want : {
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
  CertSpec spec = Spec(SubjectKey("id", "ecdsa"));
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

TEST_F(CertTest, SshKeygenReadsAHostCertificateWithItsNamesAndNoExtensions) {
  CertSpec spec = Spec(SubjectKey("host"));
  spec.key_id = "db1";
  spec.principals = {"db1.prod.example.com", "db1", "*.db.example.com", "192.0.2.7", "2001:db8::7"};
  // Spec grants permit-pty, which a host certificate may not carry. The principals above, unlike
  // extensions, are expected back in the order given: db1.prod.example.com stays ahead of db1.
  spec.extensions.clear();
  std::string out = Show("host", spec, CertType::kHost);
  for (const char* want : {
           "Type: ssh-ed25519-cert-v01@openssh.com host certificate",
           "Key ID: \"db1\"",
           "Principals: \n                db1.prod.example.com\n                db1\n"
           "                *.db.example.com\n                192.0.2.7\n                2001:db8::7\n",
           "Critical Options: (none)",
           "Extensions: (none)",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << "want: " << want << "\n" << out;
  }
}

TEST_F(CertTest, HostCertificatesNameHostsAndCarryNothingElse) {
  const Bytes subject = SubjectKey("host");
  struct Case {
    const char* name;
    void (*edit)(CertSpec&);
  };
  const Case cases[] = {
      {"an extension", [](CertSpec& s) { s.extensions = {"permit-pty"}; }},
      {"a source address", [](CertSpec& s) { s.source_address = "192.0.2.0/24"; }},
      {"a principal with a space", [](CertSpec& s) { s.principals = {"db1 db2"}; }},
      {"a principal with a user", [](CertSpec& s) { s.principals = {"root@db1"}; }},
      {"an empty label", [](CertSpec& s) { s.principals = {"db1..example.com"}; }},
      {"a label ending in a dash", [](CertSpec& s) { s.principals = {"db1-.example.com"}; }},
      {"no principal", [](CertSpec& s) { s.principals.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a host spec that would be issued, the same shape
    // IssuerSignsEachTypeWithItsOwnKey uses with success, so the edit alone causes the refusal.
    CertSpec spec = Spec(subject);
    spec.extensions.clear();
    spec.principals = {"db1.example.com"};
    c.edit(spec);
    auto r = IssueCertificate(*ca_, CertType::kHost, spec);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInvalidCertificate)) << r.error().Text();
  }
  // What a host refuses, a user may have: the checks follow the type.
  CertSpec user = Spec(subject);
  user.source_address = "192.0.2.0/24";
  EXPECT_TRUE(IssueCertificate(*ca_, CertType::kUser, user));
}

TEST_F(CertTest, IssuerSignsEachTypeWithItsOwnKey) {
  auto host_ca = CAKey::Generate();
  ASSERT_TRUE(host_ca);
  // Only the user CA's key is saved for now; the host key's path must stay empty until the first
  // Load has been checked.
  ASSERT_TRUE(ca_->Save(Path("ca_key.pem")));
  const std::string host_line = host_ca->PublicKeyLine();
  CertSpec host = Spec(SubjectKey("host"));
  host.extensions.clear();
  host.principals = {"db1.example.com"};
  const CertSpec user = Spec(SubjectKey("id"));

  // A state without a host CA key still loads, and issues user certificates only.
  auto old = CAIssuer::Load(Path("ca_key.pem"), Path("host_ca_key.pem"));
  ASSERT_TRUE(old) << old.error().Text();
  EXPECT_EQ(old->HostCA(), nullptr);
  EXPECT_TRUE(old->Issue(CertType::kUser, user));
  auto none = old->Issue(CertType::kHost, host);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoHostCA));

  ASSERT_TRUE(host_ca->Save(Path("host_ca_key.pem")));
  auto both = CAIssuer::Load(Path("ca_key.pem"), Path("host_ca_key.pem"));
  ASSERT_TRUE(both) << both.error().Text();
  ASSERT_NE(both->HostCA(), nullptr);
  // Comparing both public lines catches the two keys being loaded into each other's place.
  EXPECT_EQ(both->HostCA()->PublicKeyLine(), host_line);
  EXPECT_EQ(both->UserCA().PublicKeyLine(), ca_->PublicKeyLine());

  // ssh-keygen names the key that signed each.
  ::setenv("TZ", "UTC0", 1);
  // std::tuple's deduction turns "id" and "host" into const char*, so both tuples have one type
  // and can share a braced list despite the literals' different lengths.
  for (auto [type, spec, name, signer] : {std::tuple{CertType::kUser, user, "id", ca_->Fingerprint()},
                                          std::tuple{CertType::kHost, host, "host", host_ca->Fingerprint()}}) {
    SCOPED_TRACE(name);
    auto cert = both->Issue(type, spec);
    ASSERT_TRUE(cert) << cert.error().Text();
    ASSERT_TRUE(WriteFile(Path(name) + "-cert.pub", cert->Line() + "\n", 0644));
    std::string out;
    ASSERT_TRUE(zel::testing::RunQuiet({"ssh-keygen", "-L", "-f", Path(name) + "-cert.pub"}, &out)) << out;
    // The space after the fingerprint makes the match cover all of it, not just a prefix.
    EXPECT_NE(out.find("Signing CA: ED25519 " + signer + " "), std::string::npos) << out;
  }

  // A host CA key that cannot be read is an error, not a missing CA.
  ASSERT_TRUE(WriteFile(Path("bad_host_ca.pem"), "not a key\n", 0600));
  EXPECT_FALSE(CAIssuer::Load(Path("ca_key.pem"), Path("bad_host_ca.pem")));
}

TEST_F(CertTest, EveryCertificateHasItsOwnNonce) {
  CertSpec spec = Spec(SubjectKey("id"));
  auto a = IssueCertificate(*ca_, CertType::kUser, spec);
  auto b = IssueCertificate(*ca_, CertType::kUser, spec);
  ASSERT_TRUE(a && b);
  // Equal specs give fields of equal length, so the sizes must agree even though the contents
  // differ.
  ASSERT_EQ(a->blob.size(), b->blob.size());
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
  // The length prefix inside still promises the full key, now one byte more than there is.
  short_key.pop_back();
  // A second file name, as ssh-keygen asks before overwriting an existing key.
  Bytes off_curve = SubjectKey("ec", "ecdsa");
  // The encoding ends with the point's y coordinate. Flipping its lowest bit keeps every length
  // and prefix valid, so only a check of the curve equation can refuse it.
  off_curve.back() ^= 1;

  struct Case {
    const char* name;
    // Null means the case supplies its own subject; otherwise subject is ignored and the good
    // Ed25519 key is used.
    void (*edit)(CertSpec&);
    Bytes subject;
  };
  const Case cases[] = {
      {"rsa subject", nullptr, rsa},
      {"truncated subject", nullptr, short_key},
      {"p256 point off the curve", nullptr, off_curve},
      {"empty subject", nullptr, Bytes{}},
      {"serial 0", [](CertSpec& s) { s.serial = 0; }, {}},
      {"empty key ID", [](CertSpec& s) { s.key_id.clear(); }, {}},
      {"key ID with a newline", [](CertSpec& s) { s.key_id = "req\nforged log line"; }, {}},
      {"no principals", [](CertSpec& s) { s.principals.clear(); }, {}},
      {"empty principal",
       [](CertSpec& s) {
         // The first principal is good, so checking only that one would miss the empty one.
         s.principals = {"alice", ""};
       },
       {}},
      {"principal with a control character", [](CertSpec& s) { s.principals = {"al\x01ice"}; }, {}},
      {"window empty", [](CertSpec& s) { s.valid_before = s.valid_after; }, {}},
      {"window reversed", [](CertSpec& s) { std::swap(s.valid_after, s.valid_before); }, {}},
      {"window before 1970", [](CertSpec& s) { s.valid_after = Time::FromUnix(-5); }, {}},
      {"source address no address", [](CertSpec& s) { s.source_address = "db1.example.com"; }, {}},
      {"source address prefix too long", [](CertSpec& s) { s.source_address = "10.0.0.0/33"; }, {}},
      {"source address empty element", [](CertSpec& s) { s.source_address = "10.0.0.1,"; }, {}},
      {"source address prefix empty", [](CertSpec& s) { s.source_address = "::1/"; }, {}},
      {"unknown extension", [](CertSpec& s) { s.extensions = {"permit_pty"}; }, {}},
      {"repeated extension",
       [](CertSpec& s) {
         // The name is valid by itself, so the refusal must come from the repetition.
         s.extensions = {"permit-pty", "permit-pty"};
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The choice goes by edit, not by whether subject is empty, because an empty subject is itself
    // a case.
    CertSpec spec = Spec(c.edit ? ed25519 : c.subject);
    if (c.edit) c.edit(spec);
    auto r = IssueCertificate(*ca_, CertType::kUser, spec);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInvalidCertificate)) << r.error().Text();
  }
}

TEST(Validity, StartsBeforeNowForSlowClocksAndEndsAfterTheLength) {
  Validity v = ValidityFrom(Time::FromUnix(1000));
  // By default the window opens 60 s early and closes 300 s after now: 1000 - 60 = 940 and 1000 +
  // 300 = 1300. The length counts from now, not from the earlier start.
  EXPECT_EQ(v.after.Unix(), 940);
  EXPECT_EQ(v.before.Unix(), 1300);
  // The second argument is the length and the third the head start: 1000 - 0 = 1000 and 1000 + 30
  // = 1030.
  v = ValidityFrom(Time::FromUnix(1000), std::chrono::seconds(30), std::chrono::seconds(0));
  EXPECT_EQ(v.after.Unix(), 1000);
  EXPECT_EQ(v.before.Unix(), 1030);
}

}  // namespace
}  // namespace zel::server::ca
