#pragma once
// libcurl, loaded when the first HTTP exchange needs it. Most runs of the
// program (version, help, config, completion, an ssh session) never speak
// HTTP; linking libcurl directly would make every start-up load it and its
// two dozen dependencies, which dominates the dynamic loader's work.

#include <curl/curl.h>

#include "base/error.h"

namespace zel::http {

struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* handle);
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

// The loaded and globally initialised library; loaded once, thread-safe.
Result<const CurlApi*> Curl();

}  // namespace zel::http
