#include "support/thread_meeting.h"

#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace dizodi::test {

pid_t kernelThreadId() { return ::gettid(); }

bool sleeping(pid_t tid) {
  // "<tid> (<name>) <state> ...": the name may hold anything, the state
  // follows the last parenthesis.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

}  // namespace dizodi::test
