// The library's log lines carry its marker, whichever part of it wrote them.
#include "dizodi/platform/log.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

TEST(LogLine, EveryLineCarriesTheLibrarysMarker) {
  struct Case {
    const char* written;
    const char* logged;
  };
  const Case cases[] = {
      {"DIZodi: didConnectAck", "DIZodi: didConnectAck"},
      {"DIZodi mesh: element info", "DIZodi mesh: element info"},
      {"Bluetooth: adapter poweredOn", "DIZodi: Bluetooth: adapter poweredOn"},
      {"DIZ", "DIZodi: DIZ"},
      {"", "DIZodi: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    dizodi::test::LogCapture log;
    dizodi::logLine(c.written);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.logged});
  }
}

}  // namespace
