#pragma once
// The SSH wire encoding (RFC 4251 section 5) as far as certificates need it:
// big-endian integers and length-prefixed strings.

#include <cstdint>
#include <span>
#include <string_view>

#include "base/encoding.h"

namespace zel::server::ca {

class WireWriter {
 public:
  void U32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void U64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void String(std::span<const std::uint8_t> s) {
    U32(static_cast<std::uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void String(std::string_view s) { String(AsBytes(s)); }

  const Bytes& Data() const { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

}  // namespace zel::server::ca
