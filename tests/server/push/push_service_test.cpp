// Against a push service that is not ours: web-push-testing (npm), which
// checks the VAPID token with a JOSE library and decrypts with an
// aes128gcm library of its own. Optional: it runs only where the package
// is installed in a scratch prefix of the build directory,
//
//   npm install --prefix build/push-service --no-audit --no-fund web-push-testing@1.2.2
//
// and is skipped elsewhere.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "base/http.h"
#include "base/look_path.h"
#include "json/reader.h"
#include "json/writer.h"
#include "server/push/sender.h"
#include "support/daemon.h"
#include "support/loopback.h"

namespace zel::server::push {
namespace {

// Starts the service's server script with every listening socket held to
// 127.0.0.1 (it would take every interface); it prints a line once it
// listens.
constexpr char kLauncher[] = R"(
const net = require('net');
const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (port, ...rest) {
  return typeof port === 'number' ? listen.call(this, port, '127.0.0.1', ...rest) : listen.call(this, port, ...rest);
};
require(process.argv[1]);  // which reads its port from process.argv[2]
)";

Result<http::Response> post(const std::string& url, const json::Value& body) {
  ZEL_TRY_ASSIGN(std::string text, json::Write(body));
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(text);
  req.timeout = std::chrono::seconds(10);
  req.require_loopback_peer = true;
  return http::Do(req);
}

Result<json::Value> postJson(const std::string& url, const json::Value& body) {
  ZEL_TRY_ASSIGN(auto r, post(url, body));
  if (r.status != 200) return Fail(Errorf("%s answered %d: %s", url.c_str(), r.status, r.body.c_str()));
  return json::Parse(r.body);
}

TEST(PushService, TakesAndReadsWhatTheSenderSends) {
  const std::string script =
      std::string(ZEL_BUILD_DIR) + "/push-service/node_modules/web-push-testing/src/bin/server.js";
  auto node = LookPath("node");
  if (!std::filesystem::is_regular_file(script) || !node)
    GTEST_SKIP() << "web-push-testing is not installed under build/push-service";

  auto dir = TempDir::Create("zel-push-service-");
  ASSERT_TRUE(dir);
  int port = 0;
  {
    auto free = zel::testing::BindLoopback();
    ASSERT_TRUE(free.fd.Valid());
    port = free.port;
  }
  zel::testing::Daemon service({*node, "-e", kLauncher, script, std::to_string(port)}, dir->Path() + "/service.log");
  ASSERT_TRUE(service.Running()) << service.Log();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto key = VapidKey::Generate();
  ASSERT_TRUE(key);
  auto sub = postJson(base + "/subscribe", json::Object{{"applicationServerKey", key->ApplicationServerKey()}});
  ASSERT_TRUE(sub) << sub.error().Text() << "\n" << service.Log();
  const json::Value* data = sub->Find("data");
  ASSERT_NE(data, nullptr);
  // It names itself "localhost"; tests reach this machine by its address.
  std::string endpoint = data->Find("endpoint")->AsString();
  if (auto at = endpoint.find("//localhost:"); at != std::string::npos) endpoint.replace(at + 2, 9, "127.0.0.1");
  auto to = ParseSubscription(endpoint, data->Find("keys")->Find("p256dh")->AsString(),
                              data->Find("keys")->Find("auth")->AsString());
  ASSERT_TRUE(to) << to.error().Text();

  auto sender = Sender::New(*key, {.subject = "mailto:ops@example.com"});
  ASSERT_TRUE(sender);
  const std::string payload = R"({"request":"abc123","text":"alice asks for prod-db"})";
  auto o = sender->Send(*to, {.payload = payload, .ttl = std::chrono::seconds(60)});
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->delivery, Delivery::kDelivered) << o->why << "\n" << service.Log();

  const std::string hash = data->Find("clientHash")->AsString();
  auto got = postJson(base + "/get-notifications", json::Object{{"clientHash", hash}});
  ASSERT_TRUE(got) << got.error().Text();
  const json::Array& messages = got->Find("data")->Find("messages")->AsArray();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].AsString(), payload);

  // A subscription the browser dropped is gone (this route came with 1.2).
  if (auto expired = post(base + "/expire-subscription/" + hash, json::Object{}); expired && expired->status == 200) {
    auto gone = sender->Send(*to, {.payload = payload});
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->delivery, Delivery::kGone) << gone->why;
  }
}

}  // namespace
}  // namespace zel::server::push
