#pragma once
// Owners for the OpenSSL objects of this folder: OsslPtr<T, F> frees its
// object with the library's own F when it goes away.

#include <memory>

namespace zel::server::push {

template <auto F>
struct OsslFree {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
template <class T, auto F>
using OsslPtr = std::unique_ptr<T, OsslFree<F>>;

}  // namespace zel::server::push
