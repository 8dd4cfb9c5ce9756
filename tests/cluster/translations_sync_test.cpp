// A translations reload on one instance reaches the other, which reads the generation row the
// reload counted itself in (TRANSLATIONS_SYNC_SECONDS=1).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "cluster/cluster.h"
#include "support/http_client.h"

namespace kelto::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kOriginal = "The request was completed successfully.";
constexpr std::string_view kChanged = "Done, as every instance now says.";
constexpr std::string_view kTexts = "/api/v1/translations?lang_id=1&scope=Backend&components=be";

class TranslationsSyncTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The other tests read the shipped texts.
    SetText(kOriginal);
    ASSERT_EQ(Get(cluster_.InstancePort(0), "/api/v1/translations/reload").status, 200);
    EXPECT_TRUE(Shows(1, kOriginal, seconds(5)));
  }

  void SetText(std::string_view text) {
    auto done = cluster_.Node(0).Exec(
        "UPDATE kelto_translations SET data = ? WHERE lang_id = 1 AND `key` = 'message_ok'",
        {std::string(text)});
    ASSERT_TRUE(done) << done.error().Text();
  }

  // The text instance i gives for message_ok.
  std::string Text(int i) const {
    const HttpAnswer answer = Get(cluster_.InstancePort(i), kTexts);
    const auto body = nlohmann::json::parse(answer.body, nullptr, false);
    if (answer.status != 200 || body.is_discarded()) return "answer " + answer.body;
    return body["items"]["1"]["Backend"]["be"].value("message_ok", "");
  }

  // Whether instance i gives `text` within `patience`.
  bool Shows(int i, std::string_view text, milliseconds patience) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (Text(i) != text) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
  }

  Cluster& cluster_ = TheCluster();
};

TEST_F(TranslationsSyncTest, AReloadOnOneInstanceShowsOnTheOtherWithinAFewSyncIntervals) {
  ASSERT_EQ(Text(1), kOriginal);
  ASSERT_NO_FATAL_FAILURE(SetText(kChanged));
  // Without a reload the texts stay as loaded: the sync follows reloads, not the table.
  std::this_thread::sleep_for(milliseconds(2500));
  EXPECT_EQ(Text(0), kOriginal);
  EXPECT_EQ(Text(1), kOriginal);

  const HttpAnswer reload = Get(cluster_.InstancePort(0), "/api/v1/translations/reload");
  ASSERT_EQ(reload.status, 200) << reload.body;
  EXPECT_EQ(Text(0), kChanged);
  EXPECT_TRUE(Shows(1, kChanged, seconds(5))) << Text(1);
}

}  // namespace
}  // namespace kelto::test
