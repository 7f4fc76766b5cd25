#include "base/curl_api.h"

#include <dlfcn.h>

#include <mutex>

namespace zel::http {
namespace {

template <class F>
bool Bind(void* lib, const char* name, F& slot) {
  void* sym = ::dlsym(lib, name);
  slot = reinterpret_cast<F>(sym);
  return sym != nullptr;
}

}  // namespace

Result<const CurlApi*> Curl() {
  static CurlApi api{};
  static std::string failure;
  static std::once_flag once;
  std::call_once(once, [] {
    // The run-time name of the library the program was built against.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      failure = std::string("load libcurl: ") + (why != nullptr ? why : "not found");
      return;
    }
    bool ok = Bind(lib, "curl_global_init", api.global_init) && Bind(lib, "curl_easy_init", api.easy_init) &&
              Bind(lib, "curl_easy_cleanup", api.easy_cleanup) && Bind(lib, "curl_easy_setopt", api.easy_setopt) &&
              Bind(lib, "curl_easy_perform", api.easy_perform) && Bind(lib, "curl_easy_getinfo", api.easy_getinfo) &&
              Bind(lib, "curl_easy_strerror", api.easy_strerror) && Bind(lib, "curl_slist_append", api.slist_append) &&
              Bind(lib, "curl_slist_free_all", api.slist_free_all);
    if (!ok) {
      failure = "load libcurl: missing symbols";
      return;
    }
    // curl_global_init is not thread-safe itself; after this every easy
    // handle may live on its own thread.
    if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) failure = "libcurl initialisation failed";
  });
  if (!failure.empty()) return Fail(Error::New(failure));
  return &api;
}

}  // namespace zel::http
