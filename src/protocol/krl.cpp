/*
 * Encodes a revocation list in the binary OpenSSH KRL format. EncodeKRL first checks the input and
 * gathers it into ordered containers: serials and key IDs per CA key, and SHA-256 digests for
 * plain keys. It then writes the header, one certificate section per CA and at most one
 * fingerprint section. Because everything passes through sorted maps, sets and merged ranges, the
 * order and repetition of input entries do not change the output.
 */
#include "protocol/krl.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/crypto.h"
#include "protocol/ssh_wire.h"

namespace zel::protocol {
namespace {

constexpr std::uint64_t kMagic = 0x5353484b524c0a00ULL;  // "SSHKRL\n\0"
constexpr std::uint32_t kFormatVersion = 1;

constexpr std::uint8_t kSectionCertificates = 1;
constexpr std::uint8_t kSectionFingerprintSha256 = 5;
constexpr std::uint8_t kCertSerialList = 0x20;
constexpr std::uint8_t kCertSerialRange = 0x21;
constexpr std::uint8_t kCertKeyID = 0x23;

// What one CA's section revokes, gathered from every entry naming that CA.
struct Revoked {
  std::vector<SerialRange> ranges;
  std::set<std::string> key_ids;
};

// The length goes ahead of the data, so a section's content is built in its own buffer first;
// nested sections work the same way.
void section(Bytes& out, std::uint8_t type, const Bytes& data) {
  out.push_back(type);
  SSHWriter(out).String(data);
}

// Sorted, with overlapping and touching ranges joined.
std::vector<SerialRange> merged(std::vector<SerialRange> in) {
  std::ranges::sort(in, [](const SerialRange& a, const SerialRange& b) { return a.first < b.first; });
  std::vector<SerialRange> out;
  for (const SerialRange& r : in) {
    // Subtracting from r.first avoids the wrap to 0 that last + 1 would give at the largest
    // serial. It cannot underflow, as it runs only when r.first is above last. For example 5, 1-3,
    // 4 and 9 sort to 1-3, 4, 5, 9 and become 1-5 and 9.
    if (!out.empty() && (r.first <= out.back().last || r.first - 1 == out.back().last)) {
      // A range may lie inside the one before: 2-3 after 1-10 must leave the end at 10.
      out.back().last = std::max(out.back().last, r.last);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

Bytes certificatesSection(const Bytes& ca_key, const Revoked& revoked) {
  Bytes data;
  SSHWriter(data).String(ca_key).String("");  // reserved
  Bytes singles, ranges_data;
  // Lone serials share one list section, while each range gets a section of its own after it.
  // Serials 4 and 5 given singly arrive here already merged, as the range 4-5.
  for (const SerialRange& r : merged(revoked.ranges)) {
    if (r.first == r.last) {
      SSHWriter(singles).U64(r.first);
    } else {
      Bytes one;
      SSHWriter(one).U64(r.first).U64(r.last);
      section(ranges_data, kCertSerialRange, one);
    }
  }
  if (!singles.empty()) section(data, kCertSerialList, singles);
  data.insert(data.end(), ranges_data.begin(), ranges_data.end());
  if (!revoked.key_ids.empty()) {
    Bytes ids;
    for (const std::string& id : revoked.key_ids) SSHWriter(ids).String(id);
    section(data, kCertKeyID, ids);
  }
  return data;
}

}  // namespace

Result<Bytes> EncodeKRL(const Krl& krl) {
  // A negative time would turn into a huge number in the unsigned cast below.
  if (krl.generated.Unix() < 0) return Fail(Error::New("KRL: generated before 1970"));
  // Sections of the same CA key merge; std::map keeps the output stable.
  std::map<Bytes, Revoked> by_ca;
  for (const KrlCertificates& c : krl.certificates) {
    Revoked& r = by_ca[c.ca_key];
    for (std::uint64_t s : c.serials) {
      if (s == 0) return Fail(Error::New("KRL: serial 0"));
      r.ranges.push_back({s, s});
    }
    for (const SerialRange& range : c.ranges) {
      if (range.first == 0) return Fail(Error::New("KRL: serial 0"));
      if (range.first > range.last) {
        return Fail(Errorf("KRL: serial range %llu-%llu runs backwards", static_cast<unsigned long long>(range.first),
                           static_cast<unsigned long long>(range.last)));
      }
      r.ranges.push_back(range);
    }
    for (const std::string& id : c.key_ids) {
      if (id.empty()) return Fail(Error::New("KRL: empty key ID"));
      r.key_ids.insert(id);
    }
  }
  // Fingerprints go in numeric order, each a big-endian number: byte order.
  std::set<Bytes> fingerprints;
  for (const Bytes& key : krl.keys) {
    if (key.empty()) return Fail(Error::New("KRL: empty key"));
    auto digest = crypto::Sha256(key);
    // The set drops repeats, so a key listed twice is written once.
    fingerprints.insert(Bytes(digest.begin(), digest.end()));
  }

  Bytes out;
  SSHWriter(out)
      .U64(kMagic)
      .U32(kFormatVersion)
      .U64(krl.version)
      .U64(static_cast<std::uint64_t>(krl.generated.Unix()))
      .U64(0)  // flags
      .String("")
      .String(krl.comment);
  for (const auto& [ca_key, revoked] : by_ca) {
    // The lookup above creates an entry even for a CA that lists nothing; such a CA gets no
    // section.
    if (revoked.ranges.empty() && revoked.key_ids.empty()) continue;
    section(out, kSectionCertificates, certificatesSection(ca_key, revoked));
  }
  if (!fingerprints.empty()) {
    Bytes data;
    for (const Bytes& f : fingerprints) SSHWriter(data).String(f);
    section(out, kSectionFingerprintSha256, data);
  }
  return out;
}

}  // namespace zel::protocol
