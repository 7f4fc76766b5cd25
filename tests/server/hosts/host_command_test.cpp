// zel-gateway host setup, black box: the script for a state's CA, for a
// name given in any case.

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

  for (std::vector<std::string> bad : {std::vector<std::string>{"host", "setup", "db1;x"},
                                       {"host", "setup", "db1", "--gateway-url", "http://gw.example.com"},
                                       {"host", "setup", "db1", "--interval", "5"},
                                       {"host", "setup", "db1", "--ca-bundle", "/nonexistent.pem"}}) {
    RunResult refused = gw.Admin(bad);
    EXPECT_EQ(refused.exit_code, 1) << bad[2];
    EXPECT_EQ(refused.out, "");
  }
}

}  // namespace
}  // namespace zel::server::hosts::testing
