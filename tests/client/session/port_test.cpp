/*
 * Checks how the ssh port for a host is picked from the gateway's server list, first on lists
 * built in memory and then through lookupPort against an HTTP server on the loopback interface.
 * The HTTP tests register a handler for the list, open a session on url() and compare the port,
 * the port list and the log text gathered in logged_. The server runs on its own thread, which
 * TearDown has to end before the fixture goes away.
 */
#include "client/session/port.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "base/log.h"
#include "client/session/session.h"

namespace zel::session {
namespace {

protocol::Server server(std::string host, std::int64_t port, std::vector<std::int64_t> ports = {}) {
  protocol::Server s;
  s.Hostname = std::move(host);
  s.Port = port;
  s.Ports = std::move(ports);
  return s;
}

TEST(ChoosePortTest, FirstMatchingEntryDecides) {
  // In "multi" and "one" the first of Ports wins over Port, so 220 is expected and not 22. The
  // Greek name ends in a final sigma, while its upper-case form ends in a plain capital one;
  // lower-casing alone would not make the two equal.
  std::vector<protocol::Server> list = {
      server("web1", 2200),     server("db1", 220), server("DB1", 999),      server("multi", 22, {220, 221}),
      server("one", 22, {220}), server("zero", 0),  server("σίσυφος", 2022),
  };
  struct Case {
    const char* host;
    std::int64_t port;
    std::vector<std::int64_t> ports;
  } cases[] = {
      {"DB1", 220, {}},  // case folding, and the later entry is never looked at
      {"db1", 220, {}}, {"multi", 220, {220, 221}}, {"one", 220, {220}},
      {"zero", 0, {}},  {"ΣΊΣΥΦΟΣ", 2022, {}},      {"db", 0, {}},
      {"", 0, {}},
  };
  for (const auto& c : cases) {
    auto got = choosePort(list, c.host);
    EXPECT_EQ(got.port, c.port) << c.host;
    EXPECT_EQ(got.ports, c.ports) << c.host;
  }
  EXPECT_EQ(choosePort({}, "db1").port, 0);
}

TEST(FormatIntsTest, JoinsWithCommaAndSpace) {
  EXPECT_EQ(formatInts({}), "");
  EXPECT_EQ(formatInts({22}), "22");
  EXPECT_EQ(formatInts({220, 221, -5}), "220, 221, -5");
}

// lookupPort over real HTTP: the server list endpoint of a local server.
class LookupPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // listen_after_bind() blocks until stop() is called, hence the thread. The port was bound
    // before it started, so port_ is already known.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    log::SetSink([this](std::string_view line) { logged_ += line; });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is removed before logged_ is destroyed.
    log::SetSink(nullptr);
    // Stopping makes the listening call return; joining first would wait forever.
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
  std::string logged_;
};

TEST_F(LookupPortTest, SendsTheDeviceKeyAndPicksTheEntry) {
  // Written on the server's thread and read only after lookupPort has returned with the answer.
  std::string seen_key;
  srv_.Get("/v1/servers", [&](const httplib::Request& req, httplib::Response& res) {
    seen_key = req.get_header_value("X-Device-Key-ID");
    res.set_content(R"({"servers":[{"hostname":"db1","port":22,"ports":[222,22]}]})", "application/json");
  });
  auto s = NewSession(url(), "");
  auto got = s.lookupPort("DB1", "abc123");
  EXPECT_EQ(seen_key, "abc123");
  EXPECT_EQ(got.port, 222);
  EXPECT_EQ(got.ports, (std::vector<std::int64_t>{222, 22}));
  EXPECT_EQ(logged_, "");
}

TEST_F(LookupPortTest, FailingListWarnsAndGivesNoPort) {
  // A failing list is not an error for the caller: it gets port 0 and no ports, and the server's
  // own error text shows up only in the warning.
  srv_.Get("/v1/servers", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"error":"db down"})", "application/json");
  });
  auto s = NewSession(url(), "");
  auto got = s.lookupPort("db1", "k");
  EXPECT_EQ(got.port, 0);
  EXPECT_TRUE(got.ports.empty());
  EXPECT_NE(logged_.find("[ZEL] WARN: could not read the gateway's server list (list servers (Internal Server "
                         "Error): db down) — assuming ssh's default port\n"),
            std::string::npos)
      << logged_;
}

}  // namespace
}  // namespace zel::session
