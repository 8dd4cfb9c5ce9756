#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/test_database.h"

namespace kelto::test {

// The JSON body of an answer; a test failure when it is none.
nlohmann::ordered_json JsonBody(const HttpAnswer& answer);

// The real binary over a scratch database with the fresh installation, started when the test
// has set the scene, and stopped cleanly (exit status 0) at the end.
class ServerOverDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts it with the database's settings, SERVER_PORT and `env`, which wins over both.
  void StartServer(std::vector<std::pair<std::string, std::string>> env);
  void StopServer();

  // A statement that must succeed.
  void Sql(std::string_view sql, std::initializer_list<db::Param> params = {});

  // An active customer with a verified address and `role`; an access token for it, signed with
  // `secret` and valid for an hour.
  std::string AddCustomer(std::string_view email, std::string_view role, std::string_view secret);

  std::filesystem::path workdir_;
  int port_ = 0;
  std::unique_ptr<ScratchDatabase> scratch_;
  std::unique_ptr<db::Database> db_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace kelto::test
