#pragma once
// JSON reader (RFC 8259). Strings: escapes are undone, invalid UTF-8 and
// unpaired surrogate escapes become U+FFFD. Numbers keep their literal text
// and fail the read when outside the range of a double. Nesting deeper than
// kMaxDepth fails cleanly. A name received twice keeps the last value.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace zel::json {

inline constexpr int kMaxDepth = 512;

// A malformed text: Text() is e.g. "invalid character 'x' looking for
// beginning of value" or "unexpected end of JSON input"; Offset is the byte
// position where reading stopped.
struct SyntaxError {
  std::string message;
  std::size_t offset = 0;
  std::string Text() const { return message; }
};

// Exactly one value; only whitespace may follow it.
Result<Value> Parse(std::string_view text);
// The first value of the text; anything after it is ignored (not even read).
Result<Value> ParseFirst(std::string_view text);

// The members of the object at the start of the text that were read whole
// before the text ended or stopped being JSON (all of them for a whole
// object); empty when the text does not begin with an object.
Object ParseMembersBeforeFailure(std::string_view text);

// Finds where the first value of a text arriving in pieces ends, without
// building it, so that a reader of a stream can stop there. It does not
// check the text: a byte that cannot begin a value, or a closing bracket of
// the wrong kind, ends it too, and the reader then reports the fault.
class FirstValueEnd {
 public:
  // How many bytes of chunk belong to the text up to and including the end
  // of the first value: all of them while it goes on.
  std::size_t Feed(std::string_view chunk);
  // Whether the end has been seen. A number or literal at the top ends only
  // with the byte after it (or with the end of the stream).
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kBefore, kScalar, kTopString, kContainer, kString, kDone };
  State state_ = State::kBefore;
  std::size_t depth_ = 0;
  bool escaped_ = false;
  bool literal_ = false;  // the scalar began with a letter
  std::size_t scalar_length_ = 0;
};

}  // namespace zel::json
