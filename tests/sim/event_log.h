#pragma once
// What happened in a run, one line per event, stamped with the step and the
// world's clock. Two runs of one seed write the same lines.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace dizodi::sim {

class EventLog {
 public:
  void add(const std::string& what) {
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "#%d t=%lldms ", step, static_cast<long long>(nowMs));
    lines_.push_back(stamp + what);
  }
  const std::vector<std::string>& lines() const { return lines_; }
  // The last `n` lines, joined with newlines.
  std::string tail(std::size_t n) const {
    std::string out;
    for (std::size_t i = lines_.size() > n ? lines_.size() - n : 0; i < lines_.size(); ++i) out += lines_[i] + "\n";
    return out;
  }

  int step = 0;
  std::int64_t nowMs = 0;

 private:
  std::vector<std::string> lines_;
};

}  // namespace dizodi::sim
