// The benchmarks' common report: each figure measured in every repetition
// next to its baseline from the same repetition, printed as min / median /
// max over the repetitions together with the ratio of the two, and the
// machine's load average at the start and at the end of the run. A ratio is
// taken within one repetition, so a burst of load from elsewhere moves both
// sides of it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace qb::bench {

// The three load averages of /proc/loadavg ("1.19 2.35 3.43").
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Nearest-rank percentile, p in [0, 1]; 0 for no samples.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto last = static_cast<double>(v.size() - 1);
  return v[static_cast<std::size_t>(p * last + 0.5)];
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread(const std::vector<double>& v) {
  if (v.empty()) return {};
  return {*std::min_element(v.begin(), v.end()), percentile(v, 0.5),
          *std::max_element(v.begin(), v.end())};
}

class Report {
 public:
  explicit Report(std::string title) : title_(std::move(title)), load_start_(load_average()) {
    std::printf("%s\nload average at start: %s\n", title_.c_str(), load_start_.c_str());
    std::fflush(stdout);
  }

  // One figure: its value in each repetition, and the baseline's in the
  // same repetitions (empty when the figure has none).
  void add(std::string name, std::string unit, std::vector<double> ours,
           std::vector<double> baseline = {}) {
    rows_.push_back({std::move(name), std::move(unit), std::move(ours), std::move(baseline)});
  }

  // A line of the baseline's description, printed under the table.
  void note(std::string text) { notes_.push_back(std::move(text)); }

  void print() const {
    const std::string load_end = load_average();
    std::printf("\n%s: min / median / max over the repetitions\n", title_.c_str());
    std::printf("%-44s %-28s %-28s %s\n", "figure", "ours", "baseline", "ours / baseline");
    for (const auto& r : rows_) {
      const Spread o = spread(r.ours);
      std::string base = "-";
      std::string ratio = "-";
      if (!r.baseline.empty()) {
        const Spread b = spread(r.baseline);
        base = format(b, r.unit);
        std::vector<double> ratios;
        for (std::size_t i = 0; i < std::min(r.ours.size(), r.baseline.size()); ++i) {
          if (r.baseline[i] > 0) ratios.push_back(r.ours[i] / r.baseline[i]);
        }
        const Spread q = spread(ratios);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f / %.2f / %.2f", q.min, q.median, q.max);
        ratio = buf;
      }
      std::printf("%-44s %-28s %-28s %s\n", r.name.c_str(), format(o, r.unit).c_str(), base.c_str(),
                  ratio.c_str());
    }
    for (const auto& n : notes_) std::printf("baseline: %s\n", n.c_str());
    std::printf("load average at start: %s, at end: %s\n", load_start_.c_str(), load_end.c_str());
    std::fflush(stdout);
  }

 private:
  struct Row {
    std::string name, unit;
    std::vector<double> ours, baseline;
  };

  static std::string format(const Spread& s, const std::string& unit) {
    char buf[96];
    const int digits = s.max >= 100 ? 0 : (s.max >= 10 ? 1 : (s.max >= 1 ? 2 : 3));
    std::snprintf(buf, sizeof buf, "%.*f / %.*f / %.*f %s", digits, s.min, digits, s.median, digits,
                  s.max, unit.c_str());
    return buf;
  }

  std::string title_;
  std::string load_start_;
  std::vector<Row> rows_;
  std::vector<std::string> notes_;
};

}  // namespace qb::bench
