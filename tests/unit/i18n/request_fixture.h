#pragma once

#include "http/context.h"
#include "http/router.h"

namespace kelto::test {

// A request context outside any server, for code that reads locals or sets the status.
struct RequestFixture {
  http::Router router{[](http::Context&, const Error&) -> Result<> { return {}; }};
  http::Context ctx{router, http::Request{}};
};

}  // namespace kelto::test
