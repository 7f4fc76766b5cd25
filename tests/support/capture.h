#pragma once
// What tests read back from streams the code under test wrote to.

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace zel::testing {

// Everything a function writes to the stream it is given.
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

// Everything written so far to a file stream opened for update (such as
// std::tmpfile()), read from its start.
inline std::string ReadStream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
  return s;
}

}  // namespace zel::testing
