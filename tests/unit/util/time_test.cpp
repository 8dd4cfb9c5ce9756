/*
 * Checks that instants are written as RFC 3339 text in the zone TZ names, and that a local
 * wall-clock time is turned back into an instant that shows it. TZ is state of the whole process,
 * so the tests pick a zone with UseZone before they convert, and the fixture restores the old one.
 * The formatting tests compare literal strings built from fixed instants. The conversion sweep
 * uses localtime_r as an independent judge.
 */
#include "util/time.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Local time follows TZ; each test sets its own zone and the fixture puts the old one back.
class TimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because a later setenv may invalidate the pointer from getenv. An unset
    // TZ leaves saved_ without a value, which differs from TZ set to an empty string.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself, so the C library is told of the change
    // here.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

Clock::time_point At(year_month_day day, Clock::duration time_of_day) {
  // sys_days is midnight UTC, so the instant does not depend on TZ.
  return Clock::time_point(sys_days(day)) + time_of_day;
}

const Clock::time_point kWinter = At(2026y / 12 / 21, 10h + 4min + 5s);
const Clock::time_point kSummer = At(2026y / 7 / 1, 22h + 30min);

TEST_F(TimeTest, UtcIsWrittenWithZ) {
  UseZone("UTC");
  EXPECT_EQ(Rfc3339(kWinter), "2026-12-21T10:04:05Z");
  EXPECT_EQ(Rfc3339Nano(kWinter), "2026-12-21T10:04:05Z");
  EXPECT_EQ(Rfc3339(Clock::time_point{}), "1970-01-01T00:00:00Z");
}

TEST_F(TimeTest, LocalZoneShowsLocalTimeAndItsOffset) {
  UseZone("Europe/Warsaw");
  EXPECT_EQ(Rfc3339(kWinter), "2026-12-21T11:04:05+01:00");
  // Summer time, and the local date already on the next day.
  EXPECT_EQ(Rfc3339(kSummer), "2026-07-02T00:30:00+02:00");
  EXPECT_EQ(Rfc3339Nano(kWinter + 250ms), "2026-12-21T11:04:05.25+01:00");
}

TEST_F(TimeTest, OffsetsWithMinutesAndWestOfGreenwich) {
  // POSIX TZ strings count offsets west of Greenwich as positive, the reverse of the written form:
  // with "-5:30", 10:04:05 UTC shows as 15:34:05+05:30.
  const struct {
    const char* tz;
    const char* expected;
  } cases[] = {
      {"<+0530>-5:30", "2026-12-21T15:34:05+05:30"},
      {"<-0330>3:30", "2026-12-21T06:34:05-03:30"},
      {"<-10>10", "2026-12-21T00:04:05-10:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    UseZone(c.tz);
    EXPECT_EQ(Rfc3339(kWinter), c.expected);
  }
}

TEST_F(TimeTest, NanoDropsTrailingZerosOfTheFraction) {
  UseZone("UTC");
  // Zeros go from the right, and the point goes too when nothing is left: 120ms gives .12, 0ns no
  // fraction.
  const struct {
    Clock::duration fraction;
    const char* expected;
  } cases[] = {
      {0ns, "2026-12-21T10:04:05Z"},
      {500ms, "2026-12-21T10:04:05.5Z"},
      {120ms, "2026-12-21T10:04:05.12Z"},
      {123456789ns, "2026-12-21T10:04:05.123456789Z"},
      {1ns, "2026-12-21T10:04:05.000000001Z"},
      {10us, "2026-12-21T10:04:05.00001Z"},
      {999999999ns, "2026-12-21T10:04:05.999999999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Rfc3339Nano(kWinter + c.fraction), c.expected);
  }
}

TEST_F(TimeTest, WholeSecondsAreCutNotRounded) {
  UseZone("UTC");
  EXPECT_EQ(Rfc3339(kWinter + 999ms), "2026-12-21T10:04:05Z");
}

TEST_F(TimeTest, TimesBeforeTheEpochCountTheFractionForward) {
  UseZone("UTC");
  // Half a second before the epoch lies in second -1, so the cut goes down to 23:59:59. Cutting
  // toward zero would show 1970-01-01T00:00:00Z.
  EXPECT_EQ(Rfc3339(Clock::time_point{} - 500ms), "1969-12-31T23:59:59Z");
  EXPECT_EQ(Rfc3339Nano(Clock::time_point{} - 500ms), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(Rfc3339Nano(Clock::time_point{} - 1ns), "1969-12-31T23:59:59.999999999Z");
}

// The wall clock an instant shows in the zone TZ names.
local_seconds WallClock(sys_seconds at) {
  const std::time_t t = at.time_since_epoch().count();
  std::tm local{};
  localtime_r(&t, &local);
  return local_days(year(local.tm_year + 1900) / (local.tm_mon + 1) / local.tm_mday) +
         hours(local.tm_hour) + minutes(local.tm_min) + seconds(local.tm_sec);
}

// The offsets from UTC a zone keeps in winter and in summer.
std::vector<seconds> OffsetsOfTheYear() {
  std::vector<seconds> offsets;
  // One day on each side of the clock changes is enough; a zone without changes yields the same
  // offset twice.
  for (const sys_days day : {sys_days(2026y / 1 / 1), sys_days(2026y / 7 / 1)}) {
    const std::time_t t = sys_seconds(day).time_since_epoch().count();
    std::tm local{};
    localtime_r(&t, &local);
    offsets.push_back(seconds(local.tm_gmtoff));
  }
  return offsets;
}

// Every wall-clock time of a year, in zones with and without clock changes (one of half an
// hour among them), names an instant that shows it; one the clocks skip names an instant
// within the hour of the change.
TEST_F(TimeTest, LocalWallClockNamesTheInstantThatShowsIt) {
  const char* zones[] = {"UTC",
                         "<-0330>3:30",
                         "Europe/Warsaw",
                         "CET-1CEST,M3.5.0,M10.5.0/3",
                         "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0",
                         "America/New_York"};
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    UseZone(zone);
    const std::vector<seconds> offsets = OffsetsOfTheYear();
    const local_seconds first = local_days(2026y / 1 / 1);
    for (local_seconds at = first; at < first + days(366); at += 7min + 13s) {
      // An instant showing this time must be the time minus one of the offsets. Warsaw skips 02:30
      // on 29 March 2026: the candidates 01:30 and 00:30 UTC show 03:30 and 01:30, so none
      // matches.
      const bool shown_by_some_instant = std::any_of(
          offsets.begin(), offsets.end(),
          [&](seconds o) { return WallClock(sys_seconds(at.time_since_epoch() - o)) == at; });
      const local_seconds shown = WallClock(LocalToSys(at));
      if (shown_by_some_instant) {
        // In the hour that autumn repeats, two instants show the same time and either one passes.
        ASSERT_EQ(shown.time_since_epoch().count(), at.time_since_epoch().count());
      } else {
        ASSERT_LE(abs(shown - at), hours(1)) << "at " << at.time_since_epoch().count();
      }
    }
  }
}

TEST_F(TimeTest, LocalWallClockFollowsAChangeOfZone) {
  const local_seconds noon = local_days(2026y / 7 / 1) + 12h;
  UseZone("UTC");
  EXPECT_EQ(LocalToSys(noon), sys_days(2026y / 7 / 1) + 12h);
  UseZone("Europe/Warsaw");
  EXPECT_EQ(LocalToSys(noon), sys_days(2026y / 7 / 1) + 10h);
  UseZone("<-0330>3:30");
  EXPECT_EQ(LocalToSys(noon + 30min), sys_days(2026y / 7 / 1) + 16h);
}

}  // namespace
}  // namespace kelto
