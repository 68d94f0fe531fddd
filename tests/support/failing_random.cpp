// The method table is OpenSSL's older interface, still honoured by RAND_bytes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "support/failing_random.h"

#include <openssl/rand.h>

namespace dizodi::test {

namespace {
int noBytes(unsigned char*, int) { return 0; }
int noStatus() { return 0; }
const RAND_METHOD kFailing{nullptr, noBytes, nullptr, nullptr, noBytes, noStatus};
}  // namespace

FailingRandom::FailingRandom() : previous_(RAND_get_rand_method()) { RAND_set_rand_method(&kFailing); }

FailingRandom::~FailingRandom() { RAND_set_rand_method(previous_); }

}  // namespace dizodi::test
