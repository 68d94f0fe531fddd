#pragma once
// A record's JSON once through its decoder and encoder, checked to be stable.
#include <gtest/gtest.h>
#include <string>

#include "dizodi/core/json.h"

namespace dizodi::test {

// Decodes `text` as an R and encodes it; decoding and encoding that output
// again must give it back unchanged. Gives the first encoding.
template <class R>
std::string reencoded(const std::string& text) {
  const std::string once = json::dumpText(json::encode(json::decodeText<R>(text)));
  EXPECT_EQ(json::dumpText(json::encode(json::decodeText<R>(once))), once) << text;
  return once;
}

}  // namespace dizodi::test
