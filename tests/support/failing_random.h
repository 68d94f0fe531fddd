#pragma once
// OpenSSL's random bytes failing for the scope, as when the system gives no
// entropy: every RAND_bytes call of the process fails until the scope ends,
// which puts back the source that was there.
#include <openssl/types.h>

namespace dizodi::test {

class FailingRandom {
 public:
  FailingRandom();
  ~FailingRandom();
  FailingRandom(const FailingRandom&) = delete;
  FailingRandom& operator=(const FailingRandom&) = delete;

 private:
  const RAND_METHOD* previous_;
};

}  // namespace dizodi::test
