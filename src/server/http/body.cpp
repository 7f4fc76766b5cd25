/*
 * Works out which bytes of a resource a request asks for and builds an answer that reads them
 * piece by piece. RangedBody gives the Range header to ParseRange, whose outcome decides the
 * answer: no range sends the whole resource, a range gives 206, an error gives 416. The bytes are
 * read later, through the function stored in the response.
 */
#include "server/http/body.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "server/http/server.h"

namespace zel::server::http {
namespace {

constexpr Code ErrRangeOutside{"the range asked lies outside the resource"};

// A decimal number of bytes, all of `s`.
std::optional<std::uint64_t> Number(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A sign, trailing text or a value beyond 64 bits makes the number unreadable, and ParseRange
  // then ignores the header.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::optional<ByteRange>> ParseRange(std::string_view header, std::uint64_t size) {
  // What cannot be read is ignored, as a server without ranges would: the
  // whole resource goes out.
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {
    // The last n bytes.
    auto n = Number(b);
    if (!n) return std::nullopt;
    // An empty resource has no last byte, and size - 1 would wrap. Of 1000 bytes, "-200" gives 800
    // to 999, and "-5000" is cut to 0 to 999.
    if (*n == 0 || size == 0) return Fail(Error::Fixed(ErrRangeOutside));
    return ByteRange{size - std::min(*n, size), size - 1};
  }
  auto first = Number(a);
  if (!first) return std::nullopt;
  std::uint64_t last = UINT64_MAX;
  if (!b.empty()) {
    auto l = Number(b);
    if (!l || *l < *first) return std::nullopt;
    last = *l;
  }
  // This also catches size 0, so size - 1 below cannot wrap. Of 1000 bytes, "900-" gives 900 to
  // 999.
  if (*first >= size) return Fail(Error::Fixed(ErrRangeOutside));
  return ByteRange{*first, std::min(last, size - 1)};
}

Response RangedBody(const Request& req, std::uint64_t size, BodySource read, std::string_view content_type) {
  std::optional<ByteRange> range;
  if (const std::string* h = req.Header("Range"); h != nullptr) {
    auto parsed = ParseRange(*h, size);
    if (!parsed) {
      Response r = ErrorResponse(416, parsed.error().Text());
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return r;
    }
    range = *parsed;
  }
  Response r;
  r.content_type = std::string(content_type);
  r.headers.emplace_back("Accept-Ranges", "bytes");
  std::uint64_t first = 0, length = size;
  if (range) {
    r.status = 206;
    first = range->first;
    length = range->last - range->first + 1;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                                std::to_string(range->last) + "/" + std::to_string(size));
  }
  r.stream_size = length;
  r.stream = [read = std::move(read), first, length](std::uint64_t offset,
                                                     std::span<char> room) -> Result<std::size_t> {
    if (offset >= length) return 0;
    // Offsets count from the start of the answer: for 800 to 999, offset 150 reads from 950 and
    // asks for at most 50 bytes, however large room is.
    return read(first + offset,
                room.first(static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), length - offset))));
  };
  return r;
}

}  // namespace zel::server::http
