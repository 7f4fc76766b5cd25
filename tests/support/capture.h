#pragma once
// Everything a function writes to the stream it is given.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace zel::testing {

inline std::string Capture(const std::function<void(std::FILE*)>& fn) {
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f = ::open_memstream(&buf, &len);
  fn(f);
  std::fclose(f);
  std::string out(buf, len);
  std::free(buf);
  return out;
}

}  // namespace zel::testing
