#include "dizodi/records/camera/camera_info.h"

#include <chrono>
#include <gtest/gtest.h>
#include <string>

#include "dizodi/core/json.h"
#include "dizodi/records/device/product_catalogue.h"
#include "dizodi/cache/data_manager.h"

#include "support/catalogue_fixture.h"
#include "support/cpu_time.h"
#include "support/log_capture.h"
#include "support/lookup_cache.h"

namespace {

using dizodi::json::Json;

constexpr const char* kDeviceInfo =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<DeviceInfo version=\"2.0\" xmlns=\"http://www.hikvision.com/ver20/XMLSchema\">\n"
    "<deviceName>Front door</deviceName>\n"
    "<deviceID>48324b4a-5a52-3951-3232-8cab8e1a2b3c</deviceID>\n"
    "<model>DS-2CD2023G2-IU</model>\n"
    "<serialNumber>DS-2CD2023G2-IU20220101AAWRJ12345678</serialNumber>\n"
    "<macAddress>8c:ab:8e:1a:2b:3c</macAddress>\n"
    "<firmwareVersion>V5.7.3</firmwareVersion>\n"
    "<firmwareReleasedDate>build 220112</firmwareReleasedDate>\n"
    "<encoderVersion>V7.3</encoderVersion>\n"
    "<encoderReleasedDate>build 220107</encoderReleasedDate>\n"
    "<deviceType>IPCamera</deviceType>\n"
    "<telecontrolID>88</telecontrolID>\n"
    "<supportBeep>true</supportBeep>\n"
    "<supportVideoLoss>false</supportVideoLoss>\n"
    "<firmwareVersionInfo>B-R-G5-0</firmwareVersionInfo>\n"
    "</DeviceInfo>\n";

TEST(CameraInfo, ParsesTheDeviceInformationAnswer) {
  KVXCameraInfo c(kDeviceInfo);
  EXPECT_EQ(c.deviceName, "Front door");
  EXPECT_EQ(c.deviceID, "48324b4a-5a52-3951-3232-8cab8e1a2b3c");
  EXPECT_EQ(c.model, "DS-2CD2023G2-IU");
  EXPECT_EQ(c.serialNumber, "DS-2CD2023G2-IU20220101AAWRJ12345678");
  EXPECT_EQ(c.macAddress, "8c:ab:8e:1a:2b:3c");
  EXPECT_EQ(c.firmwareVersion, "V5.7.3");
  EXPECT_EQ(c.firmwareReleasedDate, "build 220112");
  EXPECT_EQ(c.encoderVersion, "V7.3");
  EXPECT_EQ(c.encoderReleasedDate, "build 220107");
  EXPECT_EQ(c.deviceType, "IPCamera");
  EXPECT_EQ(c.telecontrolID, "88");
  EXPECT_EQ(c.firmwareVersionInfo, "B-R-G5-0");
  EXPECT_FALSE(c.supportBeep);
  EXPECT_FALSE(c.supportVideoLoss);
  EXPECT_FALSE(c.deviceDescription || c.deviceLocation || c.systemContact || c.bootVersion || c.bootReleasedDate ||
               c.hardwareVersion);
  EXPECT_FALSE(c.port || c.pwd || c.url || c.usrId || c.linkingInfo || c.group);
}

TEST(CameraInfo, CharacterDataRules) {
  struct Case {
    const char* xml;
    std::optional<std::string> model;
    std::optional<std::string> serial;
  };
  const Case cases[] = {
      // An empty element right after a line break is empty text, not absent.
      {"<D>\n<model></model></D>", "", std::nullopt},
      // Indentation before a child belongs to it; the line feed does not.
      {"<D>\n  <model>M</model>\n</D>", "  M", std::nullopt},
      // Entities are resolved; CDATA and comments are not collected.
      {"<D><model>A&amp;B<![CDATA[zz]]><!-- c --></model></D>", "A&B", std::nullopt},
      // Text of the parent before its first child reaches that child.
      {"<D>lead<model>M</model>tail<serialNumber>S</serialNumber></D>", "leadM", "tailS"},
      // A later element of the same name wins.
      {"<D><model>1</model><model>2</model></D>", "2", std::nullopt},
      // Names compare exactly: a prefix or another case is another element.
      {"<D xmlns:h=\"x\"><h:model>1</h:model><Model>2</Model></D>", std::nullopt, std::nullopt},
      // Broken half-way: what ended before the break is kept.
      {"<D>\n<model>M</model>\n<serialNumber>S", "M", std::nullopt},
      {"<D>\n<model>M</model>", "M", std::nullopt},
      {"<D>\n<model>M</mod", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"not xml at all", std::nullopt, std::nullopt},
      {"<D><model>M</model></D><serialNumber>S</serialNumber>", "M", std::nullopt},
  };
  for (const auto& c : cases) {
    KVXCameraInfo info(c.xml);
    EXPECT_EQ(info.model, c.model) << c.xml;
    EXPECT_EQ(info.serialNumber, c.serial) << c.xml;
  }
}

// Nesting deeper than 64 levels is refused as a whole (the answer needs two),
// without exhausting the stack.
TEST(CameraInfo, DeepNestingIsRefused) {
  auto nested = [](int levels, bool closed) {
    std::string xml;
    for (int i = 1; i < levels; ++i) xml += "<a>";
    xml += "<model>M</model>";
    if (closed) {
      for (int i = 1; i < levels; ++i) xml += "</a>";
    }
    return xml;
  };
  EXPECT_EQ(KVXCameraInfo(nested(64, true)).model, "M");
  EXPECT_EQ(KVXCameraInfo(nested(64, false)).model, "M");
  EXPECT_FALSE(KVXCameraInfo(nested(65, true)).model);
  EXPECT_FALSE(KVXCameraInfo(nested(65, false)).model);
  EXPECT_FALSE(KVXCameraInfo(nested(200000, true)).model);
}

// 384 KB of elements that never close, nested and side by side: the parse
// takes processor time in proportion to the input (seconds, not the hours a
// scan of the open elements per end tag took).
TEST(CameraInfo, UnclosedDocumentsParseInLinearTime) {
  constexpr std::size_t kSize = 384 * 1024;
  std::string deep;
  while (deep.size() < kSize) deep += "<a>";
  std::string wide = "<D>";
  for (int i = 0; wide.size() < kSize; ++i) wide += "<b>" + std::to_string(i % 10) + "</b><c>";
  std::string flat = "<D>";
  while (flat.size() < kSize) flat += "<model>M</model>";
  flat += "<serialNumber>S";
  for (const std::string* xml : {&deep, &wide, &flat}) {
    const auto start = dizodi::test::threadCpuTime();
    KVXCameraInfo info(*xml);
    const auto took = dizodi::test::threadCpuTime() - start;
    EXPECT_LT(took, std::chrono::seconds(5)) << xml->substr(0, 20);
    if (xml == &flat) {
      EXPECT_EQ(info.model, "M");
      EXPECT_FALSE(info.serialNumber);
    }
  }
}

// Camera text that is not UTF-8 is written with U+FFFD in its place.
TEST(CameraInfo, TextThatIsNotUtf8EncodesWithoutThrowing) {
  KVXCameraInfo info("<?xml version=\"1.0\" encoding=\"UTF-8\"?><D><model>DS\xFF\xFE</model></D>");
  ASSERT_TRUE(info.model);
  std::string text;
  EXPECT_NO_THROW(text = info.toJson().dump());
  EXPECT_EQ(text, "{\"model\":\"DS\uFFFD\uFFFD\"}");
}

TEST(CameraInfo, LenientJson) {
  dizodi::test::LogCapture logs;
  auto c = KVXCameraInfo::fromJson(Json::parse(
      R"({"port": "554", "model": "M", "pwd": "secret", "url": "10.0.0.2", "usrId": "admin", "deviceType": 3,
          "linkingInfo": {"service": "x"}, "deviceName": "ignored"})"));
  EXPECT_FALSE(c.port);
  EXPECT_FALSE(c.deviceType);
  EXPECT_FALSE(c.linkingInfo);
  EXPECT_FALSE(c.deviceName);
  EXPECT_EQ(c.model, "M");
  EXPECT_EQ(c.url, "10.0.0.2");
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_THROW(KVXCameraInfo::fromJson(Json::parse("[]")), dizodi::json::DecodeError);

  KVXCameraInfo only;
  only.url = "10.0.0.2";
  only.port = 80;
  EXPECT_EQ(only.toJson().dump(), R"({"port":80,"url":"10.0.0.2"})");
  auto full = KVXCameraInfo::fromJson(Json::parse(
      R"({"linkingInfo": {"uuid": "l"}, "usrId": "u", "url": "h", "deviceType": "t", "pwd": "p", "port": 1, "model": "m"})"));
  EXPECT_EQ(full.toJson().dump(),
            R"({"model":"m","port":1,"pwd":"p","url":"h","usrId":"u","deviceType":"t","linkingInfo":{"uuid":"l"}})");
}

TEST(CameraInfo, ProductIsTheCatalogueCamera) {
  dizodi::test::loadFixtureCatalogue();
  dizodi::test::ScopedLookupCache lookup;
  KVXCameraInfo c;
  EXPECT_FALSE(c.product());  // nothing cached
  const std::string id = getListProductIdOf(KVXProductType::IpCamera).at(0);
  lookup->setProductList({
      KVXProductModel{.name = "no id"},
      KVXProductModel{.productID = "OTHERPRODUCT1", .name = "other"},
      KVXProductModel{.productID = dizodi::detail::asciiLowercased(id), .name = "camera"},
  });
  ASSERT_TRUE(c.product());
  EXPECT_EQ(c.product()->name, "camera");
}

}  // namespace

TEST(CameraInfo, DebugDescriptionHidesSecrets) {
  KVXCameraInfo c;
  c.model = "DS";
  c.port = 554;
  c.pwd = "hunter2";
  c.url = "rtsp://admin:hunter2@cam/";
  c.usrId = "admin";
  EXPECT_EQ(c.debugDescription(), "KVXCameraInfo{model=DS, port=554, pwd=<set>, url=<set>, usrId=<set>}");
  EXPECT_EQ(KVXCameraInfo().debugDescription(), "KVXCameraInfo{}");
}
