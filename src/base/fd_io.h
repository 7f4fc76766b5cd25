#pragma once
// Writing whole buffers to file descriptors.

#include <string_view>

#include "base/error.h"

namespace zel {

// Writes all of data to fd. Retries after EINTR; when fd is non-blocking and
// full it waits until it can be written again. Fails with
// "write: <reason>" on the first other error.
Result<void> WriteFull(int fd, std::string_view data);

}  // namespace zel
