#include "support/self_child.h"

#include <spawn.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace dizodi::test {

int runSelfInChild(const std::string& gtestFilter, const std::string& mark) {
  std::string filter = "--gtest_filter=" + gtestFilter;
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  // This process's environment and the child's mark (other threads may read
  // the environment, so it is not changed).
  std::string variable = mark;
  std::vector<char*> env{variable.data()};
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

}  // namespace dizodi::test
