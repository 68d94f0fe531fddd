#pragma once
// OpenSSL registers its own clean-up to run at exit the first time it is
// used. Exit hooks run last-registered first, so OpenSSL must be set up before
// the library registers a hook that stops one of its threads: the threads
// then stop (and let go of their OpenSSL state) before OpenSSL cleans up.

namespace dizodi::platform {

// Sets OpenSSL up (once; thread-safe). Call before registering an exit hook.
void initialiseOpenSsl();

}  // namespace dizodi::platform
