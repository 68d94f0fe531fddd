#pragma once
// The texts of the library's errors that many tests compare against, as the
// caller sees them.

namespace dizodi::test {

inline constexpr const char* kNetworkErrorText = "Please check your network connection.";
inline constexpr const char* kNotLoggedInText = "You are not logged in";
inline constexpr const char* kSomethingWrongText = "something wrong. please try again later";
inline constexpr const char* kStatusTimeoutText = "Timeout for request status";

}  // namespace dizodi::test
