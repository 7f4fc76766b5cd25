#pragma once
// The Gateway's public signing key and the check of its answer signatures, as
// the Gateway client names them. The rules and the code are the protocol's
// (protocol/signature.h), shared with the Gateway's signing side.

#include "protocol/signature.h"

namespace zel::gateway {

// The algorithm of the Gateway's signing key is protocol::GatewayKeyType, a
// text ("ed25519" or "p256"); protocol::KeyType is the device key's, an enum.
using protocol::NewVerifier;
using protocol::VerifierPubKey;
using protocol::VerifyRaw;

}  // namespace zel::gateway
