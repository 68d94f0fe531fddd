#pragma once
// How the shared stand-ins (loopback cloud, broker, simulated hub) report a
// fault of their own set-up. They are linked by the tests and by the sandbox
// program alike: the tests fail the current test, the sandbox prints the line.
#include <functional>
#include <string>

namespace dizodi::test {

// Reports `what` through the installed handler (standard error by default).
void reportSupportFailure(const std::string& what);
// Installs the handler (an empty one restores standard error).
void setSupportFailureHandler(std::function<void(const std::string&)> handler);

}  // namespace dizodi::test
