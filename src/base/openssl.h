#pragma once
// Owners for OpenSSL objects: each pointer type frees its object with the
// library's own free function when it goes away.

#include <memory>

#include "base/libcrypto.h"

namespace zel::crypto {

// Free names a slot of the loaded library's table.
template <class T, void (*(LibCrypto::*Free))(T*)>
struct OpensslFree {
  void operator()(T* p) const { (ossl().*Free)(p); }
};
template <class T, void (*(LibCrypto::*Free))(T*)>
using OpensslPtr = std::unique_ptr<T, OpensslFree<T, Free>>;

// For a shared owner of a key (std::shared_ptr takes the deleter itself).
using PkeyFree = OpensslFree<EVP_PKEY, &LibCrypto::EVP_PKEY_free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = OpensslPtr<EVP_PKEY_CTX, &LibCrypto::EVP_PKEY_CTX_free>;
using MdCtxPtr = OpensslPtr<EVP_MD_CTX, &LibCrypto::EVP_MD_CTX_free>;
using GroupPtr = OpensslPtr<EC_GROUP, &LibCrypto::EC_GROUP_free>;
using PointPtr = OpensslPtr<EC_POINT, &LibCrypto::EC_POINT_free>;
using BnCtxPtr = OpensslPtr<BN_CTX, &LibCrypto::BN_CTX_free>;
using ParamBldPtr = OpensslPtr<OSSL_PARAM_BLD, &LibCrypto::OSSL_PARAM_BLD_free>;
using ParamPtr = OpensslPtr<OSSL_PARAM, &LibCrypto::OSSL_PARAM_free>;
using DecoderCtxPtr = OpensslPtr<OSSL_DECODER_CTX, &LibCrypto::OSSL_DECODER_CTX_free>;

}  // namespace zel::crypto
