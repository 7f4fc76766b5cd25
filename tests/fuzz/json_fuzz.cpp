// The JSON reader and the canonical writer: no crash on any input, and the
// canonical text is a fixed point (canonicalising it again gives the same
// bytes); whatever the reader accepts, the writer can write and read back.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "json/reader.h"
#include "json/writer.h"
#include "protocol/canonical.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "json_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zel::json::ParseFirst(text);

  auto v = zel::json::Parse(text);
  if (!v) return 0;
  auto written = zel::json::Write(*v);
  Check(written.has_value(), "a value read cannot be written");
  Check(zel::json::Parse(*written).has_value(), "written text does not read back");

  auto canonical = zel::protocol::CanonicalJSON(*v);
  Check(canonical.has_value(), "canonical text failed for a value read");
  auto again = zel::json::Parse(*canonical);
  Check(again.has_value(), "canonical text does not read back");
  auto twice = zel::protocol::CanonicalJSON(*again);
  Check(twice.has_value() && *twice == *canonical, "canonical text is not a fixed point");
  return 0;
}
