#pragma once
// Helpers for the certificate authority's tests: a CA key, a private
// directory and subject keys made by ssh-keygen, not by our own code.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/fs.h"
#include "server/ca/ca_key.h"
#include "server/ca/cert.h"
#include "support/sshd.h"

namespace zel::server::ca::testing {

class CATest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("zel-ca-test-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    auto ca = CAKey::Generate();
    ASSERT_TRUE(ca) << ca.error().Text();
    ca_.emplace(std::move(*ca));
  }

  std::string Path(const std::string& name) const { return dir_->Path() + "/" + name; }

  // A key pair made by ssh-keygen at Path(name) (and name.pub); returns the
  // public key's wire encoding.
  Bytes SubjectKey(const std::string& name, const std::string& type = "ed25519") {
    std::string out;
    EXPECT_TRUE(zel::testing::RunQuiet({"ssh-keygen", "-q", "-t", type, "-N", "", "-C", "", "-f", Path(name)}, &out))
        << out;
    auto line = ReadFile(Path(name) + ".pub");
    EXPECT_TRUE(line);
    if (!line) return {};
    std::string text = *line;
    std::size_t sp = text.find(' ');
    std::size_t end = text.find_first_of(" \n", sp + 1);
    auto blob = Base64Decode(text.substr(sp + 1, end - sp - 1));
    EXPECT_TRUE(blob);
    return blob ? *blob : Bytes{};
  }

  // A user certificate's spec that IssueCertificate accepts: serial 42, key
  // ID "req-1", principal "alice", permit-pty, valid from now - 1 min to
  // now + 5 min.
  CertSpec Spec(Bytes subject) const {
    CertSpec spec;
    spec.subject_key = std::move(subject);
    spec.serial = 42;
    spec.key_id = "req-1";
    spec.principals = {"alice"};
    spec.extensions = {std::string(kPermitPty)};
    Validity v = ValidityFrom(Time::Now());
    spec.valid_after = v.after;
    spec.valid_before = v.before;
    return spec;
  }

  // Issues the certificate and writes it next to the subject's key as
  // name-cert.pub, where ssh looks for it.
  void WriteCert(const std::string& name, const CertSpec& spec, CertType type = CertType::kUser) {
    auto cert = IssueCertificate(*ca_, type, spec);
    ASSERT_TRUE(cert) << cert.error().Text();
    ASSERT_TRUE(WriteFile(Path(name) + "-cert.pub", cert->Line("test") + "\n", 0644));
  }

  std::optional<TempDir> dir_;
  std::optional<CAKey> ca_;
};

}  // namespace zel::server::ca::testing
