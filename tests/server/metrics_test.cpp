// The metrics registry and its exposition text: what a scraper parses.
#include "server/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tvxserver {
namespace {

// Exercises a metrics registry through its text output and its stored values. Each test builds its
// own Metrics, so no series carries over. CounterFor, GaugeFor and HistogramFor find or create a
// series and return a reference to update; Render then writes the families out as text.
TEST(Metrics, CountersAndGaugesRenderWithTheirHelpTypeAndEscapedLabels) {
  Metrics m;
  m.CounterFor("tvx_requests_total", "Requests by kind.", {{"kind", "work"}}).Add(3);
  // The help text from the first call stays. The quote, backslash and newline in the label value
  // must come out escaped, or they would break the line format.
  m.CounterFor("tvx_requests_total", "ignored", {{"kind", "a\"b\\c\nd"}}).Add();
  m.GaugeFor("tvx_connections", "Open connections.").Set(-2);
  EXPECT_EQ(m.Render(),
            "# HELP tvx_requests_total Requests by kind.\n"
            "# TYPE tvx_requests_total counter\n"
            "tvx_requests_total{kind=\"work\"} 3\n"
            "tvx_requests_total{kind=\"a\\\"b\\\\c\\nd\"} 1\n"
            "# HELP tvx_connections Open connections.\n"
            "# TYPE tvx_connections gauge\n"
            "tvx_connections -2\n");
}

TEST(Metrics, SameNameAndLabelsIsTheSameSeries) {
  Metrics m;
  Counter& a = m.CounterFor("c", "h", {{"x", "1"}});
  Counter& b = m.CounterFor("c", "h", {{"x", "1"}});
  EXPECT_EQ(&a, &b);
  EXPECT_NE(&a, &m.CounterFor("c", "h", {{"x", "2"}}));
  // Another type under a taken name does not disturb the family.
  m.GaugeFor("c", "h", {{"x", "1"}}).Set(7);
  // The total must be 2, not 9 or 7: the gauge's Set(7) never reached this counter.
  a.Add(2);
  EXPECT_NE(m.Render().find("c{x=\"1\"} 2\n"), std::string::npos);
  EXPECT_EQ(m.Render().find("gauge"), std::string::npos);
}

TEST(Metrics, HistogramBucketsAreCumulativeWithInfinityEqualToCount) {
  Metrics m;
  Histogram& h = m.HistogramFor("lat_seconds", "Latency.", {{"k", "v"}}, {0.1, 0.5, 1});
  // Bounds are inclusive: 0.05, 0.1 and -1.0 give 3 at 0.1, and 3.0 lands only in +Inf. The
  // negative value is counted but adds nothing to the sum, 4.05 rather than 3.05.
  for (double v : {0.05, 0.1, 0.2, 0.7, 3.0, -1.0}) h.Observe(v);
  EXPECT_EQ(m.Render(),
            "# HELP lat_seconds Latency.\n"
            "# TYPE lat_seconds histogram\n"
            "lat_seconds_bucket{k=\"v\",le=\"0.10000000000000001\"} 3\n"
            "lat_seconds_bucket{k=\"v\",le=\"0.5\"} 4\n"
            "lat_seconds_bucket{k=\"v\",le=\"1\"} 5\n"
            "lat_seconds_bucket{k=\"v\",le=\"+Inf\"} 6\n"
            "lat_seconds_sum{k=\"v\"} 4.0499999999999998\n"
            "lat_seconds_count{k=\"v\"} 6\n");
}

TEST(Metrics, UpdatesFromManyThreadsAreAllCounted) {
  Metrics m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&m] {
      for (int i = 0; i < 10000; ++i) {
        // Looking the series up on each pass makes creation and lookup race too, not just the
        // additions.
        m.CounterFor("n", "h").Add();
        m.HistogramFor("h", "h").Observe(0.001);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.CounterFor("n", "h").Value(), 80000u);
  EXPECT_EQ(m.HistogramFor("h", "h").Count(), 80000u);
}

}  // namespace
}  // namespace tvxserver
