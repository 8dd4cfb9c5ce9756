#include "util/error.h"

namespace kelto {

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), {}, 0, {}})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error(std::make_shared<const Node>(Node{std::move(text), cause.node_, 0, {}}));
}

Error Error::WithStatus(int status, std::string text) {
  return Error(std::make_shared<const Node>(Node{std::move(text), {}, status, {}}));
}

Error Error::RetryAfter(const Error& cause, std::chrono::seconds after) {
  // The same error to everyone who asks, but for the time: text and status carry over.
  return Error(
      std::make_shared<const Node>(Node{cause.Text(), cause.node_, cause.Status(), after}));
}

std::optional<std::chrono::seconds> Error::RetryAfter() const {
  for (const Node* node = node_.get(); node != nullptr; node = node->cause.get()) {
    if (node->retry_after) return node->retry_after;
  }
  return std::nullopt;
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
