#pragma once

#include "config/config.h"
#include "config/env.h"
#include "util/error.h"

namespace kelto::config {

// Reads the configuration of the process: merges ./.env into the environment (variables already
// set keep their value), then loads every record. Never fails; problems are logged as ERROR
// lines and the affected record stays partly loaded.
Config Load();

// Loads every record from `lookup` alone, logging failures like Load().
Config LoadFrom(const Lookup& lookup);

// Refuses settings the process must not start with; the error names the variable and what it
// allows.
Result<> Validate(const Config& cfg);

}  // namespace kelto::config
