/*
 * Opens the shared library on the first call to ossl() and fills one process-wide table of
 * function pointers by name; later calls only return that table. A failure on the way prints its
 * reason and ends the process, so no caller sees a partly filled table.
 */
#include "base/libcrypto.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace zel {
namespace {

static_assert(OPENSSL_VERSION_MAJOR == 3, "built against OpenSSL 3: the library is libcrypto.so.3");
// The run-time name of the library and the version of its symbols that the
// headers describe.
constexpr const char* kLibrary = "libcrypto.so.3";
constexpr const char* kSymbolVersion = "OPENSSL_3.0.0";

[[noreturn]] void cannotLoad(const char* what) {
  std::fprintf(stderr, "load %s: %s\n", kLibrary, what != nullptr ? what : "unknown error");
  std::fflush(stderr);
  ::_exit(1);
}

template <class F>
void bind(void* lib, const char* name, F& slot) {
  // The versioned lookup comes first so that the function matches the headers; the plain one
  // accepts a library that has the name but not under that version.
  void* sym = ::dlvsym(lib, name, kSymbolVersion);
  if (sym == nullptr) sym = ::dlsym(lib, name);
  if (sym == nullptr) cannotLoad(::dlerror());
  slot = reinterpret_cast<F>(sym);
}

}  // namespace

const LibCrypto& ossl() {
  static LibCrypto api{};
  static std::once_flag once;
  std::call_once(once, [] {
    void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) cannotLoad(::dlerror());
#define ZEL_LIBCRYPTO_BIND(name) bind(lib, #name, api.name);
    ZEL_LIBCRYPTO_FUNCTIONS(ZEL_LIBCRYPTO_BIND)
#undef ZEL_LIBCRYPTO_BIND
  });
  return api;
}

}  // namespace zel
