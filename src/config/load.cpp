#include "config/load.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "config/cluster.h"
#include "config/dotenv.h"
#include "config/fields.h"
#include "config/language_cache.h"
#include "config/operations.h"
#include "config/rate_limits.h"
#include "util/log.h"

namespace kelto::config {
namespace {

std::optional<std::string> processEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, since a later setenv may invalidate the pointer from getenv.
  return std::string(value);
}

// Sets what the file defines and the environment lacks; within the file the last repeat wins.
Result<> mergeDotenv(const std::string& path) {
  Result<std::vector<DotenvEntry>> entries = ReadDotenv(path);
  if (!entries) return Fail(entries.error());
  // Chosen before any setenv: with A=1 and then A=2 in the file, both are collected and the second
  // write leaves 2. Setting A during the scan would make the second look already set and keep 1.
  std::vector<const DotenvEntry*> missing;
  for (const DotenvEntry& entry : *entries) {
    if (std::getenv(entry.name.c_str()) == nullptr) missing.push_back(&entry);
  }
  for (const DotenvEntry* entry : missing) {
    if (::setenv(entry->name.c_str(), entry->value.c_str(), 1) != 0) {
      // Variables set before the failing one stay set.
      return Fail(fmt::format("setenv {}: {}", entry->name, std::strerror(errno)));
    }
  }
  return {};
}

template <typename Record>
void loadLogged(std::string_view area, Record& record, const Lookup& lookup) {
  if (Result<> loaded = loadEnv(record, lookup); !loaded) {
    log::Error(
        fmt::format("not possible to load env variables for {} : {}", area, loaded.error().Text()));
  }
}

}  // namespace

Config LoadFrom(const Lookup& lookup) {
  Config cfg;
  loadLogged("database", cfg.Database, lookup);
  loadLogged("server", cfg.Server, lookup);
  loadLogged("auth", cfg.Auth, lookup);
  loadLogged("outh google", cfg.OAuth.Google, lookup);  // "outh": the established log text
  loadLogged("app", cfg.App, lookup);
  loadLogged("email", cfg.Email, lookup);
  // The records below hold only text and lists, which cannot fail to convert.
  loadLogged("i18n", cfg.I18n, lookup);
  loadLogged("pdf", cfg.Pdf, lookup);
  loadLogged("openai", cfg.OpenAI, lookup);
  loadLogged("product", cfg.Product, lookup);
  loadLogged("rate limit", cfg.RateLimit, lookup);
  loadLogged("language cache", cfg.LanguageCache, lookup);
  loadLogged("operations", cfg.Operations, lookup);
  loadLogged("cluster", cfg.Cluster, lookup);
  return cfg;
}

Result<> Validate(const Config& cfg) {
  const std::string& policy = cfg.Product.MarkupPolicy;
  if (!policy.empty() && policy != ProductConfig::kSafeMarkup) {
    return Fail(
        fmt::format("env PRODUCT_MARKUP_POLICY: invalid value \"{}\": allowed are empty and \"{}\"",
                    policy, ProductConfig::kSafeMarkup));
  }
  if (Result<RateLimits> limits = ParseRateLimits(cfg); !limits) return Fail(limits.error());
  if (Result<std::chrono::seconds> cache = LanguageCacheInterval(cfg); !cache) {
    return Fail(cache.error());
  }
  if (Result<std::optional<Endpoint>> metrics = MetricsEndpoint(cfg); !metrics) {
    return Fail(metrics.error());
  }
  if (Result<bool> json = JsonLogFormat(cfg); !json) return Fail(json.error());
  return ValidateCluster(cfg);
}

Config Load() {
  const Result<> merged = mergeDotenv(".env");
  // Before the first line: every line the process writes is in the format asked for. A value
  // that is no format leaves the plain lines, and Validate refuses it.
  const char* format = std::getenv("LOG_FORMAT");
  if (format != nullptr && std::string_view(format) == "json") log::SetFormat(log::Format::kJson);
  if (!merged) log::Error("not possible to load env: " + merged.error().Text());
  return LoadFrom(processEnv);
}

}  // namespace kelto::config
