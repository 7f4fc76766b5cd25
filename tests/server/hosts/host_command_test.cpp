// zel-gateway host setup, black box: the script for a state's CA, for a
// name given in any case.

#include <unistd.h>

#include "hosts_test_util.h"
#include "support/gateway_server.h"

namespace zel::server::hosts::testing {
namespace {

using zel::testing::GatewayServer;

TEST(HostSetupCommand, PrintsTheScriptForTheStatesCa) {
  GatewayServer gw;
  ASSERT_TRUE(gw.Error().empty()) << gw.Error();
  // Only a server of the Gateway, by any of its names.
  RunResult unlisted = gw.Admin({"host", "setup", "db1.example"});
  EXPECT_EQ(unlisted.exit_code, 1);
  EXPECT_EQ(unlisted.err,
            "host setup: host db1.example is not a server of this Gateway; an admin adds it with zel-gateway server "
            "add db1.example\n");
  ASSERT_EQ(gw.Admin({"server", "add", "db1.example", "--alias", "db1", "--alias", "DB-Primary"}).exit_code, 0);
  RunResult r =
      gw.Admin({"host", "setup", "DB1.Example.", "--gateway-url", "https://gw.example.com/zel/", "--interval", "10m"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("#!/bin/sh\n")) << r.out.substr(0, 200);
  EXPECT_NE(r.out.find("\nHOST='db1.example'\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nURL='https://gw.example.com/zel/v1/krl?host=db1.example'\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n" + gw.CAPublicKeyLine() + "\nZEL_END\n"), std::string::npos);
  EXPECT_NE(r.out.find("\nOnUnitActiveSec=10min\n"), std::string::npos);
  EXPECT_NE(r.out.find("\n# fresh. Requests for db-primary, db1 are for this host too.\n"), std::string::npos);

  // Without --gateway-url, the loopback listener of a fresh state.
  // An alias sets up the server it names.
  RunResult local = gw.Admin({"host", "setup", "db1"});
  ASSERT_EQ(local.exit_code, 0) << local.err;
  EXPECT_NE(local.out.find("\nHOST='db1.example'\n"), std::string::npos);
  EXPECT_NE(local.out.find("\nGATEWAY='http://127.0.0.1:8443'\n"), std::string::npos);
  // The state has a host CA, and no host key was given: said, not refused.
  EXPECT_NE(local.err.find("zel clients will refuse db1.example (its host key is not certified by this Gateway's "
                           "host CA)"),
            std::string::npos)
      << local.err;
  EXPECT_NE(local.err.find("'zel-gateway host setup db1.example --host-key FILE'"), std::string::npos);

  for (std::vector<std::string> bad : {std::vector<std::string>{"host", "setup", "db1;x"},
                                       {"host", "setup", "db1", "--gateway-url", "http://gw.example.com"},
                                       {"host", "setup", "db1", "--interval", "5"},
                                       {"host", "setup", "db1", "--ca-bundle", "/nonexistent.pem"}}) {
    RunResult refused = gw.Admin(bad);
    EXPECT_EQ(refused.exit_code, 1) << bad[2];
    EXPECT_EQ(refused.out, "");
  }
}

// The host CA signs the keys the admin brings from the host, under the
// server's names; a state made before host CAs is given one.
TEST(HostSetupCommand, CertifiesTheHostsKeysWithTheHostCA) {
  GatewayServer gw;
  ASSERT_TRUE(gw.Error().empty()) << gw.Error();
  ASSERT_EQ(gw.Admin({"server", "add", "db1.example", "--alias", "db1"}).exit_code, 0);
  auto dir = TempDir::Create("zel-host-cert-");
  ASSERT_TRUE(dir);
  const std::string key = dir->Path() + "/ssh_host_ed25519_key", rsa = dir->Path() + "/ssh_host_rsa_key";
  ASSERT_TRUE(RunQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}));
  ASSERT_TRUE(RunQuiet({"ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f", rsa}));
  const std::vector<std::string> setup = {"host",       "setup",     "db1", "--gateway-url", "https://gw.example.com",
                                          "--host-key", key + ".pub"};

  RunResult r = gw.Admin(setup);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\nHostCertificate /etc/ssh/zel/ssh_host_ed25519_key-cert.pub\n"), std::string::npos);
  const std::size_t at = r.out.find("\nssh-ed25519-cert-v01@openssh.com ");
  ASSERT_NE(at, std::string::npos) << r.out;
  ASSERT_TRUE(WriteFile(dir->Path() + "/cert.pub", r.out.substr(at + 1, r.out.find('\n', at + 1) - at), 0644));
  std::string shown, ca_print;
  ASSERT_TRUE(RunQuiet({"ssh-keygen", "-L", "-f", dir->Path() + "/cert.pub"}, &shown)) << shown;
  ASSERT_TRUE(RunQuiet({"ssh-keygen", "-l", "-f", gw.StateDir() + "/host_ca.pub"}, &ca_print));
  const std::string ca_fp =
      ca_print.substr(ca_print.find(' ') + 1, ca_print.find(' ', ca_print.find(' ') + 1) - ca_print.find(' ') - 1);
  for (std::string want : {std::string("host certificate"), "Signing CA: ED25519 " + ca_fp,
                           std::string("\n                db1.example\n                db1\n")}) {
    EXPECT_NE(shown.find(want), std::string::npos) << want << " in\n" << shown;
  }
  EXPECT_NE(gw.Admin({"audit"}).out.find("host_certificate.issued"), std::string::npos);
  // The line clients put in a known-hosts file.
  EXPECT_EQ(gw.Admin({"host-ca", "show"}).out,
            "@cert-authority * " + ReadFile(gw.StateDir() + "/host_ca.pub").value_or("?"));

  RunResult refused = gw.Admin({"host", "setup", "db1", "--host-key", rsa + ".pub"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("\"ssh-rsa\" key cannot be certified"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out, "");

  // A state made before host CAs: refused until it has one.
  ASSERT_EQ(::unlink((gw.StateDir() + "/host_ca_key.pem").c_str()), 0);
  ASSERT_EQ(::unlink((gw.StateDir() + "/host_ca.pub").c_str()), 0);
  RunResult none = gw.Admin(setup);
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(none.err.find("zel-gateway host-ca init"), std::string::npos) << none.err;
  RunResult made = gw.Admin({"host-ca", "init"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_NE(made.out.find("\n@cert-authority * ssh-ed25519 AAAA"), std::string::npos) << made.out;
  EXPECT_EQ(ModeOf(gw.StateDir() + "/host_ca_key.pem"), 0600u);
  EXPECT_EQ(gw.Admin({"host-ca", "init"}).exit_code, 1);
  EXPECT_EQ(gw.Admin(setup).exit_code, 0);
}

}  // namespace
}  // namespace zel::server::hosts::testing
