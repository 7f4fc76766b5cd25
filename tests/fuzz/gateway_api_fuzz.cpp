// zel-gateway's request decoders behind its API: any body on the enroll and
// certificate request endpoints, any request ID on the poll endpoint and any
// device ID on the server list gets an answer with a known status and a JSON
// body, never a crash. The first byte of the input picks the endpoint.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "base/fs.h"
#include "json/reader.h"
#include "server/api/api.h"
#include "server/store/sqlite/sqlite_store.h"
#include "support/fake_issuer.h"

namespace {

struct World {
  zel::TempDir dir = std::move(*zel::TempDir::Create("zel-fuzz-gateway-"));
  std::unique_ptr<zel::server::store::Store> store = std::move(*zel::server::store::OpenSqlite(dir.Path() + "/db"));
  zel::testing::FakeIssuer issuer;
  zel::server::approval::Service service{*store, issuer, {}};
  zel::server::keys::AnswerSigner key = std::move(*zel::server::keys::AnswerSigner::Generate("ed25519"));
  zel::server::api::Api api{service, key, Unlimited()};

  static zel::server::api::Options Unlimited() {
    zel::server::api::Options o;
    // Every input may enroll or ask from the same address and device.
    o.rate_per_minute = o.rate_burst = std::numeric_limits<int>::max();
    o.enroll_per_minute = o.enroll_burst = std::numeric_limits<int>::max();
    return o;
  }
};

World& TheWorld() {
  static World* w = new World();  // lives for the whole run
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  zel::server::http::Request req;
  req.peer = "127.0.0.1";
  req.headers = {{"X-ZEL-Client", "zel-cli/0.5.0"}};
  switch (data[0] % 4) {
    case 0:
      req = {"POST", "/v1/devices/enroll", req.headers, rest, req.peer, {}};
      break;
    case 1:
      req = {"POST", "/v1/cert/request", req.headers, rest, req.peer, {}};
      break;
    case 2:
      req = {"GET", "/v1/cert/poll/" + rest, req.headers, "", req.peer, {}};
      break;
    default:
      req = {"GET", "/v1/servers", {{"X-Device-Key-ID", rest}}, "", req.peer, {}};
      break;
  }
  auto resp = TheWorld().api.Handle(req);
  switch (resp.status) {
    case 200:
    case 202:
    case 400:
    case 401:
    case 403:
    case 404:
    case 409:
      break;
    default:
      std::fprintf(stderr, "gateway_api_fuzz: status %d: %s\n", resp.status, resp.body.c_str());
      std::abort();
  }
  auto body = zel::json::Parse(resp.body);
  if (!body || !body->IsObject()) {
    std::fprintf(stderr, "gateway_api_fuzz: answer is not a JSON object: %s\n", resp.body.c_str());
    std::abort();
  }
  return 0;
}
