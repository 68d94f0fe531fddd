#pragma once
// Paths of the cloud's requests that tests of several services answer.

namespace dizodi::test {

inline constexpr const char* kLoginPath = "/api/v1/authen/login";
inline constexpr const char* kExchangeTokenPath = "/api/v1/authen/exchangetoken";
inline constexpr const char* kUserExtraInfoPath = "/partner/user/extrainfo";
inline constexpr const char* kDeviceUpdatePath = "/partner/device/update";

}  // namespace dizodi::test
