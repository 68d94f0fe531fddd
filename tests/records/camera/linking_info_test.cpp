#include "dizodi/records/camera/linking_info.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/core/json.h"

namespace {

using dizodi::json::Json;
using S = KVXLinkingServiceType;

TEST(LinkingInfo, ServiceTypes) {
  const std::pair<std::optional<std::int64_t>, std::optional<S>> cases[] = {
      {48, S::Spotify}, {64, S::QMXCamera}, {1, S::GoogleAssistant}, {2, S::Alexa},
      {3, S::Olli},     {4, std::nullopt},  {0, std::nullopt},       {std::nullopt, std::nullopt},
  };
  for (const auto& [service, type] : cases) {
    KVXLinkingInfo l{.service = service};
    EXPECT_EQ(l.linkingType(), type);
  }
  EXPECT_FALSE(dizodi::fromRawValue<S>(5));
  EXPECT_FALSE(dizodi::fromRawValue<S>(32));
  EXPECT_FALSE(dizodi::fromRawValue<S>(-1));
}

TEST(LinkingInfo, StrictDecodingTable) {
  struct Case {
    const char* text;
    bool decodes;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"({"uuid": "l"})", true},
      {R"({"info": null, "extraInfo": null})", true},
      {R"({"service": "48"})", false},
      {R"({"uuid": 5})", false},
      {R"({"info": {"expireIn": "3600"}})", false},
      {R"({"info": {"expireIn": 3600.5}})", false},
      {R"({"info": {"expireIn": 3600.0}})", true},
      {R"({"extraInfo": {"href": 1}})", false},
      {R"({"info": {"extraInfo": []}})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dizodi::json::tryDecodeText<KVXLinkingInfo>(c.text).has_value(), c.decodes) << c.text;

  auto l = KVXLinkingInfo::fromJson(Json::parse(R"({"info": {"expireIn": 3600.0}})"));
  EXPECT_EQ(l.info->expireIn, 3600);
  auto list = dizodi::json::tryDecodeText<std::vector<KVXLinkingInfo>>(
      R"([{"uuid": "a"}, {"uuid": "b", "service": "48"}, {"uuid": "c"}])");
  EXPECT_FALSE(list);
}

TEST(LinkingInfo, KeysMatchExactly) {
  auto a = KVXLinkingAuthenticateData::fromJson(Json::parse(R"({"providerID": "x", "accountID": "y"})"));
  EXPECT_FALSE(a.providerID);
  EXPECT_FALSE(a.accountID);
  a = KVXLinkingAuthenticateData::fromJson(Json::parse(R"({"providerId": "x", "accountId": "y"})"));
  EXPECT_EQ(a.providerID, "x");
  EXPECT_EQ(a.accountID, "y");
}

TEST(LinkingInfo, RoundTripAndCopies) {
  const std::string text =
      R"({"uuid":"l","authType":1,"service":64,"userId":"u","providerId":"p","label":"Cams","createdAt":"a",)"
      R"("updatedAt":"b","extraInfo":{"credentials":"c","href":"h","type":"t","uri":"r","country":"VN"},)"
      R"("info":{"accessToken":"tok","expireIn":3600,"email":"e","id":"i","product":"pr","displayName":"d",)"
      R"("extraInfo":{"uri":"r"},"providerId":"pi","expireTime":9,"areaDomain":"ad","accountId":"ai",)"
      R"("accountName":"an","appKey":"ak","accountStatus":1}})";
  auto l = KVXLinkingInfo::fromJson(Json::parse(text));
  EXPECT_EQ(l.toJson().dump(), text);

  KVXLinkingInfo sparse{.uuid = "l"};
  EXPECT_EQ(sparse.toJson().dump(), R"({"uuid":"l"})");

  KVXLinkingInfo copy = l;
  copy.info = KVXLinkingAuthenticateData{.accessToken = "new"};
  EXPECT_EQ(l.info->accessToken, "tok");
}

}  // namespace
