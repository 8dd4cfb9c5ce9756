#include "http/request_log.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace kelto::http {
namespace {

using namespace std::chrono_literals;

TEST(RequestLogLatency, ShowsThreeDecimalsOfTheLargestUnitBelowIt) {
  const struct {
    std::chrono::nanoseconds latency;
    const char* shown;
  } cases[] = {
      {0ns, "0ns"},
      {999ns, "999ns"},
      {1us, "1.000µs"},
      {12345ns, "12.345µs"},
      {999999ns, "999.999µs"},
      {1ms, "1.000ms"},
      {1234567ns, "1.235ms"},  // rounded up
      {1234499ns, "1.234ms"},  // rounded down
      {1234500ns, "1.234ms"},  // a tie goes to the even digit
      {1235500ns, "1.236ms"},
      {999999600ns, "1000.000ms"},  // carried into the next thousand
      {1s, "1.000s"},
      {2s + 500us, "2.000s"},  // a tie again
      {2s + 1500us, "2.002s"},
      {3723s + 456789012ns, "3723.457s"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendLatency(out, c.latency);
    EXPECT_EQ(out, std::string("x") + c.shown) << c.latency.count() << "ns";
  }
}

}  // namespace
}  // namespace kelto::http
