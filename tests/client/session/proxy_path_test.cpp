// The agent socket's path: the same text ssh makes of DIR/%r@%h:%p, and no
// word that could leave the directory or read as an option.

#include <gtest/gtest.h>

#include "client/session/proxy.h"

namespace zel::session {
namespace {

TEST(ProxyAgentPath, IsSshsTextOrRefused) {
  EXPECT_EQ(proxyAgentPath("/h/.zel/agent", "alice", "db1.example.com", "22").value_or(""),
            "/h/.zel/agent/alice@db1.example.com:22");
  EXPECT_EQ(proxyAgentPath("/d", "bob", "::1", "2222").value_or(""), "/d/bob@::1:2222");
  const std::tuple<const char*, const char*, const char*> refused[] = {
      {"", "db1", "22"},       {"alice", "", "22"},   {"alice", "db1", ""},      {"-oProxy", "db1", "22"},
      {"alice", "-db1", "22"}, {"../x", "db1", "22"}, {"alice", "db1/..", "22"}, {"al\nice", "db1", "22"},
  };
  for (const auto& [login, host, port] : refused) {
    EXPECT_FALSE(proxyAgentPath("/d", login, host, port).has_value()) << login << " " << host << " " << port;
  }
}

}  // namespace
}  // namespace zel::session
