#pragma once

#include <vector>

#include "config/config.h"
#include "config/env.h"
#include "util/error.h"

namespace kelto::config {

// The descriptor tables: each record's fields in declaration order with their descriptors.
std::vector<FieldSpec> fieldsOf(ServerConfig& record);
std::vector<FieldSpec> fieldsOf(DatabaseConfig& record);
std::vector<FieldSpec> fieldsOf(AuthConfig& record);
std::vector<FieldSpec> fieldsOf(GoogleOAuthConfig& record);
std::vector<FieldSpec> fieldsOf(AppConfig& record);
std::vector<FieldSpec> fieldsOf(EmailConfig& record);
std::vector<FieldSpec> fieldsOf(I18n& record);
std::vector<FieldSpec> fieldsOf(PdfPrinter& record);
std::vector<FieldSpec> fieldsOf(OpenAIConfig& record);
std::vector<FieldSpec> fieldsOf(ProductConfig& record);
std::vector<FieldSpec> fieldsOf(RateLimitConfig& record);
std::vector<FieldSpec> fieldsOf(LanguageCacheConfig& record);
std::vector<FieldSpec> fieldsOf(OperationsConfig& record);
std::vector<FieldSpec> fieldsOf(ClusterConfig& record);

// Loads one record from the environment by its descriptor table.
template <typename Record>
Result<> loadEnv(Record& record, const Lookup& lookup) {
  return loadStruct(fieldsOf(record), lookup);
}

}  // namespace kelto::config
