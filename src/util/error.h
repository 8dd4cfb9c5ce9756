#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelto {

// An error value: a text, an optional cause, and for errors raised by the HTTP framework the
// status they answer with. Copies share one immutable node, so identity survives copying and
// sentinels can be compared with Is().
class Error {
 public:
  explicit Error(std::string text);

  // "context: <cause text>", keeping the cause reachable for Is().
  static Error Wrap(std::string_view context, const Error& cause);
  // An error of the HTTP framework itself, answered with `status`.
  static Error WithStatus(int status, std::string text);
  // `cause`, its text and status unchanged, with the time after which the client may try again
  // (an answer's Retry-After).
  static Error RetryAfter(const Error& cause, std::chrono::seconds after);

  const std::string& Text() const { return node_->text; }
  // The status of a framework error; 0 for every other error, including ones that wrap it.
  int Status() const { return node_->status; }
  // The nearest retry time along the chain of causes, if any.
  std::optional<std::chrono::seconds> RetryAfter() const;

  friend bool Is(const Error& err, const Error& target);

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    int status = 0;
    std::optional<std::chrono::seconds> retry_after;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// True when `err` is `target` or wraps it at any depth.
bool Is(const Error& err, const Error& target);

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error(std::move(text))); }

}  // namespace kelto
