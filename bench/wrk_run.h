// One run of wrk, the reference load generator, against a URL, and the
// figures read back from its report: requests per second, the median and
// the 99th percentile of latency, and every request that failed (socket errors of
// each kind and non-2xx/3xx replies).
#ifndef TVX_BENCH_WRK_RUN_H
#define TVX_BENCH_WRK_RUN_H

#include <cstdint>
#include <string>
#include <vector>

namespace tvxbench {

struct WrkOptions {
  std::string url;
  int threads = 2;
  int connections = 500;
  int seconds = 10;
  std::vector<std::string> headers;  // "Name: value", each sent with every request
};

struct WrkFigures {
  bool ok = false;          // wrk ran and its report was read
  std::string error;        // why not, when !ok
  uint64_t requests = 0;
  double requests_per_s = 0;
  double p99_ms = 0;
  double p50_ms = -1;       // the median; -1 when the report did not give it
  uint64_t failures = 0;    // socket errors plus non-2xx/3xx replies
  std::string report;       // wrk's whole output
};

WrkFigures RunWrk(const WrkOptions& options);

// Reads the report wrk prints with --latency.
WrkFigures ParseWrkReport(const std::string& report);

}  // namespace tvxbench

#endif  // TVX_BENCH_WRK_RUN_H
