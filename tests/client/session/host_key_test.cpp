// The explanation of a refused host key, from the note ssh's
// KnownHostsCommand leaves: host certificates made by the protocol's signer
// (the end-to-end test covers keys made by ssh-keygen and a real sshd).

#include "client/session/host_key.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "protocol/ssh_cert.h"
#include "protocol/ssh_wire.h"

namespace zel::session {
namespace {

// Builds notes as a refused host key would leave them and checks the text explaining each refusal.
// A CA here wraps one generated key pair: Blob gives the public half that the checker is told to
// trust, while Seen issues a host certificate signed with the private half and formats it as a
// type, a space, the base64 blob and a newline. Two CAs let one case present a certificate from
// the wrong signer. The last test covers the command that makes ssh write such a note, and the
// paths for which no command is produced.
struct CA {
  crypto::Ed25519KeyPair key;
  Bytes Blob() const { return protocol::Ed25519PublicKeyBlob(key.public_key); }
  // The note for a host certificate of this CA.
  std::string Seen(std::vector<std::string> names, Time after, Time before) const {
    // Each note gets its own new host key. Only its public half enters the certificate, since
    // nothing here has to prove possession of it.
    auto host = crypto::GenerateEd25519();
    protocol::CertSpec spec;
    spec.subject_key = protocol::Ed25519PublicKeyBlob(host->public_key);
    spec.serial = 1;
    spec.key_id = "host";
    spec.principals = std::move(names);
    spec.valid_after = after;
    spec.valid_before = before;
    auto cert = protocol::SignCertificate(
        protocol::CertType::kHost, spec, key.public_key,
        [this](std::span<const std::uint8_t> m) { return crypto::Ed25519Sign(key.private_key, m); });
    EXPECT_TRUE(cert) << cert.error().Text();
    return cert->type + " " + Base64Encode(cert->blob) + "\n";
  }
};

CA NewCA() { return CA{std::move(*crypto::GenerateEd25519())}; }

TEST(HostKeyRefusal, SaysWhyTheOfferedKeyFailsOrNothingWhenItPasses) {
  const CA ca = NewCA(), other = NewCA();
  // A fixed time is passed to the checker, so the validity cases don't depend on the machine's
  // clock.
  const Time now = Time::FromUnix(1'800'000'000);
  const Time hour_ago = Time::FromUnix(now.Unix() - 3600), in_an_hour = Time::FromUnix(now.Unix() + 3600);
  auto plain = crypto::GenerateEd25519();
  const std::string plain_b64 = Base64Encode(protocol::Ed25519PublicKeyBlob(plain->public_key));
  struct Case {
    const char* name;
    std::string seen;
    std::vector<std::string> remembered;
    const char* want;  // the start of the text; "" when the key passes
  };
  // The last plain cases differ only in the remembered keys: a match still leaves the key
  // uncertified, while a different remembered key turns the text into a changed-key message.
  const Case cases[] = {
      {"certified", ca.Seen({"db1"}, hour_ago, in_an_hour), {}, ""},
      {"another CA",
       other.Seen({"db1"}, hour_ago, in_an_hour),
       {},
       "the host key of db1 is not certified by the Gateway's host CA: its certificate is signed by another CA"},
      {"other names",
       ca.Seen({"db2", "db3"}, hour_ago, in_an_hour),
       {},
       "the host certificate of db1 is for other names (db2, db3)"},
      {"expired",
       ca.Seen({"db1"}, hour_ago, Time::FromUnix(now.Unix() - 1)),
       {},
       "the host certificate of db1 is not valid now"},
      {"plain", "ssh-ed25519 " + plain_b64, {}, "the host key of db1 is not certified by the Gateway's host CA"},
      {"plain, remembered",
       "ssh-ed25519 " + plain_b64,
       {plain_b64},
       "the host key of db1 is not certified by the Gateway's host CA"},
      {"plain, another remembered", "ssh-ed25519 " + plain_b64, {"AAAAother"}, "host key changed: db1 presents"},
      {"no note", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why = hostKeyRefusal(c.seen, "db1", ca.Blob(), now, c.remembered);
    EXPECT_TRUE(why.starts_with(c.want)) << why;
    // Every string starts with "", so the prefix check above proves nothing for a passing key; the
    // text must be exactly empty.
    if (*c.want == '\0') {
      EXPECT_EQ(why, "");
    }
  }
}

TEST(HostKeyObserver, OnlyForAPathSshPassesOnAsItIs) {
  // The shell takes the path as $0 and ssh's expansions of %t and %K as $1 and $2, so the file
  // receives the key type and base64 key on one line.
  EXPECT_EQ(hostKeyObserver("/tmp/zel-x/host-key"),
            "/bin/sh -c 'echo \"$1 $2\" > \"$0\"' \"/tmp/zel-x/host-key\" %t %K");
  // A quote, a percent sign or a dollar sign could be read by ssh or end the quoting, so such a
  // path yields no command, as does an empty one.
  for (const char* bad : {"", "/tmp/a\"b", "/tmp/%d", "/tmp/${HOME}", "/tmp/a'b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(hostKeyObserver(bad), "");
  }
}

}  // namespace
}  // namespace zel::session
