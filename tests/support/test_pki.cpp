/*
 * Builds a small certificate chain with OpenSSL and leaves it as PEM files in a temporary
 * directory. The constructor does all the work, in an order that matters: the authority is made
 * and signed first, because the server certificate takes its issuer name, authority key identifier
 * and signature from it. The files are written last, and the destructor removes their directory. A
 * failed key, extension, signing or file step prints a message and aborts the process.
 */
#include "support/test_pki.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/fs.h"

namespace zel::testing {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test PKI: %s failed\n", what);
  std::abort();
}

EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (k == nullptr) die("key generation");
  return k;
}

// The context carries both certificates because some values are computed from them: "hash" digests
// the subject's public key, and "keyid" copies the issuer's subject key identifier.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) die("certificate extension");
  X509_EXTENSION_free(ext);
}

X509* newCert(EVP_PKEY* key, const char* cn, X509* issuer) {
  // The serial runs on across the whole process, since authorities of several objects share one
  // name and issuer plus serial should stay distinct.
  static long serial = 1;
  X509* cert = X509_new();
  // X.509 versions count from zero, so 2 is version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 2 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zel tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate names itself, so the subject has to be filled in by now.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) == 0) die("certificate signing");
}

struct Owned {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  ~Owned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

void writePEM(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) die("creating a PEM file");
  bool ok = cert != nullptr ? PEM_write_X509(f, cert) == 1
                            : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first in the condition so that the file is closed even after a failed write, and
  // so that an error while flushing counts too.
  if (std::fclose(f) != 0 || !ok) die("writing a PEM file");
  // The Gateway reads its TLS key only from an owner-only file.
  if (key != nullptr && ::chmod(path.c_str(), 0600) != 0) die("chmod of a PEM key file");
}

}  // namespace

TestPKI::TestPKI(const std::vector<std::string>& extra_dns) {
  auto dir = TempDir::Create("zel-test-pki-");
  if (!dir) die("temporary directory");
  dir_ = dir->Release();
  ca_file_ = dir_ + "/ca.pem";
  cert_file_ = dir_ + "/server.pem";
  key_file_ = dir_ + "/server-key.pem";

  Owned ca, server;
  ca.key = newKey();
  ca.cert = newCert(ca.key, "zel test authority", nullptr);
  addExt(ca.cert, ca.cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca.cert, ca.cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca.cert, ca.cert, NID_subject_key_identifier, "hash");
  // The signature covers the extensions, so signing comes after the last of them.
  sign(ca.cert, ca.key);

  server.key = newKey();
  server.cert = newCert(server.key, "localhost", ca.cert);
  std::string san = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const auto& d : extra_dns) san += ",DNS:" + d;
  addExt(server.cert, ca.cert, NID_basic_constraints, "critical,CA:FALSE");
  addExt(server.cert, ca.cert, NID_key_usage, "critical,digitalSignature");
  addExt(server.cert, ca.cert, NID_ext_key_usage, "serverAuth");
  addExt(server.cert, ca.cert, NID_subject_key_identifier, "hash");
  addExt(server.cert, ca.cert, NID_authority_key_identifier, "keyid:always");
  addExt(server.cert, ca.cert, NID_subject_alt_name, san.c_str());
  sign(server.cert, ca.key);

  writePEM(ca_file_, ca.cert, nullptr);
  writePEM(cert_file_, server.cert, nullptr);
  writePEM(key_file_, nullptr, server.key);
}

TestPKI::~TestPKI() { RemoveAll(dir_); }

}  // namespace zel::testing
