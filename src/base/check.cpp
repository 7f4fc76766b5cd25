#include "base/check.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace zel::detail {
namespace {

// Plain writes, not stdio: a check may fail in a forked child or with the
// stdio lock held, and the line must still come out before the abort.
void Put(const char* s) {
  size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

void CheckFailed(const char* file, int line, const char* condition, const char* message) {
  char num[16];
  char* p = num + sizeof num;
  *--p = '\0';
  unsigned u = line > 0 ? static_cast<unsigned>(line) : 0;
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0 && p > num);
  Put(file);
  Put(":");
  Put(p);
  Put(": check failed: ");
  Put(condition);
  if (message != nullptr) {
    Put(" (");
    Put(message);
    Put(")");
  }
  Put("\n");
  std::abort();
}

}  // namespace zel::detail
