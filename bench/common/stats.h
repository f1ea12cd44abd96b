// Order statistics for the benchmarks' reports.
#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kesh::bench {

// Prints "name  median  p95  max" of `values` (any unit, named by `unit`).
inline void printQuantiles(const char* name, std::vector<double> values, const char* unit) {
  if (values.empty()) {
    std::printf("%-28s no samples\n", name);
    return;
  }
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) { return values[static_cast<size_t>(q * (values.size() - 1))]; };
  std::printf("%-28s n %4zu  median %9.1f %s   p95 %9.1f %s   max %9.1f %s\n", name, values.size(),
              at(0.5), unit, at(0.95), unit, values.back(), unit);
}

}  // namespace kesh::bench
