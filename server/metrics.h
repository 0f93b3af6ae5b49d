// The server's counters, gauges and latency histograms, and their text in
// the Prometheus exposition format for GET /metrics. A metric is found by
// its name and labels once (under the registry's lock) and then updated
// without a lock, so handlers keep a reference to what they count.
#ifndef TVX_SERVER_METRICS_H
#define TVX_SERVER_METRICS_H

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tvxserver {

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Observations in seconds, counted into fixed upper bounds (plus +Inf).
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double seconds);

  const std::vector<double>& bounds() const { return bounds_; }
  // Cumulative counts, one per bound and a last one for +Inf.
  std::vector<uint64_t> Cumulative() const;
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  double Sum() const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> sum_nanos_{0};
};

// Latency bounds from 100 microseconds to 10 seconds.
const std::vector<double>& DefaultLatencyBounds();

class Metrics {
 public:
  // The metric of this name and labels, made on first use. A name keeps
  // the type and help text it was first registered with; asking for it as
  // another type is a programming error and gives a private dummy.
  Counter& CounterFor(std::string_view name, std::string_view help, MetricLabels labels = {});
  Gauge& GaugeFor(std::string_view name, std::string_view help, MetricLabels labels = {});
  Histogram& HistogramFor(std::string_view name, std::string_view help, MetricLabels labels = {},
                          const std::vector<double>& bounds = DefaultLatencyBounds());

  // Every metric, families in the order of their first registration.
  std::string Render() const;

 private:
  enum class Type { kCounter, kGauge, kHistogram };
  struct Series {
    MetricLabels labels;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
  };
  struct Family {
    std::string name;
    std::string help;
    Type type;
    std::deque<Series> series;
  };
  Series& Find(std::string_view name, std::string_view help, Type type, MetricLabels labels,
               const std::vector<double>* bounds);

  mutable std::mutex mutex_;  // guards the families' lists, not the values
  std::deque<Family> families_;
  Counter dummy_counter_;
  Gauge dummy_gauge_;
  Histogram dummy_histogram_{{1.0}};
};

}  // namespace tvxserver

#endif  // TVX_SERVER_METRICS_H
