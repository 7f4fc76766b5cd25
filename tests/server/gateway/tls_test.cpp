// The built-in TLS as the Gateway's listeners configure it, probed by
// openssl s_client: TLS 1.3, and TLS 1.2 with forward-secret AEAD suites,
// nothing older or weaker.

#include <gtest/gtest.h>

#include "base/fs.h"
#include "server/gateway/gateway.h"
#include "support/process.h"

namespace zel::server::gateway {
namespace {

http::Response Ok(const http::Request&) {
  http::Response r;
  r.body = "ok";
  return r;
}

TEST(GatewayTls, OffersOnlyCurrentProtocolsAndForwardSecretAeadSuites) {
  auto dir = TempDir::Create("zel-tls-");
  ASSERT_TRUE(dir) << dir.error().Text();
  // An RSA key, so that the static-RSA suites could be chosen at all.
  const std::string key = dir->Path() + "/key.pem", cert = dir->Path() + "/cert.pem";
  auto made = testing::RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                   "/CN=localhost", "-days", "1", "-keyout", key, "-out", cert});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  http::Options o = ListenerOptions(config::Defaults());
  o.host = "127.0.0.1";
  o.port = 0;
  o.tls_cert_pem = *ReadFile(cert);
  o.tls_key_pem = *ReadFile(key);
  auto s = http::Server::Start(o, Ok);
  ASSERT_TRUE(s) << s.error().Text();
  const std::string where = "127.0.0.1:" + std::to_string((*s)->port());

  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool accepted;
  };
  // openssl offers TLS 1.0 and 1.1 only at security level 0.
  const Case cases[] = {
      {"TLS 1.0", {"-tls1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
      {"TLS 1.1", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false},
      {"TLS 1.2 static RSA, CBC", {"-tls1_2", "-cipher", "AES128-SHA"}, false},
      {"TLS 1.2 static RSA, GCM", {"-tls1_2", "-cipher", "AES256-GCM-SHA384"}, false},
      {"TLS 1.2 ECDHE, CBC", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384"}, false},
      {"TLS 1.2 ECDHE, GCM", {"-tls1_2", "-cipher", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
      {"TLS 1.2 ECDHE, ChaCha20", {"-tls1_2", "-cipher", "ECDHE-RSA-CHACHA20-POLY1305"}, true},
      {"TLS 1.3", {"-tls1_3"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_client",  "-connect", where,
                                     "-servername",      "localhost", "-brief"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    testing::RunOptions ro;
    ro.timeout = std::chrono::seconds(20);
    auto r = testing::RunProgram(argv, ro);
    EXPECT_EQ(r.exit_code == 0, c.accepted) << r.err;
  }
}

}  // namespace
}  // namespace zel::server::gateway
