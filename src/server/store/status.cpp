// The stored words of the statuses. They are in every database already
// written, so they never change; the enumerators may.

#include <array>
#include <utility>

#include "server/store/store.h"

namespace zel::server::store {
namespace {

// Both directions read this one table, so a status and its word are paired in one place. The
// length must match the entries: a larger one would leave a filler pair with an empty word that a
// look-up could match.
constexpr std::array<std::pair<DeviceStatus, std::string_view>, 3> kDeviceWords{{
    {DeviceStatus::kPending, "pending"},
    {DeviceStatus::kApproved, "approved"},
    {DeviceStatus::kRevoked, "revoked"},
}};
constexpr std::array<std::pair<RequestStatus, std::string_view>, 5> kRequestWords{{
    {RequestStatus::kPending, "pending"},
    {RequestStatus::kApproved, "approved"},
    {RequestStatus::kDenied, "denied"},
    {RequestStatus::kExpired, "expired"},
    {RequestStatus::kWithdrawn, "withdrawn"},
}};

// The view points at a string literal, so it stays valid for the whole run. An enumerator without
// an entry still compiles and yields an empty view.
template <class S, std::size_t N>
std::string_view WordOf(const std::array<std::pair<S, std::string_view>, N>& words, S s) {
  for (const auto& [status, word] : words) {
    if (status == s) return word;
  }
  return {};
}

// Matches the whole word, case included: "denied" gives kDenied, "Denied" gives nullopt.
template <class S, std::size_t N>
std::optional<S> StatusOf(const std::array<std::pair<S, std::string_view>, N>& words, std::string_view w) {
  for (const auto& [status, word] : words) {
    if (word == w) return status;
  }
  return std::nullopt;
}

}  // namespace

std::string_view StatusWord(DeviceStatus s) { return WordOf(kDeviceWords, s); }
std::string_view StatusWord(RequestStatus s) { return WordOf(kRequestWords, s); }
std::optional<DeviceStatus> DeviceStatusFromWord(std::string_view word) { return StatusOf(kDeviceWords, word); }
std::optional<RequestStatus> RequestStatusFromWord(std::string_view word) { return StatusOf(kRequestWords, word); }

}  // namespace zel::server::store
