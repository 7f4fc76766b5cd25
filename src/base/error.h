#pragma once
// Errors are values. An Error is a text plus an optional wrapped cause; callers
// match fixed error values by identity (Is) and typed errors by type (As),
// through any depth of wrapping. Never thrown.

#include <cstdarg>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

namespace zel {

// A fixed error value. Its identity is its address: declare each one once,
// e.g. `inline constexpr Code ErrUpdateRequired{"update required"};`.
struct Code {
  std::string_view text;
};

class Error {
 public:
  // A plain error with this text and no cause.
  static Error New(std::string text);
  // The fixed value itself: text is code.text, Is(code) is true.
  static Error Fixed(const Code& code);
  // A typed error. D provides `std::string Text() const`; As<D>() finds it.
  // The optional cause stays reachable for Is/As (like an Unwrap method).
  template <class D>
  static Error Of(D detail, std::optional<Error> cause = std::nullopt);

  // "context: " + Text(), keeping this error as the cause.
  Error Wrap(std::string_view context) const;
  // The format holds one "%w", replaced by Text(); this error stays the cause.
  Error Wrapf(std::string_view format) const;
  // Same text and chain, but Is(code) also holds at this level (an error
  // that shows its own message yet matches a fixed value).
  Error Matching(const Code& code) const;

  bool Is(const Code& code) const;
  template <class D>
  const D* As() const;

  const std::string& Text() const { return node_->text; }
  // The wrapped cause, one level down, if any.
  std::optional<Error> Cause() const;

 private:
  struct Node {
    std::string text;
    const Code* code = nullptr;
    const Code* also = nullptr;
    std::shared_ptr<const void> detail;
    const std::type_info* type = nullptr;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

template <class T = void>
using Result = std::expected<T, Error>;

// printf-style formatting into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a va_list (for functions that take printf-style arguments).
std::string VSprintf(const char* format, va_list ap) __attribute__((format(printf, 1, 0)));
// An error whose text is formatted (for inserting an inner text with %s).
Error Errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// Deliberately drops a result: a failed Result, or a system call's return in a
// signal handler. `why` says at the call site why the failure changes nothing.
template <class T>
constexpr void IgnoreError(T&& /*result*/, std::string_view /*why*/) {}

// Check-and-return. ZEL_TRY(expr): expr is a Result<void>; when it failed,
// the enclosing function (which returns a Result) returns its error.
#define ZEL_TRY(expr) ZEL_TRY_IMPL_(expr)
// ZEL_TRY_WRAP(expr, context): the same, returning error.Wrap(context), so the
// cause stays matchable with Is/As. context is evaluated only on failure.
#define ZEL_TRY_WRAP(expr, context) ZEL_TRY_IMPL_(expr, context)
// ZEL_TRY_ASSIGN(decl, expr): expr is a Result<T>; on success its value is moved
// into decl (`auto body`, an existing variable, or `auto&& key` to use it in place: no copy of a secret).
#define ZEL_TRY_ASSIGN(decl, expr) ZEL_TRY_ASSIGN_IMPL_(ZEL_TRY_CONCAT_(zel_try_, __COUNTER__), decl, expr)
// ZEL_TRY_ASSIGN_WRAP(decl, expr, context): the same, wrapping the error as ZEL_TRY_WRAP does.
#define ZEL_TRY_ASSIGN_WRAP(decl, expr, context) \
  ZEL_TRY_ASSIGN_IMPL_(ZEL_TRY_CONCAT_(zel_try_, __COUNTER__), decl, expr, context)

namespace detail {

inline std::unexpected<Error> TryFail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> TryFail(const Error& e, std::string_view context) {
  return std::unexpected(e.Wrap(context));
}
template <class R>
inline constexpr bool kIsVoidResult = std::is_void_v<typename std::remove_cvref_t<R>::value_type>;

}  // namespace detail

// An lvalue Result is only read (its error copied); a temporary one is moved from.
#define ZEL_TRY_IMPL_(expr, ...)                                                                        \
  do {                                                                                                  \
    auto&& zel_try_result_ = (expr);                                                                    \
    static_assert(::zel::detail::kIsVoidResult<decltype(zel_try_result_)>,                              \
                  "ZEL_TRY takes a Result<void>; ZEL_TRY_ASSIGN keeps a value");                        \
    if (!zel_try_result_) {                                                                             \
      return ::zel::detail::TryFail(                                                                    \
          std::forward<decltype(zel_try_result_)>(zel_try_result_).error() __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                                   \
  } while (false)
#define ZEL_TRY_ASSIGN_IMPL_(tmp, decl, expr, ...)                                            \
  auto tmp = (expr);                                                                          \
  if (!tmp) return ::zel::detail::TryFail(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__); \
  decl = std::move(*tmp)
#define ZEL_TRY_CONCAT_(a, b) ZEL_TRY_CONCAT2_(a, b)
#define ZEL_TRY_CONCAT2_(a, b) a##b

template <class D>
Error Error::Of(D detail, std::optional<Error> cause) {
  auto n = std::make_shared<Node>();
  n->text = detail.Text();
  n->type = &typeid(D);
  n->detail = std::make_shared<const D>(std::move(detail));
  if (cause) n->cause = cause->node_;
  return Error(std::move(n));
}

template <class D>
const D* Error::As() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->type != nullptr && *n->type == typeid(D)) return static_cast<const D*>(n->detail.get());
  }
  return nullptr;
}

}  // namespace zel
