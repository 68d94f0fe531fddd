#include "support/tied_child.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace dizodi::test {

std::string onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t begin = 0;
  while (begin <= dirs.size()) {
    const auto end = std::min(dirs.find(':', begin), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(begin, end - begin)) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    begin = end + 1;
  }
  return {};
}

pid_t spawnTiedChild(const std::vector<std::string>& argv, int outputFd, bool errorsToo) {
  if (argv.empty()) return -1;
  // Everything the child needs is made before the fork: after it, a threaded
  // process may only call what is safe there.
  const auto program = onPath(argv[0]);
  if (program.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // The child starts with no signal blocked, whatever the thread that
    // forked it blocks (a program that waits for its signals with sigwait
    // blocks them everywhere): it must hear the SIGTERM that stops it.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (outputFd != 1) dup2(outputFd, 1);
    if (errorsToo) dup2(1, 2);
    execv(program.c_str(), args.data());
    _exit(127);
  }
  return pid;
}

}  // namespace dizodi::test
