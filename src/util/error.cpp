/*
 * Builds errors as chains of shared immutable nodes, so that a sentinel can be recognised through
 * whatever context was wrapped around it.
 */
#include "util/error.h"

namespace kelto {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), {}, 0})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, 0}));
}

Error Error::WithStatus(int status, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, status}));
}

bool Is(const Error& err, const Error& target) {
  for (const Error::Node* node = err.node_.get(); node != nullptr; node = node->cause.get()) {
    // Compares addresses, not texts: copies of an error match, two errors made separately from the
    // same text do not.
    if (node == target.node_.get()) return true;
  }
  return false;
}

}  // namespace kelto
