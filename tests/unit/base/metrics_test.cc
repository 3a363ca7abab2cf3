// The metrics registry and its text exposition: label and help escaping,
// value formatting, histogram buckets (cumulative, inclusive bounds, +Inf,
// _sum, _count), and recording from many threads.
#include "base/metrics.h"

#include "base/process_metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace vl::metrics {
namespace {

TEST(MetricsText, EscapesLabelValuesAndHelp) {
  struct Case {
    const char* in;
    const char* label;
    const char* help;
  };
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {R"(back\slash)", R"(back\\slash)", R"(back\\slash)"},
      {R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
}

TEST(MetricsText, FormatsValues) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {3, "3"},
      {-2, "-2"},
      {1765900000, "1765900000"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatValue(c.v), c.want) << c.v;
}

TEST(MetricsRegistry, RendersCountersAndGaugesWithLabels) {
  Registry r;
  auto& runs = r.AddCounter("app_runs_total", "Runs by status.\nSecond line", {"status"});
  auto& open = r.AddGauge("app_open", "Open things.");
  auto& unused = r.AddCounter("app_unused_total", "Never recorded.", {"kind"});
  (void)unused;
  runs.With({"Complete"}).Inc();
  runs.With({"Complete"}).Inc(2);
  runs.With({"bad \"x\"\\\n"}).Inc();
  open.Get().Set(4);
  open.Get().Add(-1);

  EXPECT_EQ(r.WriteExposition(),
            "# HELP app_runs_total Runs by status.\\nSecond line\n"
            "# TYPE app_runs_total counter\n"
            "app_runs_total{status=\"Complete\"} 3\n"
            "app_runs_total{status=\"bad \\\"x\\\"\\\\\\n\"} 1\n"
            "# HELP app_open Open things.\n"
            "# TYPE app_open gauge\n"
            "app_open 3\n"
            "# HELP app_unused_total Never recorded.\n"
            "# TYPE app_unused_total counter\n");
}

TEST(MetricsRegistry, LabelValuesFollowTheDeclaredNames) {
  Registry r;
  auto& f = r.AddCounter("app_objects_total", "Objects.", {"kind", "outcome"});
  f.With({"user", "created"}).Inc();
  f.With({"user"}).Inc();                         // a missing value is empty
  f.With({"group", "deleted", "extra"}).Inc(5);  // an extra one is dropped
  EXPECT_EQ(&f.With({"user", "created"}), &f.With({"user", "created"}));
  // Found again however the values are spelled: missing ones are empty,
  // extra ones dropped; a value that is a prefix of another is its own child.
  EXPECT_EQ(&f.With({"user"}), &f.With({"user", ""}));
  EXPECT_EQ(&f.With({"group", "deleted"}), &f.With({"group", "deleted", "extra"}));
  EXPECT_NE(&f.With({"user", "create"}), &f.With({"user", "created"}));
  EXPECT_NE(&f.With({"use", "created"}), &f.With({"user", "created"}));
  const std::string text = r.WriteExposition();
  EXPECT_NE(text.find("app_objects_total{kind=\"user\",outcome=\"created\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("app_objects_total{kind=\"user\",outcome=\"\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("app_objects_total{kind=\"group\",outcome=\"deleted\"} 5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("app_objects_total{kind=\"user\",outcome=\"create\"} 0\n"), std::string::npos) << text;
}

TEST(MetricsRegistry, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  Registry r;
  // Bounds given out of order and twice: sorted and made unique.
  auto& h = r.AddHistogram("app_latency_seconds", "Latency.", {1, 0.25, 0.5, 0.25}, {"method"});
  for (double v : {0.125, 0.25, 0.375, 0.5, 0.75, 2.0, 100.0}) h.With({"GET"}).Observe(v);

  EXPECT_EQ(r.WriteExposition(),
            "# HELP app_latency_seconds Latency.\n"
            "# TYPE app_latency_seconds histogram\n"
            "app_latency_seconds_bucket{method=\"GET\",le=\"0.25\"} 2\n"  // le is inclusive: 0.25 counts
            "app_latency_seconds_bucket{method=\"GET\",le=\"0.5\"} 4\n"
            "app_latency_seconds_bucket{method=\"GET\",le=\"1\"} 5\n"
            "app_latency_seconds_bucket{method=\"GET\",le=\"+Inf\"} 7\n"
            "app_latency_seconds_sum{method=\"GET\"} 104\n"
            "app_latency_seconds_count{method=\"GET\"} 7\n");
}

TEST(MetricsRegistry, HistogramWithoutLabelsAndWithoutObservations) {
  Registry r;
  r.AddHistogram("app_read_seconds", "Reads.", {0.5}).Get();
  EXPECT_EQ(r.WriteExposition(),
            "# HELP app_read_seconds Reads.\n"
            "# TYPE app_read_seconds histogram\n"
            "app_read_seconds_bucket{le=\"0.5\"} 0\n"
            "app_read_seconds_bucket{le=\"+Inf\"} 0\n"
            "app_read_seconds_sum 0\n"
            "app_read_seconds_count 0\n");
}

// Many threads record while another scrapes: no update is lost, and every
// scrape is well formed (the analysis of the sanitizer builds checks the rest).
TEST(MetricsRegistry, ConcurrentRecordingLosesNothing) {
  Registry r;
  auto& c = r.AddCounter("app_hits_total", "Hits.", {"worker"});
  auto& h = r.AddHistogram("app_hit_seconds", "Hit time.", {0.5});
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done) {
      const std::string text = r.WriteExposition();
      ASSERT_NE(text.find("# TYPE app_hit_seconds histogram"), std::string::npos);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const std::string name = "w" + std::to_string(t % 2);
      for (int i = 0; i < kPerThread; ++i) {
        c.With({name}).Inc();
        h.Get().Observe(i % 2 == 0 ? 0.25 : 1);
      }
    });
  }
  for (auto& w : workers) w.join();
  done = true;
  scraper.join();
  EXPECT_EQ(c.With({"w0"}).Value() + c.With({"w1"}).Value(), kThreads * kPerThread);
  const Histogram::Snapshot s = h.Get().Read();
  EXPECT_EQ(s.count, static_cast<uint64_t>(kThreads * kPerThread));
  EXPECT_EQ(s.cumulative.front(), static_cast<uint64_t>(kThreads * kPerThread / 2));
  EXPECT_DOUBLE_EQ(s.sum, kThreads * (kPerThread / 2) * 1.25);
}

// The last success moves only with a run that ended Complete, and is absent
// until one has (so an alert on its age cannot mistake "never" for "1970").
TEST(ProcessMetrics, LastSuccessFollowsOnlyCompleteRuns) {
  const std::string kSeries = "\nvornlink_sync_last_success_timestamp_seconds ";
  const auto sample = [&]() -> double {
    const std::string text = "\n" + Default().WriteExposition();
    const size_t at = text.find(kSeries);
    return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + kSeries.size(), nullptr);
  };
  RegisterProcessMetrics();
  // Absent in a fresh process (ctest runs each test in its own); a run that
  // ended earlier in this process may have set it.
  const double initial = sample();
  for (const char* failed : {"Failed", "Failures"}) CountRunEnd(failed, 1000, 1);
  EXPECT_EQ(sample(), initial);
  CountRunEnd("Complete", 1000, 1);
  const double first = sample();
  EXPECT_GT(first, 1.7e9);
  EXPECT_GE(first, initial);
  CountRunEnd("Failed", 2000, 1);
  EXPECT_EQ(sample(), first);
}

}  // namespace
}  // namespace vl::metrics
