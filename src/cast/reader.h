#pragma once
// Reading a cast file back: the header, then the events one by one (a
// damaged line is skipped and counted, never fatal), every line under
// kMaxLine.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "cast/format.h"

namespace zel::cast {

class Reader {
 public:
  // Opens the file and reads its header. Errors: "open recording: %w",
  // "<path> is not a recording: <why>".
  static Result<Reader> Open(const std::string& path);

  const cast::Header& Header() const { return header_; }
  // The next well-formed event; nullopt at the end of the file (or on a read
  // error). Lines that are no [time, code, data] array are skipped.
  std::optional<Event> Next();
  // How many lines were skipped so far.
  int Damaged() const { return damaged_; }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  explicit Reader(std::FILE* f) : f_(f) {}

  std::unique_ptr<std::FILE, Closer> f_;
  cast::Header header_;
  int damaged_ = 0;
};

// The time of the last well-formed event among the file's last 64 KiB (a
// recording's length without reading all of it); 0 when there is none or
// the file cannot be read.
double LastEventTime(const std::string& path);

}  // namespace zel::cast
