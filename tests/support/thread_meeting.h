#pragma once
// Making a test's threads meet: a thread that must be seen waiting (for a
// lock another thread holds) is told apart by what the kernel says of it,
// never by a pause.
#include <sys/types.h>

namespace dizodi::test {

// The kernel's id of the calling thread.
pid_t kernelThreadId();

// True while thread `tid` of this process sleeps (waits for a lock, a
// condition or input); false while it runs, and once it has ended.
bool sleeping(pid_t tid);

}  // namespace dizodi::test
