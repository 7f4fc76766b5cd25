/*
 * Writes and reads the SSH wire encoding. The writer's methods append to the caller's buffer and
 * return the writer, so chained calls give the field order. The reader cuts values from the front
 * of its span and, name lists apart, hands back views into it, so the underlying bytes must
 * outlive them. String, Mpint and NameList read through a copy of the reader and move the real
 * position only once the whole value is accepted.
 */
#include "protocol/ssh_wire.h"

namespace zel::protocol {

SSHWriter& SSHWriter::U32(std::uint32_t v) {
  // Highest byte first: 258 becomes 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  return *this;
}

SSHWriter& SSHWriter::U64(std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  return *this;
}

SSHWriter& SSHWriter::String(std::span<const std::uint8_t> s) {
  U32(static_cast<std::uint32_t>(s.size()));
  return Raw(s);
}

SSHWriter& SSHWriter::String(std::string_view s) { return String(AsBytes(s)); }

SSHWriter& SSHWriter::Mpint(std::span<const std::uint8_t> magnitude) {
  while (!magnitude.empty() && magnitude.front() == 0) magnitude = magnitude.subspan(1);
  // A set top bit would read as a negative number. 0x80 is therefore written as length 2, 00 80,
  // while 0x7f stays length 1.
  const bool pad = !magnitude.empty() && (magnitude.front() & 0x80) != 0;
  U32(static_cast<std::uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back(0);
  return Raw(magnitude);
}

SSHWriter& SSHWriter::NameList(const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& n : names) {
    if (!joined.empty()) joined += ',';
    joined += n;
  }
  return String(joined);
}

SSHWriter& SSHWriter::Raw(std::span<const std::uint8_t> bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return *this;
}

bool SSHReader::U32(std::uint32_t& v) {
  if (data_.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | data_[i];
  data_ = data_.subspan(4);
  return true;
}

bool SSHReader::U64(std::uint64_t& v) {
  if (data_.size() < 8) return false;
  v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | data_[i];
  data_ = data_.subspan(8);
  return true;
}

bool SSHReader::String(std::span<const std::uint8_t>& s) {
  std::uint32_t n = 0;
  SSHReader peek(data_);
  // n is compared with what remains after the length itself. Nothing is added to n, so a huge
  // claimed length cannot wrap around.
  if (!peek.U32(n) || n > peek.data_.size()) return false;
  s = peek.data_.first(n);
  data_ = peek.data_.subspan(n);
  return true;
}

bool SSHReader::String(std::string_view& s) {
  std::span<const std::uint8_t> b;
  if (!String(b)) return false;
  s = AsText(b);
  return true;
}

bool SSHReader::Mpint(std::span<const std::uint8_t>& magnitude) {
  SSHReader peek(data_);
  std::span<const std::uint8_t> m;
  if (!peek.String(m)) return false;
  if (!m.empty() && (m.front() & 0x80) != 0) return false;  // negative
  // 00 80 yields 80. 00 7f is refused as not minimal, and so is a lone 00, because zero is written
  // as an empty string.
  if (!m.empty() && m.front() == 0) {
    // The sign byte is there only when the next byte has its top bit set.
    if (m.size() == 1 || (m[1] & 0x80) == 0) return false;
    m = m.subspan(1);
  }
  magnitude = m;
  data_ = peek.data_;
  return true;
}

bool SSHReader::NameList(std::vector<std::string>& names) {
  SSHReader peek(data_);
  std::string_view text;
  if (!peek.String(text)) return false;
  std::vector<std::string> out;
  // An empty text skips the loop and gives an empty list. An empty name at the start or between
  // two commas is refused.
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::string_view name = text.substr(0, comma);
    if (name.empty()) return false;
    out.emplace_back(name);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
    if (text.empty()) return false;  // a trailing comma names an empty name
  }
  // The caller's vector is replaced only on success, so a refused list leaves it as it was.
  names = std::move(out);
  data_ = peek.data_;
  return true;
}

// Unlike the compound reads, a failure part way leaves the earlier strings consumed.
bool SSHReader::Skip(int strings) {
  std::span<const std::uint8_t> ignored;
  for (int i = 0; i < strings; ++i) {
    if (!String(ignored)) return false;
  }
  return true;
}

// The result is 4 + 11 + 4 + 32 = 51 bytes.
Bytes Ed25519PublicKeyBlob(std::span<const std::uint8_t, 32> key) {
  Bytes blob;
  SSHWriter(blob).String(kSSHEd25519).String(key);
  return blob;
}

std::string Ed25519PublicKeyLine(std::span<const std::uint8_t, 32> key, std::string_view comment) {
  std::string line = std::string(kSSHEd25519) + " " + Base64Encode(Ed25519PublicKeyBlob(key));
  if (!comment.empty()) line.append(" ").append(comment);
  return line;
}

}  // namespace zel::protocol
