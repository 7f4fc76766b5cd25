#pragma once
// The OpenSSH key revocation list, encoded: the file sshd's RevokedKeys and
// `ssh-keygen -Q` read. Revokes certificates of a CA by serial (single
// serials and inclusive ranges) and by key ID, and plain keys by their
// SHA-256 fingerprint. The list is unsigned: it reaches hosts by a trusted
// channel.

#include <cstdint>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/time.h"

namespace zel::protocol {

// An inclusive range of certificate serials, first <= last.
struct SerialRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// What is revoked of the certificates one CA signed.
struct KrlCertificates {
  // The CA's public key in the SSH wire encoding; empty: certificates of
  // any CA (useful with key IDs).
  Bytes ca_key;
  std::vector<std::uint64_t> serials;
  std::vector<SerialRange> ranges;
  std::vector<std::string> key_ids;
};

struct Krl {
  std::uint64_t version = 0;  // grows with every change of the list
  Time generated;             // whole seconds are written
  std::string comment;
  std::vector<KrlCertificates> certificates;
  // Plain public keys (SSH wire encoding, not certificates), revoked by
  // their SHA-256 fingerprint.
  std::vector<Bytes> keys;
};

// The list in its binary form. Serials and ranges of one CA are merged into
// disjoint ranges, single serials written as a list; sections of the same CA
// key are merged. Fails for serial 0 (no certificate has it, and sshd refuses
// a list naming it), a range with first > last, an empty key ID, an empty
// key, and a generated time before 1970.
Result<Bytes> EncodeKRL(const Krl& krl);

}  // namespace zel::protocol
