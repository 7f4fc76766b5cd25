#pragma once
// Shared set-up of the update tests: a real HTTPS server on loopback with a
// throwaway authority the client trusts through SSL_CERT_FILE, the index
// address pointed at it, a private TMPDIR, and the update's options with
// the loopback downloads page and short time limits.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fs.h"
#include "client/update/options.h"
#include "support/capture.h"
#include "support/http_server.h"
#include "support/scoped_env.h"
#include "support/test_pki.h"

namespace zel::update {

using testing::Capture;
using testing::ScopedEnv;

// The names in a directory.
inline std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  return names;
}

class HttpsTest : public ::testing::Test {
 protected:
  HttpsTest() : server_(pki_.CertFile(), pki_.KeyFile()) {
    auto tmp = TempDir::Create("zel-update-test-");
    if (!tmp) std::abort();
    tmp_.emplace(std::move(*tmp));
    env_.Set("SSL_CERT_FILE", pki_.CAFile());
    env_.Unset("SSL_CERT_DIR");
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) env_.Unset(v);
    env_.Set("TMPDIR", tmp_->Path());
    // First, so that routes added later for other files under /downloads/
    // do not shadow it.
    server_.server().Get("/downloads/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      res.status = index_status_;
      res.set_content(index_body_, "application/json");
    });
  }

  // Starts serving; the index address and the downloads page point here,
  // and the index answers with SetIndex's text and status.
  void StartServer() {
    server_.Start();
    env_.Set("ZEL_LATEST_URL", URL("/downloads/latest.json"));
    opts_.downloads_url = URL("/downloads");
    opts_.check_timeout = std::chrono::seconds(5);
    opts_.index_timeout = std::chrono::seconds(5);
    opts_.download_timeout = std::chrono::seconds(60);
  }

  void SetIndex(std::string body, int status = 200) {
    std::lock_guard<std::mutex> lock(mu_);
    index_body_ = std::move(body);
    index_status_ = status;
  }

  std::string URL(const std::string& path) const { return server_.URL() + path; }
  // The private TMPDIR of this test.
  const std::string& TmpDir() const { return tmp_->Path(); }

  testing::TestPKI pki_;
  testing::LocalServer server_;
  std::optional<TempDir> tmp_;
  ScopedEnv env_;
  Options opts_;

 private:
  std::mutex mu_;
  std::string index_body_ = "{}";
  int index_status_ = 200;
};

}  // namespace zel::update
