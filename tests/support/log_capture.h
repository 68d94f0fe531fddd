#pragma once
// Captures the library's log lines for the life of the object. What it
// says includes every line logged before: lines queued behind another
// thread's turn at the handler are waited for.
#include <mutex>
#include <string>
#include <vector>

#include "dizodi/platform/log.h"

namespace dizodi::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  // True when some captured line contains `text`.
  bool contains(const std::string& text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace dizodi::test
