#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::config {

// The settings of the process, read once from the environment at start-up and read-only after.
// The environment variable and default of every field are in fields.cpp.

struct ServerConfig {
  int64_t Port = 0;
  std::string Host;
  // Networks of the proxies whose X-Forwarded-For names the client (CIDR, or single addresses);
  // empty: the socket's peer is the client.
  std::vector<std::string> TrustedProxies;
};

struct DatabaseConfig {
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string Name;
  std::string SSLMode;
  int64_t MaxIdleConns = 0;
  int64_t MaxOpenConns = 0;
  std::chrono::nanoseconds ConnMaxLifetime{0};
  // How long one database call may wait for the server: to connect, for each read and write,
  // and for a free connection of the pool.
  std::chrono::nanoseconds Timeout{0};

  // "user:password@tcp(host:port)/name?charset=utf8mb4&parseTime=True&loc=Local".
  std::string GetDSN() const;
};

struct AuthConfig {
  std::string JWTSecret;
  int64_t JWTExpiration = 0;      // seconds
  int64_t RefreshExpiration = 0;  // seconds
};

struct GoogleOAuthConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
  // Google's endpoints; configurable so tests and private deployments can point elsewhere.
  std::string AuthURL;
  std::string TokenURL;
  std::string UserInfoURL;
};

struct OAuthConfig {
  GoogleOAuthConfig Google;
};

struct AppConfig {
  std::string Name;
  std::string Version;
  std::string Environment;
  std::string BaseURL;
};

struct EmailConfig {
  std::string SMTPHost;
  int64_t SMTPPort = 0;
  std::string SMTPUser;
  std::string SMTPPassword;
  std::string FromEmail;
  std::string FromName;
  std::string AdminEmail;
  bool Enabled = false;
};

struct I18n {
  std::vector<std::string> Langs;
};

struct PdfPrinter {
  std::string ServerUrl;
};

struct OpenAIConfig {
  std::string BaseURL;
  std::string APIKey;  // never logged
};

// Who may use the product-description operations and what saved markup may hold.
struct ProductConfig {
  // Customer roles allowed to read, save and translate product texts; empty: every active
  // customer.
  std::vector<std::string> EditorRoles;
  // Empty: saved markup need only be well-formed; kSafeMarkup: it may not hold anything a
  // browser runs either. Any other value is refused at start (see Validate).
  std::string MarkupPolicy;

  static constexpr std::string_view kSafeMarkup = "safe";
};

// Limits on abuse, each "COUNT/PERIOD" (COUNT at once, refilled evenly at COUNT per PERIOD) or
// "off"; parsed and checked by ParseRateLimits (config/rate_limits.h).
struct RateLimitConfig {
  std::string Enabled;              // empty: on when App.Environment is "production"
  std::string AuthAddress;          // per client address, on each account route
  std::string AuthAccount;          // per e-mail address in lower case, on each account route
  std::string MailRecipient;        // mails per recipient
  std::string TranslateCustomer;    // description translations per customer
  std::string TranslateConcurrent;  // translations at once per customer; "off": no cap
  std::string ReloadAddress;        // translation-cache reloads per client address
};

// The language step's table in memory (config/language_cache.h reads it).
struct LanguageCacheConfig {
  std::string Seconds;  // how often the table is read again; "0": the step asks the database
};

// How the server is watched: config/operations.h reads these.
struct OperationsConfig {
  std::string MetricsAddr;  // "host:port" of the metrics listener; empty: none
  std::string LogFormat;    // "json": every log line a JSON object; empty or "text": plain
};

// Several instances on one database (config/cluster.h reads these).
struct ClusterConfig {
  std::string Enabled;                  // "true": one of several instances
  std::string TranslationsSyncSeconds;  // how often reloads elsewhere are looked for
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  AuthConfig Auth;
  OAuthConfig OAuth;
  AppConfig App;
  EmailConfig Email;
  config::I18n I18n;  // qualified: the member shares its type's name
  PdfPrinter Pdf;
  OpenAIConfig OpenAI;
  ProductConfig Product;
  RateLimitConfig RateLimit;
  LanguageCacheConfig LanguageCache;
  OperationsConfig Operations;
  ClusterConfig Cluster;
};

}  // namespace kelto::config
