#include "cast/reader.h"

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/strings.h"

namespace zel::cast {
namespace {

// How much of a file's end is read for its last event.
constexpr long kTailBytes = 64 * 1024;

// One line without its "\n", of at most kMaxLine bytes; nullopt at the end.
// A longer line is consumed and returned empty (and so counts as damaged).
std::optional<std::string> readLine(std::FILE* f) {
  std::string out;
  bool too_long = false;
  bool any = false;
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (out.size() >= kMaxLine) {
      too_long = true;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  if (!any) return std::nullopt;
  if (too_long) out.clear();
  return out;
}

}  // namespace

Result<Reader> Reader::Open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return Fail(SysError("open", path, errno).Wrap("open recording"));
  Reader r(f);
  auto first = readLine(f);
  if (!first) return Fail(Errorf("%s is not a recording: it is empty", path.c_str()));
  auto header = ParseHeader(*first);
  if (!header) return Fail(header.error().Wrap(path + " is not a recording"));
  r.header_ = std::move(*header);
  return r;
}

std::optional<Event> Reader::Next() {
  for (;;) {
    auto text = readLine(f_.get());
    if (!text) return std::nullopt;
    if (auto ev = ParseEventLine(*text)) return ev;
    ++damaged_;
  }
}

double LastEventTime(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) return 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> owner(f, std::fclose);
  if (std::fseek(f, 0, SEEK_END) != 0) return 0;
  long size = std::ftell(f);
  if (size < 0) return 0;
  long from = size > kTailBytes ? size - kTailBytes : 0;
  if (std::fseek(f, from, SEEK_SET) != 0) return 0;
  std::string tail(static_cast<size_t>(size - from), '\0');
  tail.resize(std::fread(tail.data(), 1, tail.size(), f));
  double last = 0;
  std::size_t start = 0;
  while (start < tail.size()) {
    std::size_t end = tail.find('\n', start);
    if (end == std::string::npos) end = tail.size();
    // The first line of the tail may be the end of a longer one: it fails to
    // parse and is passed over like any damaged line.
    if (auto ev = ParseEventLine(std::string_view(tail).substr(start, end - start))) last = std::max(last, ev->time);
    start = end + 1;
  }
  return last;
}

}  // namespace zel::cast
