#pragma once
// The small answer records of the Gateway endpoints (read only).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "json/value.h"

namespace zel::gateway {

// One entry of the server list.
struct Server {
  std::string Hostname;
  std::int64_t Port = 0;
  std::vector<std::int64_t> Ports;  // when not empty, the first entry wins over Port
};

// 200 answer of GET /v1/gateway/identity.
struct gatewayIdentity {
  std::string SignerID;
  Bytes PublicKey;
  std::string KeyType;  // "ed25519" or "p256"
  std::string Source;   // read, not used
};

// "error" member of any failure answer.
struct errorBody {
  std::string Error;
};

// 200 answer of GET /v1/servers.
struct serverList {
  std::vector<Server> Servers;
};

// Body of a 426 answer.
struct minVersionBody {
  std::string MinVersion;
};

// Decoders. The `body` forms read the whole body as one JSON value, except
// decodeGatewayIdentity, which reads the first JSON value and ignores what
// follows it. The body null gives an empty record.
Result<gatewayIdentity> decodeGatewayIdentity(std::string_view body);
Result<errorBody> decodeErrorBody(std::string_view body);
Result<serverList> decodeServerList(std::string_view body);
Result<minVersionBody> decodeMinVersionBody(std::string_view body);

// The same from an already read value.
Result<gatewayIdentity> gatewayIdentityFrom(const json::Value& v);
Result<errorBody> errorBodyFrom(const json::Value& v);
Result<serverList> serverListFrom(const json::Value& v);
Result<minVersionBody> minVersionBodyFrom(const json::Value& v);

// Writers for the development Gateway (fields in table order).
std::string encodeGatewayIdentity(const gatewayIdentity& r);
std::string encodeErrorBody(const errorBody& r);
std::string encodeServerList(const serverList& r);
std::string encodeMinVersionBody(const minVersionBody& r);

}  // namespace zel::gateway
