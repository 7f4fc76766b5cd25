#include "client/recorder/tee.h"

#include "base/fd_io.h"

namespace zel::recorder {

Result<size_t> teeWriter::Write(std::string_view data) {
  // A lost event must never cost the user their output.
  if (rec_ != nullptr && !data.empty()) (void)rec_->writeEvent(stream_, data);
  if (auto r = WriteFull(dst_, data); !r) return Fail(r.error());
  return data.size();
}

}  // namespace zel::recorder
