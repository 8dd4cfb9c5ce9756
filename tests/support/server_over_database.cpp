#include "support/server_over_database.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "service/auth/jwt.h"

namespace kelto::test {

nlohmann::ordered_json JsonBody(const HttpAnswer& answer) {
  nlohmann::ordered_json body = nlohmann::ordered_json::parse(answer.body, nullptr, false);
  if (body.is_discarded()) ADD_FAILURE() << "not JSON: " << answer.body;
  return body;
}

void ServerOverDatabaseTest::SetUp() {
  workdir_ = MakeTempDir("kelto-e2e-");
  port_ = FreePort();
  auto scratch = ScratchDatabase::CreateInstalled();
  ASSERT_TRUE(scratch) << scratch.error().Text();
  scratch_ = std::move(*scratch);
  auto db = db::Database::Open(scratch_->Settings());
  ASSERT_TRUE(db) << db.error().Text();
  db_ = std::move(*db);
}

void ServerOverDatabaseTest::TearDown() {
  StopServer();
  std::error_code ignored;
  std::filesystem::remove_all(workdir_, ignored);
}

void ServerOverDatabaseTest::StartServer(std::vector<std::pair<std::string, std::string>> env) {
  auto all = scratch_->Environment();
  all.emplace_back("SERVER_PORT", std::to_string(port_));
  for (auto& [name, value] : env) {
    // Removing the earlier entry first lets a DB_NAME in env replace the scratch database's value
    // instead of standing beside it.
    std::erase_if(all, [&](const auto& entry) { return entry.first == name; });
    all.emplace_back(std::move(name), std::move(value));
  }
  server_ = std::make_unique<ServerProcess>(
      ServerProcess::Options{.workdir = workdir_, .env = all, .args = {}});
  ASSERT_TRUE(server_->WaitListening(port_)) << server_->Stderr();
}

void ServerOverDatabaseTest::StopServer() {
  // Lets a test stop the server itself, with TearDown calling this again harmlessly.
  if (!server_) return;
  // A clean exit also proves the sanitizers found nothing in the server.
  server_->Signal(SIGTERM);
  // A server still running after 15 seconds fails this check as well, and reset() then kills it
  // through its destructor.
  EXPECT_EQ(server_->WaitExit(std::chrono::seconds(15)), 0) << server_->Stderr();
  server_.reset();
}

void ServerOverDatabaseTest::Sql(std::string_view sql, std::initializer_list<db::Param> params) {
  const auto done = db_->Exec(sql, params);
  ASSERT_TRUE(done) << sql << ": " << done.error().Text();
}

std::string ServerOverDatabaseTest::AddCustomer(std::string_view email, std::string_view role,
                                                std::string_view secret) {
  Sql("INSERT INTO kelto_customers (email, password, first_name, last_name, role, provider, "
      "provider_id, avatar_url, is_active, email_verified, email_verification_token, "
      "password_reset_token, lang, created_at, updated_at) VALUES (?, '', 'Ada', 'L', ?, "
      "'local', '', '', 1, 1, '', '', 'en', NOW(3), NOW(3))",
      {std::string(email), std::string(role)});
  const auto id =
      db_->QueryRow("SELECT id FROM kelto_customers WHERE email = ?", {std::string(email)});
  EXPECT_TRUE(id) << id.error().Text();
  auth::JWTClaims claims;
  claims.UserID = id ? id->Uint(0) : 0;
  claims.ExpiresAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                     std::chrono::hours(1);
  return *auth::SignAccessToken(claims, secret);
}

}  // namespace kelto::test
