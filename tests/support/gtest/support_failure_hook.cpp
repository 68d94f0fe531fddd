// Compiled into every test program: a fault of the shared stand-ins fails the
// current test.
#include <gtest/gtest.h>

#include "support/support_failure.h"

namespace {

const bool kInstalled = [] {
  dizodi::test::setSupportFailureHandler([](const std::string& what) { ADD_FAILURE() << what; });
  return true;
}();

}  // namespace
