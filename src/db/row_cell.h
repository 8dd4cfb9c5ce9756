#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "db/database.h"

namespace kelto::db {

// One fetched value as the server typed it: NULL, text (also decimals and bytes), an integer of
// either signedness, or a point in time.
struct Row::Cell {
  std::variant<std::monostate, std::string, int64_t, uint64_t, Time> value;
};

}  // namespace kelto::db
