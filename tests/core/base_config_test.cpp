/*
 * Checks how two configuration records read and write JSON. KVXPartnerBaseInfo accepts absent and
 * null keys, while KVXBaseAppInfo refuses a text with a missing key or a wrongly typed value. The
 * strict cases share kHost and appInfo, which supply a good text to vary.
 */
#include "dizodi/core/base_config.h"

#include <gtest/gtest.h>

#include "dizodi/core/json.h"

namespace {

using dizodi::json::tryDecodeText;

TEST(KVXPartnerBaseInfo, TolerantDecoding) {
  auto empty = tryDecodeText<KVXPartnerBaseInfo>("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->apiEndpoints);
  EXPECT_FALSE(empty->partnerID);
  EXPECT_FALSE(empty->firstEndpointURL());

  // An endpoint without a url still counts as an element, and a null partnerId reads as an absent
  // one.
  auto oneEmpty = tryDecodeText<KVXPartnerBaseInfo>(R"({"apiEndpoints": [{}], "partnerId": null})");
  ASSERT_TRUE(oneEmpty);
  ASSERT_EQ(oneEmpty->apiEndpoints->size(), 1u);
  EXPECT_FALSE(oneEmpty->apiEndpoints->front().url);

  // Tolerance covers absence, not type: a number for the id or a bare string for an endpoint
  // object fails the whole record.
  EXPECT_FALSE(tryDecodeText<KVXPartnerBaseInfo>(R"({"partnerId": 7})"));
  EXPECT_FALSE(tryDecodeText<KVXPartnerBaseInfo>(R"({"apiEndpoints": ["https://x"]})"));

  KVXPartnerBaseInfo info;
  info.apiEndpoints = std::vector<KVXAPIEndpoint>{{"https://api"}};
  EXPECT_EQ(info.toJson().dump(), R"({"apiEndpoints":[{"url":"https://api"}]})");
  EXPECT_EQ(info.firstEndpointURL(), "https://api");
}

constexpr const char* kHost =
    R"({"url": "broker.example", "endpoint": "ep", "port": 8883, "partnerId": "p", "mqttCert": "PEM"})";

// httpsCert is the whole member with its trailing comma, so passing "" drops the key and leaves
// valid JSON. hosts is inserted as raw JSON, which lets a case pass null.
std::string appInfo(const std::string& hosts, const char* httpsCert = R"("httpsCert": "C",)") {
  return std::string(R"({"userId": "u", "authApiKey": "k", "partnerId": "p", "productVersion": "1",)") + httpsCert +
         R"("mqttHosts": )" + hosts + "}";
}

TEST(KVXBaseAppInfo, StrictDecoding) {
  struct Case {
    std::string text;
    bool decodes;
  };
  // An empty host list decodes, but null does not. Inside a host, a quoted port or a missing
  // mqttCert fails the whole record.
  const Case cases[] = {
      {appInfo(std::string("[") + kHost + "]"), true},
      {appInfo("[]"), true},
      {appInfo(std::string("[") + kHost + "]", ""), false},  // no "httpsCert"
      {appInfo(R"([{"url": "b", "endpoint": "e", "port": "8883", "partnerId": "p", "mqttCert": "c"}])"), false},
      {appInfo(R"([{"url": "b", "endpoint": "e", "port": 8883, "partnerId": "p"}])"), false},
      {appInfo("null"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(tryDecodeText<KVXBaseAppInfo>(c.text).has_value(), c.decodes) << c.text;
}

TEST(KVXBaseAppInfo, EncodesEveryKeyInOrder) {
  auto a = tryDecodeText<KVXBaseAppInfo>(appInfo(std::string("[") + kHost + "]"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kvxMqttHosts.at(0).port, 8883);
  EXPECT_EQ(a->toJson().dump(),
            R"({"userId":"u","authApiKey":"k","partnerId":"p","productVersion":"1","httpsCert":"C","mqttHosts":)"
            R"([{"url":"broker.example","endpoint":"ep","port":8883,"partnerId":"p","mqttCert":"PEM"}]})");
}

}  // namespace
