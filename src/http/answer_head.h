#pragma once

#include <string>
#include <string_view>

#include "http/message.h"

namespace kelto::http {

// Statuses whose answers never carry a body, nor a Content-Length.
inline bool BodyForbidden(int status) { return status < 200 || status == 204 || status == 304; }

// Writes into `out` (cleared first) the status line and header fields of `response`, with Date,
// Content-Length unless the status forbids a body, "Connection: close" when `close`, and then
// `small_body`; a larger body follows in its own buffer, so that it is never copied. A line break
// in a header value becomes a blank, so that no value can start a header of its own.
void SerializeAnswerHead(const Response& response, bool close, std::string_view small_body,
                         std::string& out);

}  // namespace kelto::http
