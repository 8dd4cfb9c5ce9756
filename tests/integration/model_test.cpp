// Customer records as stored, and the public views of users and languages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "db/database.h"
#include "model/customer_store.h"
#include "model/records.h"
#include "support/local_zone.h"
#include "support/test_database.h"
#include "util/json.h"

namespace kelto::test {
namespace {

using namespace std::chrono;
using model::Customer;
using model::Time;

// Runs customer records through a real database and checks the in-memory conversions of customers
// and languages. The store tests share a fixture that loads schema.sql before each test. They
// create records through the model functions and read them back through the model, in places also
// with raw SQL, so that an error made in both directions cannot cancel itself out. The view tests
// need no database: they build records by hand and compare sessions, names, roles and JSON text
// with literals. Instants are built in UTC, and the tests whose expected text depends on the local
// zone set that zone themselves.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// sys_days counts from 1970-01-01 in UTC, so the sum is an instant that does not depend on the
// zone of the process. 9h, 20min, 30s, 123ms on 15 January is 09:20:30.123 UTC, which a Central
// European clock shows as 10:20:30.123.
Time utc(year_month_day day, hours h, minutes m, seconds s, milliseconds ms = {}) {
  return Time(sys_days(day) + h + m + s + ms);
}

// "YYYY-MM-DD HH:MM:SS.ffffff" of `when` on the local wall clock, as DATE_FORMAT writes it.
std::string localWallClock(Time when) {
  const auto since = when.time_since_epoch();
  // floor rounds towards the past, so the remainder `since - secs` is never negative. A quarter of
  // a second before 1970 gives -1 s and 750 ms; a plain cast would give 0 s and -250 ms and spoil
  // the fraction.
  const auto secs = floor<seconds>(since);
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&t, &local);
  // std::tm counts years from 1900 and months from 0, hence the two corrections. The fraction is
  // in microseconds with six digits, so 123 ms is written as 123000 and 1 ms as 001000.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     duration_cast<microseconds>(since - secs).count());
}

// A customer with an address and names; every other field holds its zero value.
Customer customer(std::string email, std::string first = "", std::string last = "") {
  Customer c;
  c.Email = std::move(email);
  c.FirstName = std::move(first);
  c.LastName = std::move(last);
  return c;
}

// Works on the tables of db/schema.sql itself, so column limits, nullability and unique keys are
// those the schema file defines, not a copy kept in the tests.
class CustomerStoreTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function only. Without this check
    // the schema would be loaded on a fixture that is only partly set up.
    if (HasFatalFailure()) return;
    const Result<> loaded =
        scratch_->Load(std::filesystem::path(KELTO_SOURCE_DIR) / "db" / "schema.sql");
    ASSERT_TRUE(loaded) << loaded.error().Text();
  }

  // Takes a copy and returns it, because CreateCustomer writes the ID, the defaults and the times
  // into the object it is given. A failure is recorded but does not stop the test: ASSERT needs a
  // function returning void, so this one can only EXPECT.
  Customer Created(Customer customer) {
    const Result<> created = model::CreateCustomer(*db_, customer);
    EXPECT_TRUE(created) << created.error().Text();
    return customer;
  }

  // Marks the row with plain SQL, independently of the model functions under test. The check for
  // one affected row catches an ID that matches nothing, which the server would not report as an
  // error.
  void SoftDelete(uint64_t id) {
    auto done =
        db_->Exec("UPDATE `kelto_customers` SET `deleted_at` = NOW(3) WHERE `id` = ?", {id});
    ASSERT_TRUE(done) << done.error().Text();
    ASSERT_EQ(done->affected_rows, 1u);
  }
};

// Each empty field gets its default independently of the others: the third case gives only `de`
// and still receives `user` and `local`.
TEST_F(CustomerStoreTest, CreationFillsZeroFieldsWithDefaultsAndKeepsGivenValues) {
  struct Case {
    const char* name;
    const char* given_role;
    const char* given_provider;
    const char* given_lang;
    const char* role;
    const char* provider;
    const char* lang;
  };
  const Case cases[] = {
      {"all empty", "", "", "", "user", "local", "en"},
      {"given values", "admin", "google", "pl", "admin", "google", "pl"},
      {"only the language", "", "", "de", "user", "local", "de"},
  };
  uint64_t previous_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Customer given = customer(fmt::format("{}@example.com", previous_id));
    given.Role = c.given_role;
    given.Provider = c.given_provider;
    given.Lang = c.given_lang;
    // Reads the clock with the model's own function on both sides of the creation. The comparisons
    // below include the bounds, because the creation may fall on the same tick as either reading.
    const Time before = model::NowForDatabase();
    Customer created = Created(given);
    const Time after = model::NowForDatabase();

    // The record in memory shows the defaults at once.
    EXPECT_GT(created.ID, previous_id);
    previous_id = created.ID;
    EXPECT_EQ(created.Role, c.role);
    EXPECT_EQ(created.Provider, c.provider);
    EXPECT_EQ(created.Lang, c.lang);
    EXPECT_TRUE(created.IsActive);  // false is the zero value: never created inactive
    EXPECT_FALSE(created.EmailVerified);
    EXPECT_GE(created.CreatedAt, before);
    EXPECT_LE(created.CreatedAt, after);
    // Both fields have to come from one reading of the clock; two readings would differ now and
    // then.
    EXPECT_EQ(created.UpdatedAt, created.CreatedAt);
    EXPECT_FALSE(created.DeletedAt);

    // ...and so do the stored columns.
    auto row = db_->QueryRow(
        "SELECT `role`, `provider`, `lang`, `is_active`, `email_verified`, "
        "`created_at` IS NOT NULL, `updated_at` IS NOT NULL, `deleted_at` IS NULL "
        "FROM `kelto_customers` WHERE `email` = ?",
        {created.Email});
    ASSERT_TRUE(row) << row.error().Text();
    EXPECT_EQ(row->Text(0), c.role);
    EXPECT_EQ(row->Text(1), c.provider);
    EXPECT_EQ(row->Text(2), c.lang);
    EXPECT_TRUE(row->Bool(3));
    EXPECT_FALSE(row->Bool(4));
    // Columns 5 to 7 are the NULL tests of the SELECT, not the times themselves. True in column 7
    // therefore means that `deleted_at` is NULL.
    EXPECT_TRUE(row->Bool(5));
    EXPECT_TRUE(row->Bool(6));
    EXPECT_TRUE(row->Bool(7));
  }
}

// Checks the times twice. Reading them through the model proves the round trip, while DATE_FORMAT
// shows the stored digits: an offset applied wrongly on both writing and reading would pass the
// first check and fail the second.
TEST_F(CustomerStoreTest, TimesReadBackAsWrittenOnTheLocalWallClock) {
  // Must be in place before the first write, because the expected texts below hold for this zone
  // only: one hour ahead of UTC in winter, two in summer.
  const LocalZone zone(kCentralEurope);
  Customer given = customer("times@example.com");
  given.EmailVerificationExpires = utc(2024y / January / 15, 9h, 20min, 30s, 123ms);
  // Summer time moves this one to 00:59:59.999 on 16 July, so the local date differs from the UTC
  // date.
  given.PasswordResetExpires = utc(2024y / July / 15, 22h, 59min, 59s, 999ms);
  // One hour ahead of UTC this is 00:00:00.001 on 1 January 2025: day, month and year all roll
  // over, and the fraction needs its leading zeros.
  given.LastPasswordResetRequest = utc(2024y / December / 31, 23h, 0min, 0s, 1ms);
  // Half an hour after the clocks go forward at 01:00 UTC. The local time is 03:30, just past the
  // hour from 02:00 to 03:00 that does not exist on that day.
  given.LastLoginAt = utc(2025y / March / 30, 1h, 30min, 0s);
  const Customer created = Created(given);
  // Created does not stop the test when it fails, so a record left without an ID ends it here.
  ASSERT_NE(created.ID, 0u);

  Result<Customer> found = model::FindCustomerByID(*db_, created.ID);
  ASSERT_TRUE(found) << found.error().Text();
  // Exact equality holds only if the time in memory already has the precision of the column; finer
  // digits would be lost in storage and show up as a difference.
  EXPECT_EQ(found->CreatedAt, created.CreatedAt);
  EXPECT_EQ(found->UpdatedAt, created.UpdatedAt);
  EXPECT_EQ(found->EmailVerificationExpires, given.EmailVerificationExpires);
  EXPECT_EQ(found->PasswordResetExpires, given.PasswordResetExpires);
  EXPECT_EQ(found->LastPasswordResetRequest, given.LastPasswordResetRequest);
  EXPECT_EQ(found->LastLoginAt, given.LastLoginAt);
  EXPECT_FALSE(found->DeletedAt);

  auto row = db_->QueryRow(
      "SELECT DATE_FORMAT(`created_at`, '%Y-%m-%d %H:%i:%s.%f'), "
      "DATE_FORMAT(`email_verification_expires`, '%Y-%m-%d %H:%i:%s.%f'), "
      "DATE_FORMAT(`last_password_reset_request`, '%Y-%m-%d %H:%i:%s.%f') "
      "FROM `kelto_customers` WHERE `id` = ?",
      {created.ID});
  ASSERT_TRUE(row) << row.error().Text();
  // The creation time changes with each run, so its text is computed. The two below are literals
  // worked out by hand, which keeps them independent of localWallClock.
  EXPECT_EQ(row->Text(0), localWallClock(created.CreatedAt));
  EXPECT_EQ(row->Text(1), "2024-01-15 10:20:30.123000");
  EXPECT_EQ(row->Text(2), "2025-01-01 00:00:00.001000");
}

// A time that was never set has to come back as an empty optional, not as a zero date or the
// epoch.
TEST_F(CustomerStoreTest, AbsentOptionalTimesStayAbsent) {
  const Customer created = Created(customer("none@example.com"));
  Result<Customer> found = model::FindCustomerByEmail(*db_, "none@example.com");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_FALSE(found->EmailVerificationExpires);
  EXPECT_FALSE(found->PasswordResetExpires);
  EXPECT_FALSE(found->LastPasswordResetRequest);
  EXPECT_FALSE(found->LastLoginAt);
  EXPECT_EQ(found->ID, created.ID);
}

// Both lookups skip a row whose `deleted_at` is set, but the row is still there and its address
// still counts for the unique key. Creating the address again therefore fails as a duplicate
// instead of reviving or replacing the old account.
TEST_F(CustomerStoreTest, SoftDeletedCustomerIsInvisibleButKeepsItsAddress) {
  const Customer gone = Created(customer("gone@example.com", "Gone"));
  const Customer kept = Created(customer("kept@example.com", "Kept"));
  SoftDelete(gone.ID);

  Result<Customer> by_email = model::FindCustomerByEmail(*db_, "gone@example.com");
  ASSERT_FALSE(by_email);
  EXPECT_TRUE(Is(by_email.error(), db::ErrRecordNotFound)) << by_email.error().Text();
  Result<Customer> by_id = model::FindCustomerByID(*db_, gone.ID);
  ASSERT_FALSE(by_id);
  EXPECT_TRUE(Is(by_id.error(), db::ErrRecordNotFound)) << by_id.error().Text();

  // The other account is untouched by the condition.
  Result<Customer> other = model::FindCustomerByEmail(*db_, "kept@example.com");
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(other->ID, kept.ID);

  Customer again = customer("gone@example.com");
  // Calls the model directly, since Created would turn the refusal expected here into a test
  // failure.
  const Result<> created = model::CreateCustomer(*db_, again);
  ASSERT_FALSE(created);
  EXPECT_TRUE(Is(created.error(), db::ErrDuplicateKey)) << created.error().Text();
}

TEST_F(CustomerStoreTest, UnknownCustomerIsRecordNotFound) {
  // With one customer stored, a miss below is due to the condition and not to an empty table.
  Created(customer("someone@example.com"));
  Result<Customer> by_email = model::FindCustomerByEmail(*db_, "nobody@example.com");
  ASSERT_FALSE(by_email);
  EXPECT_TRUE(Is(by_email.error(), db::ErrRecordNotFound));
  Result<Customer> by_id = model::FindCustomerByID(*db_, 424242);
  ASSERT_FALSE(by_id);
  EXPECT_TRUE(Is(by_id.error(), db::ErrRecordNotFound));
}

TEST_F(CustomerStoreTest, TextsOutsideTheBasicPlaneRoundTrip) {
  // An emoji takes four bytes in UTF-8, so this name has 100 characters but 400 bytes.
  std::string hundred_emoji;
  for (int i = 0; i < 100; ++i) hundred_emoji += "😀";
  struct Case {
    std::string email;
    std::string first;
    std::string last;
  };
  const Case cases[] = {
      {"emoji@example.com", "Zoë 😀", "🎉🎉"},
      {"polish@example.com", "Łukasz", "Żółć-Gęślą"},
      {"cjk@example.com", "山田", "太郎"},
      // The column limit counts characters, not bytes.
      {"long@example.com", hundred_emoji, "x"},
      {"😀@example.com", "Smile", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    const Customer created = Created(customer(c.email, c.first, c.last));
    // The address travels as a query parameter too. The case with an emoji in its address thus
    // tests the comparison in the WHERE clause as well as the stored text.
    Result<Customer> found = model::FindCustomerByEmail(*db_, c.email);
    ASSERT_TRUE(found) << found.error().Text();
    EXPECT_EQ(found->ID, created.ID);
    EXPECT_EQ(found->Email, c.email);
    EXPECT_EQ(found->FirstName, c.first);
    EXPECT_EQ(found->LastName, c.last);
  }
}

// Mixes fields that are changed, emptied and left alone. The last name is not touched and must
// survive the save, as must the creation time.
TEST_F(CustomerStoreTest, SaveWritesEveryColumnAndRefreshesOnlyUpdatedAt) {
  Customer given = customer("save@example.com", "Ada", "Lovelace");
  given.ProviderID = "g-1";
  Customer stored = Created(given);
  const Time created_at = stored.CreatedAt;

  stored.FirstName.clear();  // empty values are written too
  // A save that skipped empty values would leave `g-1` in the column, and the check on ProviderID
  // below would find it.
  stored.ProviderID.clear();
  stored.EmailVerified = true;
  stored.LastLoginAt = utc(2024y / May / 5, 5h, 5min, 5s, 5ms);
  stored.Role = "admin";
  // Without the old value, a save within the same millisecond as the creation could pass the check
  // against `before` although it had refreshed nothing.
  stored.UpdatedAt = utc(2020y / January / 1, 0h, 0min, 0s);  // as if loaded long ago
  const Time before = model::NowForDatabase();
  const Result<> saved = model::SaveCustomer(*db_, stored);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_GE(stored.UpdatedAt, before);

  Result<Customer> found = model::FindCustomerByID(*db_, stored.ID);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->FirstName, "");
  EXPECT_EQ(found->LastName, "Lovelace");
  EXPECT_EQ(found->ProviderID, "");
  EXPECT_TRUE(found->EmailVerified);
  EXPECT_EQ(found->LastLoginAt, stored.LastLoginAt);
  EXPECT_EQ(found->Role, "admin");
  EXPECT_EQ(found->CreatedAt, created_at);
  EXPECT_EQ(found->UpdatedAt, stored.UpdatedAt);
}

// Customers as in memory; nothing below reaches the database.

Customer sample() {
  Customer c = customer("ada@example.com", "Ada", "Lovelace");
  c.ID = 42;
  c.Password = "$2a$10$hash";
  c.Role = "admin";
  c.Provider = "google";
  c.ProviderID = "g-123";
  c.AvatarURL = "https://example.com/a.png";
  c.IsActive = true;
  c.EmailVerified = true;
  c.EmailVerificationToken = "verify";
  c.PasswordResetToken = "reset";
  c.Lang = "pl";
  return c;
}

// The bare customer keeps its empty role and language in the session: the defaults `user` and `en`
// are filled in when a record is created in the store, not by ToSession.
TEST(CustomerViewTest, SessionCopiesTheIdentityAndLeavesUsernameEmpty) {
  Customer bare = customer("b@example.com");
  bare.ID = 7;
  const struct {
    const char* name;
    Customer customer;
    uint64_t id;
    const char* email;
    const char* role;
    const char* first;
    const char* last;
    const char* lang;
  } cases[] = {
      {"full", sample(), 42, "ada@example.com", "admin", "Ada", "Lovelace", "pl"},
      {"bare", bare, 7, "b@example.com", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const model::UserSession s = c.customer.ToSession();
    EXPECT_EQ(s.UserID, c.id);
    EXPECT_EQ(s.Email, c.email);
    EXPECT_EQ(s.Username, "");
    EXPECT_EQ(s.Role, c.role);
    EXPECT_EQ(s.FirstName, c.first);
    EXPECT_EQ(s.LastName, c.last);
    EXPECT_EQ(s.Lang, c.lang);
  }
}

// The address stands in only when both names are empty. Otherwise the halves are joined with a
// blank and nothing is trimmed, so a first name of one blank and no last name give two blanks.
TEST(CustomerViewTest, FullNameKeepsTheBlankOfAMissingHalf) {
  const struct {
    const char* first;
    const char* last;
    const char* full;
  } cases[] = {
      {"Ada", "Lovelace", "Ada Lovelace"}, {"Ada", "", "Ada "}, {"", "Lovelace", " Lovelace"},
      {"", "", "ada@example.com"},         {" ", "", "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("'{}' '{}'", c.first, c.last));
    EXPECT_EQ(customer("ada@example.com", c.first, c.last).FullName(), c.full);
  }
}

// The role is compared as a whole, with case and blanks: ` admin` rules out trimming and `admins`
// rules out matching a prefix. Both methods must give the same answer.
TEST(CustomerViewTest, OnlyTheExactAdminRoleManagesUsers) {
  const struct {
    const char* role;
    bool admin;
  } cases[] = {
      {"admin", true}, {"Admin", false}, {"ADMIN", false},  {" admin", false},
      {"user", false}, {"", false},      {"admins", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    Customer someone = sample();
    someone.Role = c.role;
    EXPECT_EQ(someone.IsAdmin(), c.admin);
    EXPECT_EQ(someone.CanManageUsers(), c.admin);
  }
}

TEST(CustomerViewTest, SessionJsonListsEveryMemberInOrder) {
  const struct {
    model::UserSession session;
    const char* json;
  } cases[] = {
      {sample().ToSession(),
       R"({"user_id":42,"email":"ada@example.com","username":"","role":"admin",)"
       R"("first_name":"Ada","last_name":"Lovelace","lang":"pl"})"},
      {{},
       R"({"user_id":0,"email":"","username":"","role":"","first_name":"","last_name":"",)"
       R"("lang":""})"},
      {customer("x@example.com", "<b>&", "O'Brien \"Q\"").ToSession(),
       R"({"user_id":0,"email":"x@example.com","username":"","role":"",)"
       R"("first_name":"\u003cb\u003e\u0026","last_name":"O'Brien \"Q\"","lang":""})"},
  };
  for (const auto& c : cases) {
    // Compares text and not parsed values, which also fixes the order of the members and the form
    // of the escapes.
    EXPECT_EQ(ToJson(Json(c.session)), c.json);
  }
}

view::Language polish() {
  // Designated initialisers must follow the order of declaration, which is also the order in which
  // the JSON lists the members. Moving a member in the struct therefore affects this list and the
  // expected texts.
  return view::Language{.ID = 2,
                        .CreatedAt = utc(2024y / January / 15, 9h, 20min, 30s),
                        .UpdatedAt = std::nullopt,
                        .DeletedAt = std::nullopt,
                        .Name = "Polski",
                        .ISOCode = "pl",
                        .LangCode = "pl-PL",
                        .DateFormat = "d.m.Y",
                        .DateFormatShort = "d.m.y",
                        .RTL = false,
                        .IsDefault = true,
                        .Active = true,
                        .Flag = "pl"};
}

// Absent times are left out of the JSON altogether, whereas flags that are false are still
// written.
TEST(LanguageViewTest, JsonInDeclarationOrderWithRfc3339TimesAndNoAbsentMembers) {
  struct Case {
    const char* name;
    const char* zone;
    view::Language language;
    const char* json;
  };
  view::Language updated = polish();
  // Noon UTC is 14:00 at +02:00 in July. The 120 ms appear as .12 because trailing zeros are
  // dropped; a time in whole seconds, like the creation time, has no fraction at all.
  updated.UpdatedAt = utc(2024y / July / 1, 12h, 0min, 0s, 120ms);
  // Copied after UpdatedAt was set, so this case carries both optional times and can show their
  // order.
  view::Language deleted = updated;
  deleted.DeletedAt = utc(2024y / July / 2, 0h, 0min, 0s, 1ms);
  view::Language flags = polish();
  flags.RTL = true;
  flags.IsDefault = false;
  flags.Active = false;

  const Case cases[] = {
      {"no updated_at", kCentralEurope, polish(),
       R"({"id":2,"created_at":"2024-01-15T10:20:30+01:00","name":"Polski","iso_code":"pl",)"
       R"("lang_code":"pl-PL","date_format":"d.m.Y","date_format_short":"d.m.y","rtl":false,)"
       R"("is_default":true,"active":true,"flag":"pl"})"},
      {"updated_at in summer time", kCentralEurope, updated,
       R"({"id":2,"created_at":"2024-01-15T10:20:30+01:00",)"
       R"("updated_at":"2024-07-01T14:00:00.12+02:00","name":"Polski","iso_code":"pl",)"
       R"("lang_code":"pl-PL","date_format":"d.m.Y","date_format_short":"d.m.y","rtl":false,)"
       R"("is_default":true,"active":true,"flag":"pl"})"},
      {"deleted_at after updated_at", "UTC0", deleted,
       R"({"id":2,"created_at":"2024-01-15T09:20:30Z","updated_at":"2024-07-01T12:00:00.12Z",)"
       R"("deleted_at":"2024-07-02T00:00:00.001Z","name":"Polski","iso_code":"pl",)"
       R"("lang_code":"pl-PL","date_format":"d.m.Y","date_format_short":"d.m.y","rtl":false,)"
       R"("is_default":true,"active":true,"flag":"pl"})"},
      {"flags", "UTC0", flags,
       R"({"id":2,"created_at":"2024-01-15T09:20:30Z","name":"Polski","iso_code":"pl",)"
       R"("lang_code":"pl-PL","date_format":"d.m.Y","date_format_short":"d.m.y","rtl":true,)"
       R"("is_default":false,"active":false,"flag":"pl"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case and before the conversion: the same creation time reads
    // 10:20:30+01:00 in the one zone and 09:20:30Z in the other.
    const LocalZone zone(c.zone);
    EXPECT_EQ(ToJson(Json(c.language)), c.json);
  }
}

}  // namespace
}  // namespace kelto::test
