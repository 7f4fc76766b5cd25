#pragma once
// Bodies that are not held whole in memory. A route may take its request
// body piece by piece as it arrives (a BodySink), and any answer may give
// its body piece by piece as the client takes it (a BodySource); RangedBody
// serves one byte range of a resource that way.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace zel::server::http {

struct Request;
struct Response;

// Takes a streamed request body. The server calls Write with each piece in
// order, under the route's size limit and deadline; the route's handler runs
// once the body is complete, with Request::sink pointing here.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // An error stops the writing: the rest of the body is read and dropped, and
  // the handler finds the failure in the sink.
  virtual Result<void> Write(std::string_view piece) = 0;
};

// Called when a streamed route's request head has arrived: a sink for the
// body, or an answer given at once (the body is then not read).
using SinkOpener = std::function<std::expected<std::unique_ptr<BodySink>, Response>(const Request& head)>;

// Fills `room` with the body from `offset` on: the bytes written, 0 at the
// end, or an error (the connection is cut, since the status has gone).
using BodySource = std::function<Result<std::size_t>(std::uint64_t offset, std::span<char> room)>;

// A byte range, first and last included.
struct ByteRange {
  std::uint64_t first = 0, last = 0;
};

// The range a "Range: bytes=..." header asks of a resource of `size` bytes:
// nullopt to send it whole (no header, several ranges, another unit),
// an error when the range lies wholly outside it.
Result<std::optional<ByteRange>> ParseRange(std::string_view header, std::uint64_t size);

// Serves `size` bytes read by `read` (offsets into the resource): 200 whole,
// 206 with Content-Range for the range asked, 416 for a range outside it.
Response RangedBody(const Request& req, std::uint64_t size, BodySource read, std::string_view content_type);

}  // namespace zel::server::http
