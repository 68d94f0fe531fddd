#pragma once
// Running the test program again in a child process, for what must happen in
// a process of its own (its exit, say).
#include <string>

namespace dizodi::test {

// Runs this program's tests named by `gtestFilter` in a child whose
// environment is this process's plus `mark` ("NAME=VALUE"), and waits for
// it: its wait status, or -1 when it could not be started.
int runSelfInChild(const std::string& gtestFilter, const std::string& mark);

}  // namespace dizodi::test
