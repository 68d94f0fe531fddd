/*
 * Installs a log handler that appends each line to a list behind a mutex. Reading, clearing and
 * destruction first wait for queued lines, and do so before taking the mutex, because the handler
 * needs it to store them.
 */
#include "support/log_capture.h"

#include "dizodi/platform/internal/log_turns.h"

namespace dizodi::test {

LogCapture::LogCapture() {
  setLogHandler([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  detail::waitForQueuedLogLines();
  resetLogHandler();
}

std::vector<std::string> LogCapture::lines() const {
  detail::waitForQueuedLogLines();
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::contains(const std::string& text) const {
  detail::waitForQueuedLogLines();
  std::lock_guard lock(mutex_);
  for (const auto& l : lines_) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  detail::waitForQueuedLogLines();
  std::lock_guard lock(mutex_);
  lines_.clear();
}

}  // namespace dizodi::test
