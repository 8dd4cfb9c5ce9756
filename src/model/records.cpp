/*
 * Turns records into the JSON that describes them and derives a customer's session and display
 * name. The member names written here are what readers of the JSON depend on, so renaming one
 * changes the output format.
 */
#include "model/records.h"

#include "util/time.h"

namespace kelto::model {

void to_json(Json& out, const UserSession& session) {
  out = Json{{"user_id", session.UserID},
             {"email", session.Email},
             {"username", session.Username},
             {"role", session.Role},
             {"first_name", session.FirstName},
             {"last_name", session.LastName},
             {"lang", session.Lang}};
}

// Copies only identity, role and language; the password hash field, tokens and time stamps stay
// behind in the record.
UserSession Customer::ToSession() const {
  return UserSession{.UserID = ID,
                     .Email = Email,
                     .Username = {},
                     .Role = Role,
                     .FirstName = FirstName,
                     .LastName = LastName,
                     .Lang = Lang};
}

void to_json(Json& out, const ProductDescription& description) {
  out = Json{{"product_id", description.ProductID},
             {"shop_id", description.ShopID},
             {"lang_id", description.LangID}};
  for (const ProductTextField& field : kProductTextFields) {
    // The column name doubles as the member name, so an entry added to kProductTextFields appears
    // here by itself.
    out[field.column] = description.*field.member;
  }
}

// The blank is added without looking at the halves, so "Ann" without a last name gives "Ann" and a
// trailing blank.
std::string Customer::FullName() const {
  if (FirstName.empty() && LastName.empty()) return Email;
  return FirstName + " " + LastName;
}

}  // namespace kelto::model

namespace kelto::view {

void to_json(Json& out, const Language& language) {
  out = Json::object();
  out["id"] = language.ID;
  out["created_at"] = Rfc3339Nano(language.CreatedAt);
  // An absent time leaves its member out instead of writing null.
  if (language.UpdatedAt) out["updated_at"] = Rfc3339Nano(*language.UpdatedAt);
  if (language.DeletedAt) out["deleted_at"] = Rfc3339Nano(*language.DeletedAt);
  out["name"] = language.Name;
  out["iso_code"] = language.ISOCode;
  out["lang_code"] = language.LangCode;
  out["date_format"] = language.DateFormat;
  out["date_format_short"] = language.DateFormatShort;
  out["rtl"] = language.RTL;
  out["is_default"] = language.IsDefault;
  out["active"] = language.Active;
  out["flag"] = language.Flag;
}

}  // namespace kelto::view
