#include "service/email/email_service.h"

#include <fmt/format.h>

#include "http/url.h"
#include "i18n/translate.h"
#include "metrics/metrics.h"
#include "model/records.h"
#include "service/email/smtp_client.h"
#include "service/email/templates.h"

namespace kelto::email {

const Error ErrEmailDisabled("email service is disabled");

namespace {

constexpr uint64_t kFallbackLangID = 1;

}  // namespace

// What tells the verification and the reset mail apart.
struct EmailService::AccountMail {
  std::string_view path;  // below the language segment
  std::string_view subject_key;
  // A pointer to member, because the templates need the service's store_. Its arguments are name,
  // link and language id, in that order.
  std::string (EmailService::*render)(std::string_view, std::string_view, uint64_t) const;
};

EmailService::EmailService(const config::EmailConfig& config, const langs::LangService& langs,
                           const i18n::TranslationsStore& store)
    : config_(config), langs_(langs), store_(store) {}

EmailService NewEmailService(const config::EmailConfig& config, const langs::LangService& langs) {
  return EmailService(config, langs);
}

Result<> EmailService::SendEmail(std::string_view to, std::string_view subject,
                                 std::string_view body) const {
  if (!config_.Enabled) return Fail(ErrEmailDisabled);
  SmtpMail mail{
      .host = config_.SMTPHost,
      .port = config_.SMTPPort,
      .user = config_.SMTPUser,
      .password = config_.SMTPPassword,
      .from = config_.FromEmail,
      .to = std::string(to),
      .data = fmt::format("From: {} <{}>\r\nTo: {}\r\nSubject: {}\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: text/html; charset=utf-8\r\n\r\n{}",
                          config_.FromName, config_.FromEmail, to, subject, body)};
  Result<> sent = SendMail(mail);
  metrics::Global().Mail(sent.has_value());
  if (!sent) return Fail(Error::Wrap("failed to send email", sent.error()));
  return {};
}

Result<> EmailService::sendAccountEmail(const AccountMail& mail, std::string_view to,
                                        std::string_view token, std::string_view base_url,
                                        std::string_view lang) const {
  // Defaulted once here, so that the link's language segment and the language lookup start from
  // the same code.
  const std::string_view code = model::LangOrDefault(lang);
  // With lang "de" and token "ab12", a verification link is base_url followed by
  // "/de/verify-email?token=ab12". The slash after base_url is added here, so a base that already
  // ends in one would give two.
  const std::string link =
      fmt::format("{}/{}/{}?token={}", base_url, http::Escape(code), mail.path, token);
  const uint64_t lang_id = getLangID(code);
  const std::string subject = i18n::T___(store_, lang_id, mail.subject_key);
  // The recipient's address fills the template's name argument, which both account templates
  // ignore.
  const std::string body = (this->*mail.render)(to, link, lang_id);
  return SendEmail(to, subject, body);
}

Result<> EmailService::SendVerificationEmail(std::string_view to, std::string_view token,
                                             std::string_view base_url,
                                             std::string_view lang) const {
  static constexpr AccountMail kVerification{"verify-email", "email.email_verification_subject",
                                             &EmailService::verificationEmailTemplate};
  return sendAccountEmail(kVerification, to, token, base_url, lang);
}

Result<> EmailService::SendPasswordResetEmail(std::string_view to, std::string_view token,
                                              std::string_view base_url,
                                              std::string_view lang) const {
  static constexpr AccountMail kReset{"reset-password", "email.email_password_reset_subject",
                                      &EmailService::passwordResetEmailTemplate};
  return sendAccountEmail(kReset, to, token, base_url, lang);
}

Result<> EmailService::SendNewUserAdminNotification(std::string_view user_email,
                                                    std::string_view user_name,
                                                    std::string_view base_url) const {
  // Tested before SendEmail looks at Enabled: without an administrator address the result is
  // success even when mail is off, while with one a disabled service returns ErrEmailDisabled.
  if (config_.AdminEmail.empty()) return {};
  const std::string body = newUserAdminNotificationTemplate(user_email, user_name, base_url);
  return SendEmail(config_.AdminEmail, kAdminNotificationSubject, body);
}

uint64_t EmailService::getLangID(std::string_view iso_code) const {
  // The default is applied here too because this method is public and may be called with an empty
  // code.
  const Result<view::Language> language =
      langs_.GetLanguageByISOCode(model::LangOrDefault(iso_code));
  // A failed lookup is not reported: the mail still goes out, in the fallback language.
  return language ? language->ID : kFallbackLangID;
}

std::string EmailService::verificationEmailTemplate(std::string_view /*name*/,
                                                    std::string_view verification_url,
                                                    uint64_t lang_id) const {
  return EmailVerificationWrapper(
      store_, {.LangID = lang_id, .Data = {.VerificationURL = std::string(verification_url)}});
}

std::string EmailService::passwordResetEmailTemplate(std::string_view /*name*/,
                                                     std::string_view reset_url,
                                                     uint64_t lang_id) const {
  return EmailPasswordResetWrapper(
      store_, {.LangID = lang_id, .Data = {.ResetURL = std::string(reset_url)}});
}

std::string EmailService::newUserAdminNotificationTemplate(std::string_view user_email,
                                                           std::string_view user_name,
                                                           std::string_view base_url) const {
  // The language is fixed rather than taken from the new user, in keeping with the constant
  // subject.
  return EmailAdminNotificationWrapper(store_, {.LangID = kAdminNotificationLangID,
                                                .Data = {.UserName = std::string(user_name),
                                                         .UserEmail = std::string(user_email),
                                                         .BaseURL = std::string(base_url)}});
}

}  // namespace kelto::email
