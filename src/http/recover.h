#pragma once

#include <string>

#include "http/handler.h"

namespace kelto::http {

// The text of the exception being handled; call only inside a catch block.
std::string CurrentExceptionText();

// Middleware: an exception thrown further down the chain becomes the request's error.
Handler Recover();

}  // namespace kelto::http
