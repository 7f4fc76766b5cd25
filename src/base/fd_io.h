#pragma once
// Writing whole buffers to file descriptors.

#include <string_view>

#include "base/error.h"

namespace zel {

// Writes all of data to fd. Retries after EINTR; when fd is non-blocking and
// full it waits until it can be written again. Fails with
// "write <path>: <reason>" on the first other error ("write: <reason>" when
// path is empty; path only names the file in that text).
Result<void> WriteFull(int fd, std::string_view data, std::string_view path = {});

}  // namespace zel
