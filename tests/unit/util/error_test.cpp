#include "util/error.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(Error, WrapPutsContextBeforeTheCauseText) {
  const Error cause("connection refused");
  EXPECT_EQ(Error::Wrap("database error", cause).Text(), "database error: connection refused");
  EXPECT_EQ(Error::Wrap("a", Error::Wrap("b", cause)).Text(), "a: b: connection refused");
}

TEST(Error, IsFindsTheTargetAtAnyDepthOfTheChain) {
  const Error sentinel("record not found");
  const Error once = Error::Wrap("lookup", sentinel);
  // The chain is now twice, once, sentinel, so the checks below cover zero, one and two steps.
  const Error twice = Error::Wrap("database error", once);

  EXPECT_TRUE(Is(sentinel, sentinel));
  EXPECT_TRUE(Is(once, sentinel));
  EXPECT_TRUE(Is(twice, sentinel));
  EXPECT_TRUE(Is(twice, once));
  // The chain only goes from wrapper to cause.
  EXPECT_FALSE(Is(sentinel, once));
  EXPECT_FALSE(Is(once, twice));
}

// A retry time annotates an error: what it says and answers with stays, and wrapping keeps it.
TEST(Error, RetryAfterKeepsTextStatusAndIdentityAndSurvivesWrapping) {
  using std::chrono::seconds;
  const Error sentinel("too many requests");
  const Error busy = Error::WithStatus(503, "Service Unavailable");
  EXPECT_EQ(sentinel.RetryAfter(), std::nullopt);

  const Error later = Error::RetryAfter(sentinel, seconds(7));
  EXPECT_EQ(later.Text(), "too many requests");
  EXPECT_TRUE(Is(later, sentinel));
  EXPECT_EQ(later.RetryAfter(), seconds(7));
  EXPECT_EQ(Error::Wrap("refused", later).RetryAfter(), seconds(7));
  EXPECT_EQ(Error::RetryAfter(busy, seconds(1)).Status(), 503);
  // The nearest time counts.
  EXPECT_EQ(Error::RetryAfter(later, seconds(2)).RetryAfter(), seconds(2));
}

TEST(Error, CopiesKeepTheIdentityOfTheOriginal) {
  const Error sentinel("record not found");
  const Error copy = sentinel;  // NOLINT(performance-unnecessary-copy-initialization)
  Error assigned("other");
  assigned = sentinel;
  // A failed Result keeps the identity too, which is what lets a caller test it against a
  // sentinel.
  const Result<> failed = Fail(sentinel);

  EXPECT_TRUE(Is(copy, sentinel));
  EXPECT_TRUE(Is(sentinel, copy));
  EXPECT_TRUE(Is(assigned, sentinel));
  EXPECT_TRUE(Is(failed.error(), sentinel));
  EXPECT_TRUE(Is(Error::Wrap("context", copy), sentinel));
}

TEST(Error, DistinctErrorsWithTheSameTextAreDifferent) {
  const Error first("record not found");
  const Error second("record not found");
  EXPECT_FALSE(Is(first, second));
  EXPECT_FALSE(Is(Error::Wrap("database error", first), second));
  // Even the same status and text do not make two errors one.
  EXPECT_FALSE(Is(Error::WithStatus(404, "Not Found"), Error::WithStatus(404, "Not Found")));
}

TEST(Error, StatusBelongsOnlyToTheFrameworkErrorItself) {
  const Error framework = Error::WithStatus(413, "Request Entity Too Large");
  const Error wrapper = Error::Wrap("reading body", framework);

  EXPECT_EQ(framework.Status(), 413);
  EXPECT_EQ(framework.Text(), "Request Entity Too Large");
  // Zero stands for no status; the wrapped one is reachable only through the cause.
  EXPECT_EQ(wrapper.Status(), 0);
  EXPECT_TRUE(Is(wrapper, framework));
  EXPECT_EQ(Error("plain").Status(), 0);
  EXPECT_EQ(Error::Wrap("context", Error("plain")).Status(), 0);
}

}  // namespace
}  // namespace kelto
