#pragma once
// A throwaway certificate authority made at test time, and a server
// certificate it signed. Clients trust the authority through SSL_CERT_FILE
// pointing at CAFile(); nothing is added to the system's roots.

#include <string>
#include <vector>

namespace zel::testing {

class TestPKI {
 public:
  // The server certificate names localhost, 127.0.0.1 and ::1, plus
  // extra_dns (e.g. the host of a built-in address reached through a proxy).
  explicit TestPKI(const std::vector<std::string>& extra_dns = {});
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  // PEM files in a private directory that goes away with this object: the
  // authority's certificate (for SSL_CERT_FILE), the server's certificate
  // and its private key (for LocalServer).
  const std::string& CAFile() const { return ca_file_; }
  const std::string& CertFile() const { return cert_file_; }
  const std::string& KeyFile() const { return key_file_; }

 private:
  std::string dir_, ca_file_, cert_file_, key_file_;
};

}  // namespace zel::testing
