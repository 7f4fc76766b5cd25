/*
 * Builds the immutable nodes behind Error values and the formatted text they carry. Wrapping adds
 * a node that points at the old one, so errors share their tails and Is walks from the outermost
 * node inward. Sprintf and Errorf both go through VSprintf.
 */
#include "base/error.h"

#include <cstdarg>
#include <cstdio>

namespace zel {

Error Error::New(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  return Error(std::move(n));
}

Error Error::Fixed(const Code& code) {
  auto n = std::make_shared<Node>();
  n->text = std::string(code.text);
  n->code = &code;
  return Error(std::move(n));
}

Error Error::Wrap(std::string_view context) const {
  auto n = std::make_shared<Node>();
  n->text.reserve(context.size() + 2 + Text().size());
  n->text.append(context).append(": ").append(Text());
  n->cause = node_;
  return Error(std::move(n));
}

Error Error::Wrapf(std::string_view format) const {
  auto n = std::make_shared<Node>();
  auto pos = format.find("%w");
  // Without "%w" the format is the whole text, but the cause is still linked below, so Is keeps
  // matching through it.
  if (pos == std::string_view::npos) {
    n->text = std::string(format);
  } else {
    n->text.append(format.substr(0, pos)).append(Text()).append(format.substr(pos + 2));
  }
  n->cause = node_;
  return Error(std::move(n));
}

Error Error::Matching(const Code& code) const {
  // Copies the shared node instead of changing it, and adds no level to the chain. A second call
  // replaces the earlier extra code.
  auto n = std::make_shared<Node>(*node_);
  n->also = &code;
  return Error(std::move(n));
}

bool Error::Is(const Code& code) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->code == &code || n->also == &code) return true;
  }
  return false;
}

std::optional<Error> Error::Cause() const {
  if (!node_->cause) return std::nullopt;
  return Error(node_->cause);
}

std::string VSprintf(const char* format, va_list ap) {
  va_list copy;
  // Formatting consumes a va_list, so the first pass uses a copy and leaves ap for the second.
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the terminator: 255 characters fit in small, 256 need the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, format, ap);
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = VSprintf(format, ap);
  va_end(ap);
  return s;
}

Error Errorf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = VSprintf(format, ap);
  va_end(ap);
  return Error::New(std::move(s));
}

}  // namespace zel
