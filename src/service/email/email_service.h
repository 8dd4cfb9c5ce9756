#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "i18n/translations_store.h"
#include "service/langs/lang_service.h"
#include "util/error.h"

namespace kelto::email {

extern const Error ErrEmailDisabled;

// Subject of the administrator notice, which is always in English.
inline constexpr std::string_view kAdminNotificationSubject =
    "New User Registration - Repository Assignment Required";

// The three mails of the account flows, sent synchronously over SMTP. Holds no mutable state.
// Nothing is logged and no failure is retried.
class EmailService {
 public:
  EmailService(const config::EmailConfig& config, const langs::LangService& langs,
               const i18n::TranslationsStore& store = i18n::TransStore);

  // One HTML mail to one recipient. Fails with ErrEmailDisabled when mail is off, and with
  // "failed to send email: <cause>" for every failure of the SMTP exchange.
  Result<> SendEmail(std::string_view to, std::string_view subject, std::string_view body) const;
  // The account mails carry a link into the front end under the language code ("en" when
  // empty), and their texts are in the language with that ISO code, else in language 1.
  Result<> SendVerificationEmail(std::string_view to, std::string_view token,
                                 std::string_view base_url, std::string_view lang) const;
  Result<> SendPasswordResetEmail(std::string_view to, std::string_view token,
                                  std::string_view base_url, std::string_view lang) const;
  // To the configured administrator address; succeeds without sending when there is none.
  Result<> SendNewUserAdminNotification(std::string_view user_email, std::string_view user_name,
                                        std::string_view base_url) const;

  // The id of the language with this ISO code ("en" when empty); 1 when there is none or the
  // lookup fails.
  uint64_t getLangID(std::string_view iso_code) const;

  // The bodies, complete HTML documents; `name` is accepted and not shown.
  std::string verificationEmailTemplate(std::string_view name, std::string_view verification_url,
                                        uint64_t lang_id) const;
  std::string passwordResetEmailTemplate(std::string_view name, std::string_view reset_url,
                                         uint64_t lang_id) const;
  std::string newUserAdminNotificationTemplate(std::string_view user_email,
                                               std::string_view user_name,
                                               std::string_view base_url) const;

 private:
  struct AccountMail;
  Result<> sendAccountEmail(const AccountMail& mail, std::string_view to, std::string_view token,
                            std::string_view base_url, std::string_view lang) const;

  const config::EmailConfig& config_;
  const langs::LangService& langs_;
  const i18n::TranslationsStore& store_;
};

// A service over the process-wide translation cache.
EmailService NewEmailService(const config::EmailConfig& config, const langs::LangService& langs);

}  // namespace kelto::email
