/*
 * Turns an error's kind into text; only custom errors return their stored message.
 */
#include "dizodi/core/error.h"

std::string KVXError::description() const {
  switch (kind_) {
    case Kind::custom:
      return message_;
    case Kind::undefinedAuthMethod:
      return {};
    case Kind::unAuthenticated:
      return "You are not logged in";
  }
  return {};
}
