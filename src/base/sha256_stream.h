#pragma once
// SHA-256 over data that arrives in pieces (downloads streamed to disk).

#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"

namespace zel::crypto {

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void Update(std::string_view data);
  // The digest of everything given so far; the stream starts over afterwards.
  Sha256Digest Finish();
  // Finish() as 64 lower-case hex digits.
  std::string FinishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zel::crypto
