#pragma once
// The SSH wire encoding (RFC 4251 section 5): big-endian uint32 and uint64,
// length-prefixed strings, mpints and name-lists. Used for OpenSSH key files,
// public-key blobs and certificates.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"

namespace zel::protocol {

// Appends to a byte buffer it does not own. Callers that write secrets
// reserve the buffer first, so that no reallocation leaves a copy behind.
class SSHWriter {
 public:
  explicit SSHWriter(Bytes& out) : out_(out) {}

  SSHWriter& U32(std::uint32_t v);
  SSHWriter& U64(std::uint64_t v);
  SSHWriter& String(std::span<const std::uint8_t> s);
  SSHWriter& String(std::string_view s);
  // An unsigned big-endian magnitude as a positive mpint: leading zero bytes
  // dropped, one 0x00 put back when the top bit is set, zero as "".
  SSHWriter& Mpint(std::span<const std::uint8_t> magnitude);
  // The names joined with commas.
  SSHWriter& NameList(const std::vector<std::string>& names);
  // Bytes as they are, without a length.
  SSHWriter& Raw(std::span<const std::uint8_t> bytes);

 private:
  Bytes& out_;
};

// Reads from a byte span it does not own; every read is checked against what
// is left and returns false (consuming nothing useful) when it does not fit.
class SSHReader {
 public:
  explicit SSHReader(std::span<const std::uint8_t> data) : data_(data) {}

  bool U32(std::uint32_t& v);
  bool U64(std::uint64_t& v);
  bool String(std::span<const std::uint8_t>& s);
  bool String(std::string_view& s);
  // A non-negative mpint in its minimal form; `magnitude` is the unsigned
  // big-endian value without the sign byte (empty for zero). Negative values
  // and needless leading bytes are refused.
  bool Mpint(std::span<const std::uint8_t>& magnitude);
  // A comma-separated list of non-empty names; "" is the empty list.
  bool NameList(std::vector<std::string>& names);
  // Skips `strings` length-prefixed strings.
  bool Skip(int strings);

  std::span<const std::uint8_t> Rest() const { return data_; }
  bool Empty() const { return data_.empty(); }

 private:
  std::span<const std::uint8_t> data_;
};

inline constexpr std::string_view kSSHEd25519 = "ssh-ed25519";

// The public-key blob of a raw 32-byte Ed25519 key: string "ssh-ed25519",
// string key.
Bytes Ed25519PublicKeyBlob(std::span<const std::uint8_t, 32> key);
// "ssh-ed25519 AAAA..." for a raw Ed25519 key, then " comment" when the
// comment is not empty: one line of authorized_keys or a .pub file, without
// the line feed.
std::string Ed25519PublicKeyLine(std::span<const std::uint8_t, 32> key, std::string_view comment = {});

}  // namespace zel::protocol
