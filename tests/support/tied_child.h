#pragma once
// Child processes a test starts (brokers, buses) that go with the process
// however it ends: a crash, a kill, a sanitizer stopping it, a benchmark that
// never runs its destructors. Linux only (PR_SET_PDEATHSIG).
#include <string>
#include <sys/types.h>
#include <vector>

namespace dizodi::test {

// The full path of `program` on PATH; empty when it is not there.
std::string onPath(const std::string& program);

// Starts `argv` (argv[0] looked up on PATH) with its standard output going to
// `outputFd` and its standard error there too, or left as this process's with
// `errorsToo` false; killed when the thread that started it ends. The pid, or
// -1 when it could not be started.
pid_t spawnTiedChild(const std::vector<std::string>& argv, int outputFd, bool errorsToo = true);

}  // namespace dizodi::test
