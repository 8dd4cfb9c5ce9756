#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/headers.h"

namespace kelto::http {

// Parses a request's head and body into the fields handlers read, without building a message
// of the parsing library first: its fields would cost an allocation each and a copy into ours.
// It keeps what the server checks of the head beside them.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // As sent on the request line; empty until it has been read.
  std::string_view method() const { return method_; }
  std::string_view target() const { return target_; }
  int version() const { return version_; }
  const Headers& headers() const { return headers_; }

  // A body's length must be known exactly, or what follows it could pass for another request
  // (RFC 9112 section 6.3). Only "chunked" is implemented, so a Transfer-Encoding is sound
  // only when that is its one coding, and only in HTTP/1.1, which defines it.
  bool FramingIsSound() const;
  // HTTP/1.1 requires exactly one Host field; HTTP/1.0 allows none (RFC 9112 section 3.2).
  bool HostIsSound() const { return hosts_ == 1 || (hosts_ == 0 && version_ < 11); }

  // Moves the fields and the body out, once the message is done.
  Headers TakeHeaders() { return std::move(headers_); }
  std::string TakeBody() { return std::move(body_); }

 private:
  using Field = boost::beast::http::field;
  using ErrorCode = boost::beast::error_code;
  using View = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, View method_text, View target, int version,
                       ErrorCode& ec) override;
  void on_response_impl(int status, View reason, int version, ErrorCode& ec) override;
  void on_field_impl(Field name, View name_text, View value, ErrorCode& ec) override;
  void on_header_impl(ErrorCode& ec) override;
  void on_body_init_impl(const boost::optional<uint64_t>& length, ErrorCode& ec) override;
  size_t on_body_impl(View body, ErrorCode& ec) override;
  void on_chunk_header_impl(uint64_t size, View extensions, ErrorCode& ec) override;
  size_t on_chunk_body_impl(uint64_t remain, View body, ErrorCode& ec) override;
  void on_finish_impl(ErrorCode& ec) override;

  std::string method_;
  std::string target_;
  int version_ = 0;
  Headers headers_;
  std::string body_;
  size_t hosts_ = 0;
  size_t transfer_encodings_ = 0;  // fields
  size_t chunked_ = 0;             // codings named "chunked"
  size_t other_codings_ = 0;
};

}  // namespace kelto::http
