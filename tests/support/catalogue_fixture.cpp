#include "support/catalogue_fixture.h"

namespace dizodi::test {

// The fixtures folder is known to this file alone, so that no other test
// object carries the checkout's path (and objects stay alike across checkouts).
std::string fixturePath(const std::string& name) { return std::string(DIZODI_FIXTURES_DIR) + "/" + name; }

}  // namespace dizodi::test
