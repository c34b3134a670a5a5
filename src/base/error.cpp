/*
 * Builds each Error as a shared, immutable node holding its text, an optional code and a link to
 * the node it wraps, so copies share one identity and a wrap never alters its cause. Is and Code
 * both walk the cause links inward from this node, comparing node addresses or taking the first
 * code found.
 */
#include "base/error.h"

#include <cstring>

namespace orra::base {

Error Error::New(std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, std::nullopt}));
}

Error Error::WithCode(int code, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), nullptr, code}));
}

Error Error::Wrap(const Error& cause, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, std::nullopt}));
}

const std::string& Error::Text() const {
  static const std::string kEmpty;
  return node_ ? node_->text : kEmpty;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  // A success target matches only success, because the loop below never visits a null node.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::optional<int> Error::Code() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->code) return n->code;
  }
  return std::nullopt;
}

Error ErrnoError(std::string_view what, int errnum) {
  return Error::WithCode(errnum, fmt::format("{}: {}", what, std::strerror(errnum)));
}

}  // namespace orra::base
