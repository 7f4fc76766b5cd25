#pragma once
// libcrypto, loaded when the first cryptographic operation needs it. Most
// runs of the program (version, help, config, completion) never sign,
// verify or hash anything, and the library's four thousand symbol
// relocations, all resolved at load time, were the larger part of the
// program's start-up. The floors call libcrypto only through this table;
// the server, which links the library itself, finds it already loaded.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/opensslv.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

namespace zel {

// Every libcrypto function the floors use.
#define ZEL_LIBCRYPTO_FUNCTIONS(X)    \
  X(BIO_ctrl)                         \
  X(BIO_free_all)                     \
  X(BIO_new)                          \
  X(BIO_new_mem_buf)                  \
  X(BIO_s_mem)                        \
  X(BN_CTX_free)                      \
  X(BN_CTX_new)                       \
  X(EC_GROUP_free)                    \
  X(EC_GROUP_new_by_curve_name)       \
  X(EC_POINT_free)                    \
  X(EC_POINT_is_at_infinity)          \
  X(EC_POINT_is_on_curve)             \
  X(EC_POINT_new)                     \
  X(EC_POINT_oct2point)               \
  X(ERR_clear_error)                  \
  X(ERR_error_string_n)               \
  X(ERR_get_error)                    \
  X(EVP_Digest)                       \
  X(EVP_DigestFinal_ex)               \
  X(EVP_DigestInit_ex)                \
  X(EVP_DigestSign)                   \
  X(EVP_DigestSignInit)               \
  X(EVP_DigestUpdate)                 \
  X(EVP_DigestVerify)                 \
  X(EVP_DigestVerifyInit)             \
  X(EVP_MD_CTX_free)                  \
  X(EVP_MD_CTX_new)                   \
  X(EVP_PKEY_CTX_free)                \
  X(EVP_PKEY_CTX_new)                 \
  X(EVP_PKEY_CTX_new_from_name)       \
  X(EVP_PKEY_Q_keygen)                \
  X(EVP_PKEY_free)                    \
  X(EVP_PKEY_fromdata)                \
  X(EVP_PKEY_fromdata_init)           \
  X(EVP_PKEY_get_octet_string_param)  \
  X(EVP_PKEY_get_raw_public_key)      \
  X(EVP_PKEY_get_utf8_string_param)   \
  X(EVP_PKEY_is_a)                    \
  X(EVP_PKEY_new_raw_private_key)     \
  X(EVP_PKEY_new_raw_public_key)      \
  X(EVP_PKEY_set_utf8_string_param)   \
  X(EVP_PKEY_sign)                    \
  X(EVP_PKEY_sign_init)               \
  X(EVP_PKEY_verify)                  \
  X(EVP_PKEY_verify_init)             \
  X(EVP_Q_mac)                        \
  X(EVP_sha256)                       \
  X(OSSL_DECODER_CTX_free)            \
  X(OSSL_DECODER_CTX_new_for_pkey)    \
  X(OSSL_DECODER_from_data)           \
  X(OSSL_PARAM_BLD_free)              \
  X(OSSL_PARAM_BLD_new)               \
  X(OSSL_PARAM_BLD_push_octet_string) \
  X(OSSL_PARAM_BLD_push_utf8_string)  \
  X(OSSL_PARAM_BLD_to_param)          \
  X(OSSL_PARAM_free)                  \
  X(PEM_read_bio_PrivateKey)          \
  X(PEM_write_bio_PrivateKey)         \
  X(RAND_bytes)

struct LibCrypto {
#define ZEL_LIBCRYPTO_SLOT(name) decltype(&::name) name;
  ZEL_LIBCRYPTO_FUNCTIONS(ZEL_LIBCRYPTO_SLOT)
#undef ZEL_LIBCRYPTO_SLOT
};

// The loaded library, loaded by the first call (thread-safe). A program
// built against libcrypto cannot run without it: when the library cannot be
// loaded, or lacks a function, the process ends with status 1 and the
// reason on standard error, as it did when the dynamic loader refused to
// start it.
const LibCrypto& ossl();

}  // namespace zel
