#pragma once
// The Gateway's public signing key and the check of its answer signatures, as
// the Gateway client names them. The rules and the code are the protocol's
// (protocol/signature.h), shared with the Gateway's signing side.

#include "protocol/signature.h"

namespace zel::gateway {

// The algorithm of the Gateway's signing key (a text, unlike
// protocol::KeyType): "ed25519" or "p256".
using KeyType = protocol::GatewayKeyType;
inline constexpr std::string_view KeyTypeEd25519 = protocol::GatewayKeyEd25519;
inline constexpr std::string_view KeyTypeP256 = protocol::GatewayKeyP256;

using protocol::NewVerifier;
using protocol::VerifierPubKey;
using protocol::VerifyRaw;

}  // namespace zel::gateway
