#pragma once

#include <cstdint>
#include <string>

#include "i18n/translations_store.h"

namespace kelto::email {

// The data of each mail, wrapped with the language its texts are looked up in.
struct EmailVerificationData {
  std::string VerificationURL;
};

struct EmailPasswordResetData {
  std::string ResetURL;
};

struct EmailAdminNotificationData {
  std::string UserName;
  std::string UserEmail;
  std::string BaseURL;
};

template <typename T>
struct EmailLayout {
  uint64_t LangID = 0;
  T Data;
};

// The administrator notice's one translated text, its title, is always in this language.
inline constexpr uint64_t kAdminNotificationLangID = 2;

// Each renders one complete HTML document. Translated texts and values are written escaped;
// button links are sanitised first. Rendering touches nothing but the translation cache.
std::string EmailVerificationWrapper(const i18n::TranslationsStore& store,
                                     const EmailLayout<EmailVerificationData>& layout);
std::string EmailPasswordResetWrapper(const i18n::TranslationsStore& store,
                                      const EmailLayout<EmailPasswordResetData>& layout);
// Fixed English texts except the title.
std::string EmailAdminNotificationWrapper(const i18n::TranslationsStore& store,
                                          const EmailLayout<EmailAdminNotificationData>& layout);

}  // namespace kelto::email
