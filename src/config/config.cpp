/*
 * Joins account, address, database name and fixed options into one connection string; pool limits
 * and timeouts stay out.
 */
#include "config/config.h"

#include <fmt/format.h>

namespace kelto::config {

std::string DatabaseConfig::GetDSN() const {
  return fmt::format("{}:{}@tcp({}:{})/{}?charset=utf8mb4&parseTime=True&loc=Local", User, Password,
                     Host, Port, Name);
}

}  // namespace kelto::config
