// The metrics registry and its exposition text (see metrics.h).
#include "server/metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tvxserver {
namespace {

// Label values may hold anything; the format escapes three characters.
std::string EscapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string EscapeHelp(std::string_view help) {
  std::string out;
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string LabelText(const MetricLabels& labels, const char* extra_name = nullptr,
                      const std::string& extra_value = {}) {
  if (labels.empty() && extra_name == nullptr) return {};
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : labels) {
    if (!first) out += ",";
    first = false;
    out += key + "=\"" + EscapeLabel(value) + "\"";
  }
  if (extra_name != nullptr) {
    if (!first) out += ",";
    out += std::string(extra_name) + "=\"" + extra_value + "\"";
  }
  return out + "}";
}

std::string Number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

}  // namespace

Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), buckets_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  std::sort(bounds_.begin(), bounds_.end());
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0);
}

void Histogram::Observe(double seconds) {
  if (!(seconds >= 0)) seconds = 0;  // also NaN
  size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), seconds) - bounds_.begin();
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
  // Nanoseconds in 64 bits last 584 years of summed latency.
  const double nanos = std::min(seconds * 1e9, 1e18);
  sum_nanos_.fetch_add(static_cast<uint64_t>(nanos), std::memory_order_relaxed);
}

std::vector<uint64_t> Histogram::Cumulative() const {
  std::vector<uint64_t> out(bounds_.size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    total += buckets_[i].load(std::memory_order_relaxed);
    out[i] = total;
  }
  return out;
}

double Histogram::Sum() const {
  return static_cast<double>(sum_nanos_.load(std::memory_order_relaxed)) / 1e9;
}

const std::vector<double>& DefaultLatencyBounds() {
  static const std::vector<double> bounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                             0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                             1,      2.5,     5,      10};
  return bounds;
}

Metrics::Series& Metrics::Find(std::string_view name, std::string_view help, Type type,
                               MetricLabels labels, const std::vector<double>* bounds) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto family = std::find_if(families_.begin(), families_.end(),
                             [&](const Family& f) { return f.name == name; });
  if (family == families_.end()) {
    families_.push_back(Family{std::string(name), std::string(help), type, {}});
    family = families_.end() - 1;
  }
  if (family->type != type) {
    static thread_local Series mismatch;
    return mismatch;
  }
  for (Series& s : family->series) {
    if (s.labels == labels) return s;
  }
  Series& s = family->series.emplace_back();
  s.labels = std::move(labels);
  switch (type) {
    case Type::kCounter:
      s.counter = std::make_unique<Counter>();
      break;
    case Type::kGauge:
      s.gauge = std::make_unique<Gauge>();
      break;
    case Type::kHistogram:
      s.histogram = std::make_unique<Histogram>(*bounds);
      break;
  }
  return s;
}

Counter& Metrics::CounterFor(std::string_view name, std::string_view help, MetricLabels labels) {
  Series& s = Find(name, help, Type::kCounter, std::move(labels), nullptr);
  return s.counter ? *s.counter : dummy_counter_;
}

Gauge& Metrics::GaugeFor(std::string_view name, std::string_view help, MetricLabels labels) {
  Series& s = Find(name, help, Type::kGauge, std::move(labels), nullptr);
  return s.gauge ? *s.gauge : dummy_gauge_;
}

Histogram& Metrics::HistogramFor(std::string_view name, std::string_view help,
                                 MetricLabels labels, const std::vector<double>& bounds) {
  Series& s = Find(name, help, Type::kHistogram, std::move(labels), &bounds);
  return s.histogram ? *s.histogram : dummy_histogram_;
}

std::string Metrics::Render() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const Family& f : families_) {
    static const char* const kTypeNames[] = {"counter", "gauge", "histogram"};
    out += "# HELP " + f.name + " " + EscapeHelp(f.help) + "\n";
    out += "# TYPE " + f.name + " " + kTypeNames[static_cast<int>(f.type)] + "\n";
    for (const Series& s : f.series) {
      switch (f.type) {
        case Type::kCounter:
          out += f.name + LabelText(s.labels) + " " + std::to_string(s.counter->Value()) + "\n";
          break;
        case Type::kGauge:
          out += f.name + LabelText(s.labels) + " " + std::to_string(s.gauge->Value()) + "\n";
          break;
        case Type::kHistogram: {
          const Histogram& h = *s.histogram;
          std::vector<uint64_t> cumulative = h.Cumulative();
          for (size_t i = 0; i < cumulative.size(); ++i) {
            const double bound = i < h.bounds().size() ? h.bounds()[i] : INFINITY;
            out += f.name + "_bucket" + LabelText(s.labels, "le", Number(bound)) + " " +
                   std::to_string(cumulative[i]) + "\n";
          }
          out += f.name + "_sum" + LabelText(s.labels) + " " + Number(h.Sum()) + "\n";
          // The count is the +Inf bucket, so that the two always agree in
          // one scrape even while observations land.
          out += f.name + "_count" + LabelText(s.labels) + " " +
                 std::to_string(cumulative.back()) + "\n";
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace tvxserver
