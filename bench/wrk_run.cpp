// Running wrk and reading its report (see wrk_run.h).
#include "wrk_run.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/run_program.h"

namespace tvxbench {
namespace {

// A latency as wrk prints it ("850.00us", "12.34ms", "1.20s") in
// milliseconds; negative when it is none of those.
double LatencyMs(const std::string& text) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return -1;
  const std::string unit(end);
  if (unit == "us") return value / 1000;
  if (unit == "ms") return value;
  if (unit == "s") return value * 1000;
  if (unit == "m") return value * 60000;
  return -1;
}

// The rest of the line after `label`, or empty when the report has none.
std::string After(const std::string& report, const std::string& label) {
  const size_t at = report.find(label);
  if (at == std::string::npos) return {};
  const size_t from = at + label.size();
  return report.substr(from, report.find('\n', from) - from);
}

}  // namespace

WrkFigures ParseWrkReport(const std::string& report) {
  WrkFigures f;
  f.report = report;
  const std::string rate = After(report, "Requests/sec:");
  const std::string p99 = After(report, "     99%");
  const size_t count_at = report.find(" requests in ");
  if (rate.empty() || p99.empty() || count_at == std::string::npos) {
    f.error = "wrk's report has no rate, 99th percentile or request count:\n" + report;
    return f;
  }
  size_t digits = count_at;
  while (digits > 0 && report[digits - 1] >= '0' && report[digits - 1] <= '9') --digits;
  f.requests = std::strtoull(report.c_str() + digits, nullptr, 10);
  f.requests_per_s = std::strtod(rate.c_str(), nullptr);
  char p99_text[32] = {};
  if (std::sscanf(p99.c_str(), " %31s", p99_text) != 1 || (f.p99_ms = LatencyMs(p99_text)) < 0) {
    f.error = "wrk's 99th percentile is unreadable: " + p99;
    return f;
  }
  // The median is read when the report has it (--latency prints it beside
  // the 99th percentile).
  char p50_text[32] = {};
  if (const std::string p50 = After(report, "     50%");
      !p50.empty() && std::sscanf(p50.c_str(), " %31s", p50_text) == 1) {
    f.p50_ms = LatencyMs(p50_text);
  }
  if (const std::string errors = After(report, "Socket errors:"); !errors.empty()) {
    unsigned long long connect = 0, read = 0, write = 0, timeout = 0;
    if (std::sscanf(errors.c_str(), " connect %llu, read %llu, write %llu, timeout %llu", &connect,
                    &read, &write, &timeout) != 4) {
      f.error = "wrk's socket errors are unreadable: " + errors;
      return f;
    }
    f.failures += connect + read + write + timeout;
  }
  if (const std::string bad = After(report, "Non-2xx or 3xx responses:"); !bad.empty()) {
    f.failures += std::strtoull(bad.c_str(), nullptr, 10);
  }
  f.ok = true;
  return f;
}

WrkFigures RunWrk(const WrkOptions& o) {
  std::vector<std::string> argv = {"wrk",  "-t", std::to_string(o.threads),
                                   "-c",   std::to_string(o.connections),
                                   "-d",   std::to_string(o.seconds) + "s",
                                   "--latency"};
  for (const std::string& h : o.headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  argv.push_back(o.url);
  const tvxtest::ProgramResult run = tvxtest::RunProgram(argv);
  if (run.status != 0) {
    WrkFigures f;
    f.error = "wrk ended with status " + std::to_string(run.status) + ":\n" + run.out;
    return f;
  }
  return ParseWrkReport(run.out);
}

}  // namespace tvxbench
