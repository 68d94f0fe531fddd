/*
 * Holds account data in plain structs whose data members are all optional, so a missing key can be
 * told apart from a zero, a false or an empty text. fromJson builds a record and toJson writes
 * one; the user and the two extra information structs also expose through jsonFields the field
 * table that both directions share.
 */
#pragma once
// The signed-in user and the account-level answers of the cloud.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/json_fwd.h"

// One entry of the account's per-key extra information.
struct KVXSUserExtraInfo {
  std::optional<double> time;
  std::optional<std::int64_t> type;
  std::optional<std::int64_t> status;
  std::optional<std::int64_t> linking;
  // Elements are optional too, so a list can hold a gap in place of a text, and code that reads an
  // element has to check it before use.
  std::optional<std::vector<std::optional<std::string>>> locs;
  std::optional<std::vector<std::optional<std::string>>> grps;
  std::optional<std::vector<std::optional<std::string>>> crossLOC;
  std::optional<std::vector<std::optional<std::string>>> crossGrp;

  static KVXSUserExtraInfo fromJson(const dizodi::json::Json& j);
  static const dizodi::json::FieldTable<KVXSUserExtraInfo>& jsonFields();
  dizodi::json::OrderedJson toJson() const;
};

// The account's extra information. Read leniently: a bad key becomes an absent
// field; only a value that is not an object fails.
struct KVXUserExtraInfo {
  std::optional<std::int64_t> userMode;  // 1: the account is disabled
  std::optional<std::string> endpoint;   // never holds "-" once decoded
  std::optional<std::int64_t> utc;
  std::optional<std::string> userID;
  std::optional<std::string> code;
  std::optional<std::string> createdAt;
  std::optional<std::string> updatedAt;
  std::optional<std::map<std::string, KVXSUserExtraInfo>> extraInfo;
  std::optional<std::string> uuid;

  // An empty userMode compares unequal to 1, so an account whose mode is missing or could not be
  // read counts as not disabled.
  bool isDisabled() const { return userMode == 1; }

  static KVXUserExtraInfo fromJson(const dizodi::json::Json& j);
  static const dizodi::json::FieldTable<KVXUserExtraInfo>& jsonFields();
  dizodi::json::OrderedJson toJson() const;
};

struct KVXUser {
  std::optional<std::string> userId;
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> photoURL;
  std::optional<std::string> token;
  std::optional<KVXUserExtraInfo> extraInfo;

  // Declared because the constructor below would otherwise leave the struct without a default one.
  KVXUser() = default;
  // The six parameters share one type, so swapped arguments still compile; their order is that of
  // the members. extraInfo is not among them and starts empty.
  KVXUser(std::optional<std::string> id, std::optional<std::string> userName, std::optional<std::string> mail,
          std::optional<std::string> phoneNumber, std::optional<std::string> photo,
          std::optional<std::string> userToken)
      : userId(std::move(id)),
        name(std::move(userName)),
        email(std::move(mail)),
        phone(std::move(phoneNumber)),
        photoURL(std::move(photo)),
        token(std::move(userToken)) {}

  static KVXUser fromJson(const dizodi::json::Json& j);
  static const dizodi::json::FieldTable<KVXUser>& jsonFields();
  dizodi::json::OrderedJson toJson() const;
};

struct KVXDisableAccountResponse {
  std::optional<bool> success;

  static KVXDisableAccountResponse fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

struct KVXActiveCode {
  std::optional<std::string> code;
  std::optional<std::int64_t> expireIn;

  static KVXActiveCode fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};

struct KVXCustomToken {
  std::optional<std::string> token;

  static KVXCustomToken fromJson(const dizodi::json::Json& j);
  dizodi::json::OrderedJson toJson() const;
};
