/*
 * Puts the recorder in front of a descriptor: each chunk goes to the cast file first, then out.
 */
#include "client/recorder/tee.h"

#include "base/fd_io.h"

namespace zel::recorder {

Result<size_t> teeWriter::Write(std::string_view data) {
  if (rec_ != nullptr && !data.empty()) {
    IgnoreError(rec_->writeEvent(stream_, data), "a lost event must never cost the user their output");
  }
  ZEL_TRY(WriteFull(dst_, data));
  return data.size();
}

}  // namespace zel::recorder
