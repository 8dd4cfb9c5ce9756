#include "config/fields.h"

namespace kelto::config {

// Host defaults are 127.0.0.1 rather than "localhost", which libmariadb takes as the Unix socket.

std::vector<FieldSpec> fieldsOf(ServerConfig& r) {
  return {
      {"Port", "SERVER_PORT,3000", &r.Port},
      {"Host", "SERVER_HOST,0.0.0.0", &r.Host},
      {"TrustedProxies", "TRUSTED_PROXIES,", &r.TrustedProxies},
  };
}

std::vector<FieldSpec> fieldsOf(DatabaseConfig& r) {
  // A descriptor that begins with a comma names no variable, so the field's own name is looked up:
  // SSLMode here, with "disable" when that is unset. A DB_PORT that does not convert ends the load
  // right after Host, so Timeout misses its 3s and CallTimeout works from whatever the record
  // held.
  return {
      {"Host", "DB_HOST,127.0.0.1", &r.Host},
      {"Port", "DB_PORT", &r.Port},
      {"User", "DB_USER", &r.User},
      {"Password", "DB_PASSWORD", &r.Password},
      {"Name", "DB_NAME", &r.Name},
      {"SSLMode", ",disable", &r.SSLMode},
      {"MaxIdleConns", ",10", &r.MaxIdleConns},
      {"MaxOpenConns", ",100", &r.MaxOpenConns},
      {"ConnMaxLifetime", ",1h", &r.ConnMaxLifetime},
      {"Timeout", "DB_TIMEOUT,3s", &r.Timeout},
  };
}

std::vector<FieldSpec> fieldsOf(AuthConfig& r) {
  return {
      {"JWTSecret", "AUTH_JWT_SECRET", &r.JWTSecret},
      {"JWTExpiration", "AUTH_JWT_EXPIRATION", &r.JWTExpiration},
      {"RefreshExpiration", "AUTH_REFRESH_EXPIRATION", &r.RefreshExpiration},
  };
}

std::vector<FieldSpec> fieldsOf(GoogleOAuthConfig& r) {
  return {
      {"ClientID", "OAUTH_GOOGLE_CLIENT_ID", &r.ClientID},
      {"ClientSecret", "OAUTH_GOOGLE_CLIENT_SECRET", &r.ClientSecret},
      {"RedirectURL", "OAUTH_GOOGLE_REDIRECT_URL", &r.RedirectURL},
      {"Scopes", "", &r.Scopes},
      {"AuthURL", "OAUTH_GOOGLE_AUTH_URL,https://accounts.google.com/o/oauth2/auth", &r.AuthURL},
      {"TokenURL", "OAUTH_GOOGLE_TOKEN_URL,https://oauth2.googleapis.com/token", &r.TokenURL},
      {"UserInfoURL", "OAUTH_GOOGLE_USERINFO_URL,https://www.googleapis.com/oauth2/v2/userinfo",
       &r.UserInfoURL},
  };
}

std::vector<FieldSpec> fieldsOf(AppConfig& r) {
  return {
      {"Name", "APP_NAME,Trevalis", &r.Name},
      {"Version", "APP_VERSION,1.0.0", &r.Version},
      {"Environment", "APP_ENVIRONMENT,development", &r.Environment},
      {"BaseURL", "APP_BASE_URL,http://localhost:5173", &r.BaseURL},
  };
}

std::vector<FieldSpec> fieldsOf(EmailConfig& r) {
  // Enabled stands last, so a failed conversion above it leaves it without its false default.
  return {
      {"SMTPHost", "EMAIL_SMTP_HOST,127.0.0.1", &r.SMTPHost},
      {"SMTPPort", "EMAIL_SMTP_PORT,587", &r.SMTPPort},
      {"SMTPUser", "EMAIL_SMTP_USER", &r.SMTPUser},
      {"SMTPPassword", "EMAIL_SMTP_PASSWORD", &r.SMTPPassword},
      {"FromEmail", "EMAIL_FROM,noreply@kelto.local", &r.FromEmail},
      {"FromName", "EMAIL_FROM_NAME,Trevalis", &r.FromName},
      {"AdminEmail", "EMAIL_ADMIN,admin@kelto.local", &r.AdminEmail},
      {"Enabled", "EMAIL_ENABLED,false", &r.Enabled},
  };
}

// The name ends at the first comma, so the default is the whole of "en,pl".
std::vector<FieldSpec> fieldsOf(I18n& r) { return {{"Langs", "I18N_LANGS,en,pl", &r.Langs}}; }

std::vector<FieldSpec> fieldsOf(PdfPrinter& r) {
  return {{"ServerUrl", "PDF_SERVER_URL,http://localhost:8000", &r.ServerUrl}};
}

std::vector<FieldSpec> fieldsOf(OpenAIConfig& r) {
  return {
      {"BaseURL", "OPENAI_BASE_URL,https://api.openai.com/v1", &r.BaseURL},
      {"APIKey", "OPENAI_API_KEY", &r.APIKey},
  };
}

std::vector<FieldSpec> fieldsOf(ProductConfig& r) {
  return {
      {"EditorRoles", "PRODUCT_EDITOR_ROLES,", &r.EditorRoles},
      {"MarkupPolicy", "PRODUCT_MARKUP_POLICY,", &r.MarkupPolicy},
  };
}

std::vector<FieldSpec> fieldsOf(RateLimitConfig& r) {
  return {
      {"Enabled", "RATE_LIMIT_ENABLED,", &r.Enabled},
      {"AuthAddress", "RATE_LIMIT_AUTH_ADDRESS,30/1m", &r.AuthAddress},
      {"AuthAccount", "RATE_LIMIT_AUTH_ACCOUNT,10/10m", &r.AuthAccount},
      {"MailRecipient", "RATE_LIMIT_MAIL_RECIPIENT,3/1h", &r.MailRecipient},
      {"TranslateCustomer", "RATE_LIMIT_TRANSLATE_CUSTOMER,100/1h", &r.TranslateCustomer},
      {"TranslateConcurrent", "RATE_LIMIT_TRANSLATE_CONCURRENT,2", &r.TranslateConcurrent},
      {"ReloadAddress", "RATE_LIMIT_RELOAD_ADDRESS,10/1m", &r.ReloadAddress},
  };
}

std::vector<FieldSpec> fieldsOf(LanguageCacheConfig& r) {
  return {{"Seconds", "LANGUAGE_CACHE_SECONDS,0", &r.Seconds}};
}

std::vector<FieldSpec> fieldsOf(OperationsConfig& r) {
  return {
      {"MetricsAddr", "METRICS_ADDR,", &r.MetricsAddr},
      {"LogFormat", "LOG_FORMAT,", &r.LogFormat},
  };
}

std::vector<FieldSpec> fieldsOf(ClusterConfig& r) {
  return {
      {"Enabled", "CLUSTER_ENABLED,", &r.Enabled},
      {"TranslationsSyncSeconds", "TRANSLATIONS_SYNC_SECONDS,", &r.TranslationsSyncSeconds},
  };
}

}  // namespace kelto::config
