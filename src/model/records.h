#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/database.h"
#include "util/json.h"

namespace kelto::model {

using Time = db::Time;

// The public view of a signed-in user.
struct UserSession {
  uint64_t UserID = 0;
  std::string Email;
  std::string Username;
  std::string Role;
  std::string FirstName;
  std::string LastName;
  std::string Lang;
};
void to_json(Json& out, const UserSession& session);

inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kProviderLocal = "local";
// The language of an account, a mail or a redirect that names none.
inline constexpr std::string_view kDefaultLang = "en";
inline std::string_view LangOrDefault(std::string_view lang) {
  return lang.empty() ? kDefaultLang : lang;
}

// A user account, table kelto_customers.
struct Customer {
  static constexpr std::string_view TableName = "kelto_customers";

  uint64_t ID = 0;
  std::string Email;
  std::string Password;
  std::string FirstName;
  std::string LastName;
  std::string Role;
  std::string Provider;
  std::string ProviderID;
  std::string AvatarURL;
  bool IsActive = false;
  bool EmailVerified = false;
  std::string EmailVerificationToken;
  std::optional<Time> EmailVerificationExpires;
  std::string PasswordResetToken;
  std::optional<Time> PasswordResetExpires;
  std::optional<Time> LastPasswordResetRequest;
  std::optional<Time> LastLoginAt;
  std::string Lang;
  Time CreatedAt{};
  Time UpdatedAt{};
  std::optional<Time> DeletedAt;

  // UserID, Email, Role, FirstName, LastName and Lang; Username stays empty.
  UserSession ToSession() const;
  bool IsAdmin() const { return Role == kRoleAdmin; }
  bool CanManageUsers() const { return IsAdmin(); }
  // "First Last" when either is set (a missing half leaves its blank), else the e-mail.
  std::string FullName() const;
};

// A stored refresh token, table kelto_refresh_tokens. Holds the token's digest, never the token.
struct RefreshToken {
  static constexpr std::string_view TableName = "kelto_refresh_tokens";

  uint64_t ID = 0;
  uint64_t CustomerID = 0;
  std::string TokenHash;
  Time ExpiresAt{};
  std::optional<Time> CreatedAt;
};

// A language of the shop, table kelto_language.
struct Language {
  static constexpr std::string_view TableName = "kelto_language";

  uint64_t ID = 0;
  Time CreatedAt{};
  std::optional<Time> UpdatedAt;
  std::optional<Time> DeletedAt;
  std::string Name;
  std::string ISOCode;
  std::string LangCode;
  std::string DateFormat;
  std::string DateFormatShort;
  bool RTL = false;
  bool IsDefault = false;
  bool Active = false;
  std::string Flag;
};

struct Scope {
  static constexpr std::string_view TableName = "kelto_scopes";
  uint64_t ID = 0;
  std::string Name;
};

struct Component {
  static constexpr std::string_view TableName = "kelto_components";
  uint64_t ID = 0;
  std::string Name;
};

// One translated text, table kelto_translations, with its scope and component.
struct Translation {
  static constexpr std::string_view TableName = "kelto_translations";

  uint64_t LangID = 0;
  uint64_t ScopeID = 0;
  uint64_t ComponentID = 0;
  std::string Key;
  std::optional<std::string> Data;
  model::Scope Scope;
  model::Component Component;
};

// The shop's per-language product texts, table ps_product_lang.
struct ProductDescription {
  uint32_t ProductID = 0;
  uint32_t ShopID = 0;
  uint32_t LangID = 0;
  std::string Description;
  std::string DescriptionShort;
  std::string LinkRewrite;
  std::string MetaDescription;
  std::string MetaKeywords;
  std::string MetaTitle;
  std::string Name;
  std::string AvailableNow;
  std::string AvailableLater;
  std::string DeliveryInStock;
  std::string DeliveryOutStock;
  std::string Usage;
};
void to_json(Json& out, const ProductDescription& description);

// A text column of ps_product_lang and its field; the JSON member has the column's name.
struct ProductTextField {
  std::string_view column;
  std::string ProductDescription::*member;
};

// The twelve text columns, in declaration order.
inline constexpr ProductTextField kProductTextFields[] = {
    {"description", &ProductDescription::Description},
    {"description_short", &ProductDescription::DescriptionShort},
    {"link_rewrite", &ProductDescription::LinkRewrite},
    {"meta_description", &ProductDescription::MetaDescription},
    {"meta_keywords", &ProductDescription::MetaKeywords},
    {"meta_title", &ProductDescription::MetaTitle},
    {"name", &ProductDescription::Name},
    {"available_now", &ProductDescription::AvailableNow},
    {"available_later", &ProductDescription::AvailableLater},
    {"delivery_in_stock", &ProductDescription::DeliveryInStock},
    {"delivery_out_stock", &ProductDescription::DeliveryOutStock},
    {"usage", &ProductDescription::Usage},
};

}  // namespace kelto::model

namespace kelto::view {

// The public view of a language; soft-deleted languages never become one.
struct Language {
  uint64_t ID = 0;
  model::Time CreatedAt{};
  std::optional<model::Time> UpdatedAt;
  std::optional<model::Time> DeletedAt;
  std::string Name;
  std::string ISOCode;
  std::string LangCode;
  std::string DateFormat;
  std::string DateFormatShort;
  bool RTL = false;
  bool IsDefault = false;
  bool Active = false;
  std::string Flag;
};
void to_json(Json& out, const Language& language);

}  // namespace kelto::view
