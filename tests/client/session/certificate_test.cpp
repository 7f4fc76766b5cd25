// The certificate an approval carries is checked before anything is written
// or started: an OpenSSH user certificate for this request's key and the
// login and host asked for, valid now.

#include "client/session/certificate.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "protocol/ssh_wire.h"

namespace zel::session {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z

// The defaults make a certificate that passes for alice@db1 at kNow, except that key is empty: a
// test that checks the certificate must set it first.
struct CertFields {
  std::string type = "ssh-ed25519-cert-v01@openssh.com";
  Bytes key;
  // 1 is a user certificate and 2 a host certificate; the cases below use 3 as an unknown kind.
  std::uint32_t cert_type = 1;
  std::uint64_t valid_after = kNow - 60;
  std::uint64_t valid_before = kNow + 300;
  std::vector<std::string> principals = {"alice@db1"};
  Bytes principals_tail;  // raw bytes after the list
  Bytes trailing;
  std::vector<std::string> extensions;
};

// A certificate blob as an OpenSSH CA writes it (the signature is not
// checked here, so any bytes stand in for it).
Bytes MakeCert(const CertFields& f) {
  Bytes out;
  protocol::SSHWriter w(out);
  w.String(f.type).String(std::string(32, 'n')).String(f.key).U64(7).U32(f.cert_type).String("key-id");
  // Principals and extensions are lists packed inside one string each, so they are built apart and
  // get their outer length prefix when written.
  Bytes principals;
  protocol::SSHWriter pw(principals);
  for (const std::string& p : f.principals) pw.String(p);
  pw.Raw(f.principals_tail);
  Bytes extensions;
  protocol::SSHWriter ew(extensions);
  // Each name is followed by an empty data string, as these extensions are plain flags.
  for (const std::string& e : f.extensions) ew.String(e).String("");
  w.String(principals).U64(f.valid_after).U64(f.valid_before).String("").String(extensions).String("");
  // The fillers have the sizes of Ed25519 blobs, length prefixes included: 4 + 11 + 4 + 32 = 51
  // for the CA key and 4 + 11 + 4 + 64 = 83 for the signature.
  w.String(std::string(51, 'k')).String(std::string(83, 's')).Raw(f.trailing);
  return out;
}

TEST(CheckCertificate, OnlyAUserCertificateForThisKeyValidNow) {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  const Bytes mine(key.begin(), key.end());
  Bytes other = mine;
  other[31] ^= 1;
  const Time now = Time::FromUnix(kNow);

  struct Case {
    const char* name;
    Bytes cert;
    std::string error;  // empty: accepted
  };
  // Starts from a valid certificate and applies one change, so a case's error can come only from
  // that change.
  auto with = [&](auto change) {
    CertFields f;
    f.key = mine;
    change(f);
    return MakeCert(f);
  };
  // The start has leeway and the end has none: a start 299 s ahead passes and one 301 s ahead is
  // refused, while an end equal to now has already expired. The largest 64-bit value stands for no
  // end; as a signed number it would be -1 and look long past.
  const Case cases[] = {
      {"valid", with([](CertFields&) {}), ""},
      {"starts within the clock skew", with([](CertFields& f) { f.valid_after = kNow + 299; }), ""},
      {"forever", with([](CertFields& f) { f.valid_before = std::numeric_limits<std::uint64_t>::max(); }), ""},
      {"another key", with([&](CertFields& f) { f.key = other; }), "for another key than the one this request sent"},
      {"another host", with([](CertFields& f) { f.principals = {"alice@db2"}; }),
       R"(for another login or host than the one asked for: "alice@db2")"},
      {"another login", with([](CertFields& f) { f.principals = {"root@db1"}; }),
       R"(for another login or host than the one asked for: "root@db1")"},
      {"the bare login", with([](CertFields& f) { f.principals = {"alice"}; }),
       R"(for another login or host than the one asked for: "alice")"},
      {"a second principal", with([](CertFields& f) {
         // The first name is the right one, but the certificate would also be good for db2, so the
         // extra name gets it refused.
         f.principals = {"alice@db1", "alice@db2"};
       }),
       R"(for another login or host than the one asked for: "alice@db1", "alice@db2")"},
      {"no principals (any login)", with([](CertFields& f) { f.principals = {}; }),
       "for another login or host than the one asked for: none"},
      {"principal with a newline", with([](CertFields& f) { f.principals = {"alice@db1\n"}; }),
       R"(for another login or host than the one asked for: "alice@db1\n")"},
      {"principals list cut short", with([](CertFields& f) {
         // The entry claims 9 bytes and has 1. The list's own length is correct, so only reading
         // the names inside it finds this.
         f.principals_tail = {0, 0, 0, 9, 'a'};
       }),
       "malformed"},
      {"the bytes AAAA", *Base64Decode("AAAA"), "not an OpenSSH certificate for an Ed25519 key"},
      {"empty", Bytes{}, "not an OpenSSH certificate for an Ed25519 key"},
      {"a plain key", with([](CertFields& f) { f.type = "ssh-ed25519"; }),
       "not an OpenSSH certificate for an Ed25519 key"},
      {"another key type", with([](CertFields& f) { f.type = "ssh-rsa-cert-v01@openssh.com"; }),
       "not an OpenSSH certificate for an Ed25519 key"},
      {"host certificate", with([](CertFields& f) { f.cert_type = 2; }), "a host certificate, not a user certificate"},
      {"unknown kind", with([](CertFields& f) { f.cert_type = 3; }), "malformed"},
      {"expired", with([](CertFields& f) { f.valid_before = kNow; }), "expired at 2027-01-15T08:00:00Z"},
      {"not yet valid", with([](CertFields& f) { f.valid_after = kNow + 301; }),
       "not valid before 2027-01-15T08:05:01Z"},
      {"trailing bytes", with([](CertFields& f) { f.trailing = {0}; }), "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = checkCertificate(c.cert, key, "alice@db1", now);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      // The whole text is compared, so a change to the wording, the quoting of names or the time
      // format has to be made here too.
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
  // Cut anywhere, a valid certificate is malformed, never accepted.
  const Bytes whole = with([](CertFields&) {});
  // The type string takes the first 36 bytes, so the cuts start beyond it, at 40; steps of 7 land
  // at varied places inside the 4- and 8-byte fields.
  for (size_t n = 40; n < whole.size(); n += 7) {
    EXPECT_FALSE(checkCertificate(std::span(whole).first(n), key, "alice@db1", now)) << n;
  }
}

// An answer that names no host (a Gateway that does not bind yet) may bring
// the bare login as the one principal; one that names a host may not, and
// the login alone never rides along with another name.
TEST(CheckCertificate, TheBareLoginOnlyWhenTheAnswerNamesNoHost) {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  const Time now = Time::FromUnix(kNow);
  struct Case {
    std::vector<std::string> principals;
    // bound_ok is the result when the answer named a host, unbound_ok when it did not.
    bool bound_ok, unbound_ok;
  };
  const Case cases[] = {
      {{"alice@db1"}, true, true}, {{"alice"}, false, true},      {{"alice", "alice@db1"}, false, false},
      {{"root"}, false, false},    {{"alice@db2"}, false, false}, {{}, false, false},
  };
  for (const Case& c : cases) {
    // front() may not be called on an empty list, hence the separate label.
    SCOPED_TRACE(c.principals.empty() ? "none" : c.principals.front());
    CertFields f;
    f.key = Bytes(key.begin(), key.end());
    f.principals = c.principals;
    const Bytes cert = MakeCert(f);
    EXPECT_EQ(checkCertificate(cert, key, "alice@db1", now).has_value(), c.bound_ok);
    // The fifth argument is the bare login that may stand in place of login and host.
    EXPECT_EQ(checkCertificate(cert, key, "alice@db1", now, "alice").has_value(), c.unbound_ok);
  }
}

TEST(CheckForwarding, EachKindNeedsItsExtension) {
  CertFields f;
  f.extensions = {"permit-pty", "permit-agent-forwarding"};
  // Reading the extensions does not check the key: f.key is still empty here.
  auto ext = certificateExtensions(MakeCert(f));
  ASSERT_TRUE(ext) << ext.error().Text();
  EXPECT_EQ(*ext, f.extensions);
  // A length of 1 with no byte behind it.
  EXPECT_FALSE(certificateExtensions(Bytes{0, 0, 0, 1}));

  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> extensions;
    const char* refused;  // nullptr: permitted
  };
  // Options arrive flat, a flag's value as the next element. -L, -R and -D share one extension, -X
  // and -Y another, and a refusal names the kinds that are missing and then repeats the options.
  const Case cases[] = {
      {{}, {}, nullptr},
      {{"-A"}, {"permit-agent-forwarding"}, nullptr},
      {{"-L", "1:h:1", "-R", "2:h:2", "-D", "3"}, {"permit-port-forwarding"}, nullptr},
      {{"-X"}, {"permit-X11-forwarding"}, nullptr},
      {{"-D", "1080"}, {"permit-pty", "permit-agent-forwarding"}, "port forwarding (-D 1080)"},
      {{"-Y"}, {"permit-port-forwarding"}, "X11 forwarding (-Y)"},
      {{"-A", "-X"}, {}, "agent forwarding or X11 forwarding (-A -X)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    auto r = checkForwarding(c.options, c.extensions, "alice@db1", "");
    if (c.refused == nullptr) {
      EXPECT_TRUE(r) << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(std::string("the certificate for alice@db1 does not permit ") + c.refused +
                                             ", the Gateway did not name the rule that decided."))
        << r.error().Text();
  }
}

}  // namespace
}  // namespace zel::session
