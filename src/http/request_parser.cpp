/*
 * Gathers what the parsing library reports into plain strings, headers and counters. The library
 * calls the hooks in message order: request line, fields, then the body, whole or in chunks, which
 * is appended to one string. The framing check reads only the version and counters, so its answer
 * holds once all header fields have been read.
 */
#include "http/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace kelto::http {

namespace bhttp = boost::beast::http;

bool RequestParser::FramingIsSound() const {
  if (transfer_encodings_ == 0) return true;
  if (version_ < 11) return false;
  // "gzip, chunked" counts one other coding and fails; "chunked" given twice, in one field or two,
  // makes chunked_ 2 and fails too.
  return chunked_ == 1 && other_codings_ == 0;
}

void RequestParser::on_request_impl(bhttp::verb /*method*/, View method_text, View target,
                                    int version, ErrorCode& /*ec*/) {
  method_.assign(method_text.data(), method_text.size());
  target_.assign(target.data(), target.size());
  version_ = version;
}

void RequestParser::on_response_impl(int /*status*/, View /*reason*/, int /*version*/,
                                     ErrorCode& ec) {
  ec = bhttp::error::bad_version;  // a request parser is never given a status line
}

void RequestParser::on_field_impl(Field name, View name_text, View value, ErrorCode& /*ec*/) {
  headers_.Add({name_text.data(), name_text.size()}, {value.data(), value.size()});
  if (name == Field::host) ++hosts_;
  if (name != Field::transfer_encoding) return;
  ++transfer_encodings_;
  // One field may list several codings, so each token is counted, not each field.
  for (const auto& coding : bhttp::token_list(value)) {
    ++(boost::beast::iequals(coding, "chunked") ? chunked_ : other_codings_);
  }
}

void RequestParser::on_header_impl(ErrorCode& /*ec*/) {}

void RequestParser::on_body_init_impl(const boost::optional<uint64_t>& length, ErrorCode& /*ec*/) {
  // The parser has held the length to the body limit already.
  if (length) body_.reserve(static_cast<size_t>(*length));
}

size_t RequestParser::on_body_impl(View body, ErrorCode& /*ec*/) {
  body_.append(body.data(), body.size());
  // The returned size tells the parser how many bytes were consumed.
  return body.size();
}

void RequestParser::on_chunk_header_impl(uint64_t /*size*/, View /*extensions*/,
                                         ErrorCode& /*ec*/) {}

size_t RequestParser::on_chunk_body_impl(uint64_t /*remain*/, View body, ErrorCode& /*ec*/) {
  body_.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_finish_impl(ErrorCode& /*ec*/) {}

}  // namespace kelto::http
