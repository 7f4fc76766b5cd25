#pragma once
// Fatal checks of the program's own invariants (never of outside input: that
// gets an Error). A failed check prints file:line and the condition to
// standard error and aborts. Never compiled out.

#define ZEL_CHECK(cond) ((cond) ? static_cast<void>(0) : ::zel::detail::CheckFailed(__FILE__, __LINE__, #cond, nullptr))
// The same, with a message saying what was expected.
#define ZEL_CHECK_MSG(cond, message) \
  ((cond) ? static_cast<void>(0) : ::zel::detail::CheckFailed(__FILE__, __LINE__, #cond, message))

// A branch the program's own values never reach (after a switch over every
// enumerator, say): aborts like a failed check.
#define ZEL_UNREACHABLE(message) ::zel::detail::CheckFailed(__FILE__, __LINE__, "unreachable", message)

namespace zel::detail {

[[noreturn]] void CheckFailed(const char* file, int line, const char* condition, const char* message);

}  // namespace zel::detail
