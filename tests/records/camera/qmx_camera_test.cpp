#include "dizodi/records/camera/qmx_camera.h"

#include <gtest/gtest.h>

#include "dizodi/core/json.h"
#include "dizodi/cache/data_manager.h"

#include "support/catalogue_fixture.h"
#include "support/lookup_cache.h"

namespace {

using dizodi::json::DecodeError;
using dizodi::json::tryDecodeText;

TEST(QmxCamera, ListAnswerShapes) {
  struct Case {
    const char* text;
    bool decodes;
    std::optional<std::size_t> cameras;  // when it decodes
    const char* failingPath;
  };
  const Case cases[] = {
      {R"({"code_status": 200})", true, std::nullopt, ""},
      {R"({"data": []})", true, 0, ""},
      {R"({"data": null})", true, std::nullopt, ""},
      {R"({"data": [{"serial": "A"}, {"serial": "B"}]})", true, 2, ""},
      {R"({"data": [{"serial": "A"}, null]})", false, std::nullopt, "data[1]"},
      {R"({"data": [{"serial": "A", "is_basic": 1}]})", false, std::nullopt, "data[0].is_basic"},
      {R"({"data": [{"is_basic": "true"}]})", false, std::nullopt, "data[0].is_basic"},
      {R"({"data": [{"status": "1"}]})", false, std::nullopt, "data[0].status"},
      {R"({"data": [{"image_info": {"image_time": "5"}}]})", false, std::nullopt, "data[0].image_info.image_time"},
      {R"({"data": [{"channel_obj": {"list_channel": ["x"]}}]})", false, std::nullopt,
       "data[0].channel_obj.list_channel[0]"},
      {R"({"data": [{"channel_obj": {"list_channel": [null]}}]})", false, std::nullopt,
       "data[0].channel_obj.list_channel[0]"},
      {R"({"result": "yes"})", false, std::nullopt, "result"},
      {R"([])", false, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::optional<DecodeError> err;
    auto r = tryDecodeText<KVXQmxListCameraResponse>(c.text, &err);
    ASSERT_EQ(r.has_value(), c.decodes) << c.text;
    if (r) {
      EXPECT_EQ(r->kvxQmxListCameraDetail.has_value(), c.cameras.has_value()) << c.text;
      if (c.cameras) {
        EXPECT_EQ(r->kvxQmxListCameraDetail->size(), *c.cameras) << c.text;
      }
    } else {
      EXPECT_EQ(err->path(), c.failingPath) << c.text;
    }
  }
}

TEST(QmxCamera, CameraRecordKeysAndOrder) {
  auto only = tryDecodeText<KVXQmxCameraDetail>(R"({"serial": "S1", "isBasic": true, "deviceLabel": "x"})");
  ASSERT_TRUE(only);
  EXPECT_EQ(only->serial, "S1");
  EXPECT_FALSE(only->isBasic);  // camel case is not the partner's key
  EXPECT_FALSE(only->name || only->owner || only->status || only->qmxCameraAccount || only->qmxCameraChannelObj);
  EXPECT_FALSE(only->deviceLabel);
  EXPECT_FALSE(only->group);

  const char* full =
      R"({"serial":"S","name":"Gate","owner":true,"status":1,"is_basic":false,)"
      R"("account":{"username":"u","password":"p"},)"
      R"("channel_obj":{"list_channel":[{"label":"HD","stream":0},{"label":"SD","stream":1}],"default_channel":1,"is_switch":true},)"
      R"("banner_home":false,"livestream_info":{"is_livestream":true,"reason_code":0,"reason_label":"ok"},)"
      R"("image_info":{"image_url":"https://img.example/1.jpg","image_time":1700000000}})";
  auto cam = tryDecodeText<KVXQmxCameraDetail>(full);
  ASSERT_TRUE(cam);
  ASSERT_TRUE(cam->qmxCameraChannelObj && cam->qmxCameraChannelObj->qmxCameraListChannel);
  ASSERT_EQ(cam->qmxCameraChannelObj->qmxCameraListChannel->size(), 2u);
  EXPECT_EQ((*cam->qmxCameraChannelObj->qmxCameraListChannel)[1].label, "SD");
  EXPECT_EQ((*cam->qmxCameraChannelObj->qmxCameraListChannel)[1].stream, 1);
  // The app's own fields never reach the JSON.
  cam->deviceLabel = "Front gate";
  EXPECT_EQ(cam->toJson().dump(), full);
  auto again = tryDecodeText<KVXQmxCameraDetail>(cam->toJson().dump());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->deviceLabel);

  auto empty = tryDecodeText<KVXQmxCameraDetail>(R"({"channel_obj":{"list_channel":[]}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->qmxCameraChannelObj->qmxCameraListChannel->empty());
}

}  // namespace

namespace {

KVXProductModel model(std::optional<std::string> id, std::string name) {
  KVXProductModel m;
  m.productID = std::move(id);
  m.name = std::move(name);
  return m;
}

class CachedProducts : public ::testing::Test {
 protected:
  void SetUp() override { dizodi::test::loadFixtureCatalogue(); }

  dizodi::test::ScopedLookupCache lookup;
};

TEST_F(CachedProducts, CameraProductIsTheCataloguesPartnerModel) {
  auto cam = *dizodi::json::tryDecodeText<KVXQmxCameraDetail>(R"({"serial":"S"})");
  EXPECT_FALSE(cam.product());  // nothing cached yet

  lookup->setProductList({model(std::nullopt, "no id"), model("FXBMSWIT00514505", "switch"),
                          model("fxcam937596816", "camera"), model("FXCAM937596816", "later camera")});
  auto p = cam.product();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->name, "camera");  // ids compare in upper case; the first match wins

  lookup->setProductList({model("FXBMSWIT00514505", "switch")});
  EXPECT_FALSE(cam.product());
}

}  // namespace
