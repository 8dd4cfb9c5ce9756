#include "config/load.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unit/config/stderr_capture.h"

namespace kelto::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Vars = std::map<std::string, std::string>;

// Loads from `vars` alone and returns the record with the ERROR lines it logged.
struct Loaded {
  // Tests unpack this with structured bindings, so the order of the two members matters: record
  // first, log second.
  Config cfg;
  std::vector<std::string> log;
};

Loaded loadFrom(const Vars& vars) {
  // Capturing has to begin before LoadFrom runs, since the errors are logged during the load and
  // are not part of its result.
  test::StderrCapture capture;
  // The lookup refers to the caller's map without copying it, which is enough because the map
  // outlives this call.
  Config cfg = LoadFrom([&vars](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    // Absence must be told apart from an empty value: an absent name takes the default, while a
    // name with an empty text overrides it.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
  return {std::move(cfg), capture.Lines()};
}

TEST(LoadFrom, EmptyEnvironmentGivesTheDefaults) {
  const auto [cfg, log] = loadFrom({});
  EXPECT_THAT(log, IsEmpty());

  EXPECT_EQ(cfg.Server.Port, 3000);
  EXPECT_EQ(cfg.Server.Host, "0.0.0.0");

  EXPECT_EQ(cfg.Database.Host, "127.0.0.1");
  EXPECT_EQ(cfg.Database.Port, 0);
  EXPECT_EQ(cfg.Database.User, "");
  EXPECT_EQ(cfg.Database.Password, "");
  EXPECT_EQ(cfg.Database.Name, "");
  EXPECT_EQ(cfg.Database.SSLMode, "disable");
  EXPECT_EQ(cfg.Database.MaxIdleConns, 10);
  EXPECT_EQ(cfg.Database.MaxOpenConns, 100);
  EXPECT_EQ(cfg.Database.ConnMaxLifetime, 1h);
  EXPECT_EQ(cfg.Database.Timeout, 3s);

  EXPECT_EQ(cfg.Auth.JWTSecret, "");
  EXPECT_EQ(cfg.Auth.JWTExpiration, 0);
  EXPECT_EQ(cfg.Auth.RefreshExpiration, 0);

  const GoogleOAuthConfig& google = cfg.OAuth.Google;
  EXPECT_EQ(google.ClientID, "");
  EXPECT_EQ(google.ClientSecret, "");
  EXPECT_EQ(google.RedirectURL, "");
  EXPECT_THAT(google.Scopes, IsEmpty());
  EXPECT_EQ(google.AuthURL, "https://accounts.google.com/o/oauth2/auth");
  EXPECT_EQ(google.TokenURL, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(google.UserInfoURL, "https://www.googleapis.com/oauth2/v2/userinfo");

  EXPECT_EQ(cfg.App.Name, "Trevalis");
  EXPECT_EQ(cfg.App.Version, "1.0.0");
  EXPECT_EQ(cfg.App.Environment, "development");
  EXPECT_EQ(cfg.App.BaseURL, "http://localhost:5173");

  EXPECT_EQ(cfg.Email.SMTPHost, "127.0.0.1");
  EXPECT_EQ(cfg.Email.SMTPPort, 587);
  EXPECT_EQ(cfg.Email.SMTPUser, "");
  EXPECT_EQ(cfg.Email.SMTPPassword, "");
  EXPECT_EQ(cfg.Email.FromEmail, "noreply@kelto.local");
  EXPECT_EQ(cfg.Email.FromName, "Trevalis");
  EXPECT_EQ(cfg.Email.AdminEmail, "admin@kelto.local");
  EXPECT_FALSE(cfg.Email.Enabled);

  EXPECT_THAT(cfg.I18n.Langs, ElementsAre("en", "pl"));
  EXPECT_EQ(cfg.Pdf.ServerUrl, "http://localhost:8000");
  EXPECT_EQ(cfg.OpenAI.BaseURL, "https://api.openai.com/v1");
  EXPECT_EQ(cfg.OpenAI.APIKey, "");
  EXPECT_THAT(cfg.Product.EditorRoles, IsEmpty());
  EXPECT_EQ(cfg.Product.MarkupPolicy, "");
  EXPECT_TRUE(Validate(cfg));
}

TEST(LoadFrom, EveryFieldReadsItsOwnVariable) {
  const auto [cfg, log] = loadFrom({
      {"SERVER_PORT", "8080"},
      {"SERVER_HOST", "127.0.0.2"},
      {"DB_HOST", "db.internal"},
      {"DB_PORT", "3307"},
      {"DB_USER", "kelto"},
      {"DB_PASSWORD", "db-pass"},
      {"DB_NAME", "shop"},
      {"SSLMode", "require"},
      {"MaxIdleConns", "3"},
      {"MaxOpenConns", "7"},
      {"ConnMaxLifetime", "90m"},
      {"DB_TIMEOUT", "750ms"},
      {"AUTH_JWT_SECRET", "jwt-secret"},
      {"AUTH_JWT_EXPIRATION", "900"},
      {"AUTH_REFRESH_EXPIRATION", "604800"},
      {"OAUTH_GOOGLE_CLIENT_ID", "client-id"},
      {"OAUTH_GOOGLE_CLIENT_SECRET", "client-secret"},
      {"OAUTH_GOOGLE_REDIRECT_URL", "http://app/callback"},
      {"Scopes", "openid, email ,profile"},
      {"OAUTH_GOOGLE_AUTH_URL", "http://fake/auth"},
      {"OAUTH_GOOGLE_TOKEN_URL", "http://fake/token"},
      {"OAUTH_GOOGLE_USERINFO_URL", "http://fake/userinfo"},
      {"APP_NAME", "Shop"},
      {"APP_VERSION", "2.1.0"},
      {"APP_ENVIRONMENT", "production"},
      {"APP_BASE_URL", "https://shop.example"},
      {"EMAIL_SMTP_HOST", "mail.internal"},
      {"EMAIL_SMTP_PORT", "2525"},
      {"EMAIL_SMTP_USER", "mailer"},
      {"EMAIL_SMTP_PASSWORD", "mail-pass"},
      {"EMAIL_FROM", "shop@example"},
      {"EMAIL_FROM_NAME", "Shop Team"},
      {"EMAIL_ADMIN", "boss@example"},
      {"EMAIL_ENABLED", "true"},
      {"I18N_LANGS", "de,fr"},
      {"PDF_SERVER_URL", "http://pdf:9000"},
      {"OPENAI_BASE_URL", "http://fake/v1"},
      {"OPENAI_API_KEY", "sk-test"},
      {"PRODUCT_EDITOR_ROLES", "editor,admin"},
      {"PRODUCT_MARKUP_POLICY", "safe"},
  });
  EXPECT_THAT(log, IsEmpty());

  EXPECT_EQ(cfg.Server.Port, 8080);
  EXPECT_EQ(cfg.Server.Host, "127.0.0.2");
  EXPECT_EQ(cfg.Database.Host, "db.internal");
  EXPECT_EQ(cfg.Database.Port, 3307);
  EXPECT_EQ(cfg.Database.User, "kelto");
  EXPECT_EQ(cfg.Database.Password, "db-pass");
  EXPECT_EQ(cfg.Database.Name, "shop");
  EXPECT_EQ(cfg.Database.SSLMode, "require");
  EXPECT_EQ(cfg.Database.MaxIdleConns, 3);
  EXPECT_EQ(cfg.Database.MaxOpenConns, 7);
  EXPECT_EQ(cfg.Database.ConnMaxLifetime, 90min);
  EXPECT_EQ(cfg.Database.Timeout, 750ms);
  EXPECT_EQ(cfg.Auth.JWTSecret, "jwt-secret");
  EXPECT_EQ(cfg.Auth.JWTExpiration, 900);
  EXPECT_EQ(cfg.Auth.RefreshExpiration, 604800);
  EXPECT_EQ(cfg.OAuth.Google.ClientID, "client-id");
  EXPECT_EQ(cfg.OAuth.Google.ClientSecret, "client-secret");
  EXPECT_EQ(cfg.OAuth.Google.RedirectURL, "http://app/callback");
  EXPECT_THAT(cfg.OAuth.Google.Scopes, ElementsAre("openid", "email", "profile"));
  EXPECT_EQ(cfg.OAuth.Google.AuthURL, "http://fake/auth");
  EXPECT_EQ(cfg.OAuth.Google.TokenURL, "http://fake/token");
  EXPECT_EQ(cfg.OAuth.Google.UserInfoURL, "http://fake/userinfo");
  EXPECT_EQ(cfg.App.Name, "Shop");
  EXPECT_EQ(cfg.App.Version, "2.1.0");
  EXPECT_EQ(cfg.App.Environment, "production");
  EXPECT_EQ(cfg.App.BaseURL, "https://shop.example");
  EXPECT_EQ(cfg.Email.SMTPHost, "mail.internal");
  EXPECT_EQ(cfg.Email.SMTPPort, 2525);
  EXPECT_EQ(cfg.Email.SMTPUser, "mailer");
  EXPECT_EQ(cfg.Email.SMTPPassword, "mail-pass");
  EXPECT_EQ(cfg.Email.FromEmail, "shop@example");
  EXPECT_EQ(cfg.Email.FromName, "Shop Team");
  EXPECT_EQ(cfg.Email.AdminEmail, "boss@example");
  EXPECT_TRUE(cfg.Email.Enabled);
  EXPECT_THAT(cfg.I18n.Langs, ElementsAre("de", "fr"));
  EXPECT_EQ(cfg.Pdf.ServerUrl, "http://pdf:9000");
  EXPECT_EQ(cfg.OpenAI.BaseURL, "http://fake/v1");
  EXPECT_EQ(cfg.OpenAI.APIKey, "sk-test");
  EXPECT_THAT(cfg.Product.EditorRoles, ElementsAre("editor", "admin"));
  EXPECT_EQ(cfg.Product.MarkupPolicy, "safe");
}

TEST(LoadFrom, BadServerPortStopsTheServerRecordOnly) {
  const auto [cfg, log] = loadFrom({{"SERVER_PORT", "abc"}, {"SERVER_HOST", "10.0.0.1"}});
  EXPECT_THAT(log, ElementsAre("ERROR not possible to load env variables for server : "
                               "env SERVER_PORT: invalid integer \"abc\""));
  EXPECT_EQ(cfg.Server.Port, 0);
  EXPECT_EQ(cfg.Server.Host, "");  // neither the variable nor the default after the failure
  EXPECT_EQ(cfg.Database.Host, "127.0.0.1");
  EXPECT_EQ(cfg.Auth.JWTExpiration, 0);
  EXPECT_EQ(cfg.App.Name, "Trevalis");
}

TEST(LoadFrom, BadDatabasePortKeepsOnlyTheHost) {
  const auto [cfg, log] = loadFrom({{"DB_HOST", "db.internal"},
                                    {"DB_PORT", "3306x"},
                                    {"DB_USER", "kelto"},
                                    {"DB_PASSWORD", "db-pass"},
                                    {"DB_NAME", "shop"},
                                    {"MaxOpenConns", "7"}});
  EXPECT_THAT(log, ElementsAre("ERROR not possible to load env variables for database : "
                               "env DB_PORT: invalid integer \"3306x\""));
  // Only the host comes before the port in this record. Everything after it is at zero or empty,
  // including the settings that have a default and those the map supplies, such as the pool limit
  // of 7.
  const DatabaseConfig& db = cfg.Database;
  EXPECT_EQ(db.Host, "db.internal");
  EXPECT_EQ(db.Port, 0);
  EXPECT_EQ(db.User, "");
  EXPECT_EQ(db.Password, "");
  EXPECT_EQ(db.Name, "");
  EXPECT_EQ(db.SSLMode, "");
  EXPECT_EQ(db.MaxIdleConns, 0);
  // Zero, neither the 7 from the map nor the default of 100: fields after a failure are not looked
  // at again.
  EXPECT_EQ(db.MaxOpenConns, 0);
  EXPECT_EQ(db.ConnMaxLifetime, 0ns);
  EXPECT_EQ(db.Timeout, 0ns);
  EXPECT_EQ(cfg.Server.Port, 3000);  // the next record loads as usual
}

// Setting a variable to nothing is a way to clear a default: the mail host becomes empty and the
// language list has no items. Neither counts as an error, since texts and lists accept an empty
// value.
TEST(LoadFrom, EmptyVariableIsAValueNotAbsence) {
  const auto [cfg, log] = loadFrom({{"EMAIL_SMTP_HOST", ""}, {"I18N_LANGS", ""}});
  EXPECT_THAT(log, IsEmpty());
  EXPECT_EQ(cfg.Email.SMTPHost, "");
  EXPECT_THAT(cfg.I18n.Langs, IsEmpty());
}

// For a number the empty text is present but can't be converted, so it fails where an absent
// variable would have left the port at 0 without a message. The failure then ends the record,
// which is why the idle limit is 0 and not 10.
TEST(LoadFrom, EmptyIntegerVariableIsAnError) {
  const auto [cfg, log] = loadFrom({{"DB_PORT", ""}});
  EXPECT_THAT(log, ElementsAre("ERROR not possible to load env variables for database : "
                               "env DB_PORT: invalid integer \"\""));
  EXPECT_EQ(cfg.Database.Host, "127.0.0.1");
  EXPECT_EQ(cfg.Database.MaxIdleConns, 0);
}

TEST(LoadFrom, FailuresOfEachRecordAreLoggedInLoadingOrder) {
  // The map sorts its names, so the order written here has no effect; the log follows the order in
  // which the records are loaded: database, server, auth, email. One bad field in each record
  // gives one line for each.
  const auto [cfg, log] = loadFrom({{"EMAIL_ENABLED", "yes"},
                                    {"AUTH_REFRESH_EXPIRATION", "7d"},
                                    {"SERVER_PORT", "-"},
                                    {"ConnMaxLifetime", "90"}});
  EXPECT_THAT(log, ElementsAre("ERROR not possible to load env variables for database : "
                               "env ConnMaxLifetime: invalid duration \"90\": missing unit",
                               "ERROR not possible to load env variables for server : "
                               "env SERVER_PORT: invalid integer \"-\"",
                               "ERROR not possible to load env variables for auth : "
                               "env AUTH_REFRESH_EXPIRATION: invalid integer \"7d\"",
                               "ERROR not possible to load env variables for email : "
                               "env EMAIL_ENABLED: invalid boolean \"yes\""));
  // Each failing field is the last of its record or followed only by zeros.
  EXPECT_EQ(cfg.Database.ConnMaxLifetime, 0ns);
  // Loaded before the lifetime failed, so the default is in place.
  EXPECT_EQ(cfg.Database.MaxOpenConns, 100);
  EXPECT_EQ(cfg.Auth.JWTExpiration, 0);
  EXPECT_FALSE(cfg.Email.Enabled);
  // The address precedes the switch in its record and keeps its default, while Enabled stays false
  // because "yes" is not among the accepted booleans.
  EXPECT_EQ(cfg.Email.AdminEmail, "admin@kelto.local");
  // A record without a bad value loads in full, even after four others have failed.
  EXPECT_THAT(cfg.I18n.Langs, ElementsAre("en", "pl"));
}

TEST(LoadFrom, ConnectionLifetimeAcceptsUnitsAndZero) {
  // "90m" and "1h30m" are two spellings of one length. "0" is the only number allowed without a
  // unit, and it must replace the default of 1h instead of counting as unset.
  const struct {
    const char* text;
    std::chrono::nanoseconds value;
  } cases[] = {{"90m", 90min}, {"1h30m", 90min}, {"0", 0ns}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [cfg, log] = loadFrom({{"ConnMaxLifetime", c.text}});
    EXPECT_THAT(log, IsEmpty());
    EXPECT_EQ(cfg.Database.ConnMaxLifetime, c.value);
  }
}

// The time-out follows the same duration rules as the lifetime, so a bare "5" is refused and not
// read as seconds.
TEST(LoadFrom, DatabaseTimeoutIsADuration) {
  const struct {
    const char* text;
    std::chrono::nanoseconds value;
  } accepted[] = {{"5s", 5s}, {"1500ms", 1500ms}, {"1m", 1min}};
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    const auto [cfg, log] = loadFrom({{"DB_TIMEOUT", c.text}});
    EXPECT_THAT(log, IsEmpty());
    EXPECT_EQ(cfg.Database.Timeout, c.value);
  }
  const auto [cfg, log] = loadFrom({{"DB_TIMEOUT", "5"}});
  EXPECT_THAT(log, ElementsAre("ERROR not possible to load env variables for database : "
                               "env DB_TIMEOUT: invalid duration \"5\": missing unit"));
  // After the failure the field holds zero and not its default of 3s, so a mistyped time-out does
  // not quietly turn into the usual one.
  EXPECT_EQ(cfg.Database.Timeout, 0ns);
  EXPECT_EQ(cfg.Database.ConnMaxLifetime, 1h);  // the fields before it are loaded
}

// Variables named after a field must match its exact spelling. None of the variants here is looked
// up, neither other cases nor names with underscores or a prefix, so the fields keep their
// defaults. There is no warning about an unknown variable that a user could notice.
TEST(LoadFrom, FieldNamedVariablesAreCaseSensitive) {
  const auto [cfg, log] = loadFrom({{"CONNMAXLIFETIME", "5m"},
                                    {"connmaxlifetime", "5m"},
                                    {"MAXOPENCONNS", "1"},
                                    {"MAX_IDLE_CONNS", "1"},
                                    {"SSLMODE", "require"},
                                    {"SCOPES", "openid"},
                                    {"OAUTH_GOOGLE_SCOPES", "openid"}});
  EXPECT_EQ(cfg.Database.ConnMaxLifetime, 1h);
  EXPECT_EQ(cfg.Database.MaxOpenConns, 100);
  EXPECT_EQ(cfg.Database.MaxIdleConns, 10);
  EXPECT_EQ(cfg.Database.SSLMode, "disable");
  EXPECT_THAT(cfg.OAuth.Google.Scopes, IsEmpty());
}

TEST(LoadFrom, LanguageListIsTrimmedAndSkipsEmptyItems) {
  // The text splits into five items. Two are empty after trimming and drop out, which leaves en,
  // de and fr in their order.
  const auto [cfg, log] = loadFrom({{"I18N_LANGS", " en , ,de ,,fr "}});
  EXPECT_THAT(cfg.I18n.Langs, ElementsAre("en", "de", "fr"));
}

TEST(LoadFrom, EditorRolesAreTrimmedAndSkipEmptyItems) {
  const auto [cfg, log] = loadFrom({{"PRODUCT_EDITOR_ROLES", " editor , ,Admin,, "}});
  EXPECT_THAT(cfg.Product.EditorRoles, ElementsAre("editor", "Admin"));
  EXPECT_THAT(loadFrom({{"PRODUCT_EDITOR_ROLES", " , "}}).cfg.Product.EditorRoles, IsEmpty());
}

TEST(ConfigValidate, MarkupPolicyIsEmptyOrSafe) {
  for (const char* policy : {"", "safe"}) {
    SCOPED_TRACE(policy);
    EXPECT_TRUE(Validate(loadFrom({{"PRODUCT_MARKUP_POLICY", policy}}).cfg));
  }
  // Matched exactly: a value that only looks like the policy would leave markup unchecked.
  for (const char* policy : {"Safe", "SAFE", " safe", "safe ", "strict", "none"}) {
    SCOPED_TRACE(policy);
    const Result<> valid = Validate(loadFrom({{"PRODUCT_MARKUP_POLICY", policy}}).cfg);
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().Text(), fmt::format("env PRODUCT_MARKUP_POLICY: invalid value \"{}\": "
                                                "allowed are empty and \"safe\"",
                                                policy));
  }
}

// Error texts quote the value that failed, so the deliberate failures are put on number fields
// with the harmless value "x". The secrets are set beside them in the same records, where a
// message that listed its record's values would give them away.
TEST(LoadFrom, SecretsNeverReachTheLog) {
  const auto [cfg, log] = loadFrom({{"DB_PASSWORD", "pw-db"},
                                    {"DB_PORT", "x"},
                                    {"AUTH_JWT_SECRET", "pw-jwt"},
                                    {"AUTH_JWT_EXPIRATION", "x"},
                                    {"OAUTH_GOOGLE_CLIENT_SECRET", "pw-google"},
                                    {"EMAIL_SMTP_PASSWORD", "pw-mail"},
                                    {"EMAIL_SMTP_PORT", "x"},
                                    {"OPENAI_API_KEY", "pw-openai"}});
  // Three records have a bad number: database, auth and email. Checking the count makes sure there
  // are lines to search, as the loop below would pass on an empty log.
  ASSERT_EQ(log.size(), 3u);
  // The secrets share the prefix "pw-", so one search covers them all.
  for (const std::string& line : log) EXPECT_THAT(line, Not(HasSubstr("pw-")));
}

// The settings go into the string exactly as they are: the @, : and / in the password are not
// escaped, and the options after the question mark are fixed.
TEST(GetDSN, JoinsTheConnectionSettings) {
  DatabaseConfig db;
  db.User = "kelto";
  db.Password = "p@ss:w/rd";
  db.Host = "127.0.0.1";
  db.Port = 3306;
  db.Name = "shop";
  EXPECT_EQ(db.GetDSN(),
            "kelto:p@ss:w/rd@tcp(127.0.0.1:3306)/shop?charset=utf8mb4&parseTime=True&loc=Local");
  // An empty record still gives a well-formed pattern with its separators in place and port 0;
  // GetDSN does not check that the settings are complete.
  EXPECT_EQ(DatabaseConfig{}.GetDSN(), ":@tcp(:0)/?charset=utf8mb4&parseTime=True&loc=Local");
}

}  // namespace
}  // namespace kelto::config
