// The device service's camera operations: the device-information query with
// real curl against a loopback camera that checks Digest authentication, the
// stream address, and adding a camera as a device through the loopback cloud.
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/records/home/group.h"
#include "dizodi/records/home/location.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/device/device_services.h"
#include "dizodi/services/device/internal/camera_http.h"

#include "support/catalogue_fixture.h"
#include "support/digest_camera.h"
#include "support/log_capture.h"
#include "support/rest_fixture.h"

namespace {

using dizodi::test::DigestCamera;
using dizodi::test::ErrorOutcome;
using dizodi::test::Outcome;
using dizodi::test::Reply;
using CameraOutcome = Outcome<std::shared_ptr<KVXCameraInfo>>;

constexpr const char* kAnswer =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DeviceInfo>\n<deviceName>Gate</deviceName>\n"
    "<model>DS-2CD2023G2-IU</model>\n<serialNumber>SN42</serialNumber>\n<macAddress>AA:BB</macAddress>\n"
    "</DeviceInfo>\n";
constexpr const char* kIpCameraModel = "FXCAM140800082";  // IpCamera in the catalogue fixture

class CameraServicesTest : public dizodi::test::RestTest {
 protected:
  CameraServicesTest() {
    dizodi::test::loadFixtureCatalogue();
    service = std::dynamic_pointer_cast<KVXDeviceServices>(facade.device());
  }
  // A test that shortens the time-out leaves the library's default behind it.
  ~CameraServicesTest() override { dizodi::detail::setCameraInfoTimeout(defaultTimeout); }

  // Queries the camera and waits for the one completion.
  void query(CameraOutcome& out, const std::string& ip, const std::string& port, const std::string& user,
             const std::string& password) {
    service->getCameraInfoWithType(KVXCameraManufacturer::HIKVision, ip, port, user, password, out.completion());
    ASSERT_TRUE(runUntilCalled(out));
    queue->runReady();
    EXPECT_EQ(out.calls, 1);
  }

  dizodi::test::LogCapture log;
  std::shared_ptr<KVXDeviceServices> service;
  const std::chrono::milliseconds defaultTimeout = dizodi::detail::cameraInfoTimeout();
};

TEST_F(CameraServicesTest, DigestQueryGivesTheParsedRecordOverPlainHttp) {
  DigestCamera camera("admin", "pa:ss@word");
  camera.setAnswer({200, kAnswer});
  CameraOutcome out;
  query(out, "https://127.0.0.1", std::to_string(camera.port()), "admin", "pa:ss@word");
  ASSERT_TRUE(out.value && *out.value) << out.message();
  const KVXCameraInfo& info = **out.value;
  EXPECT_EQ(info.deviceName, "Gate");
  EXPECT_EQ(info.serialNumber, "SN42");
  EXPECT_EQ(info.macAddress, "AA:BB");
  EXPECT_FALSE(info.firmwareVersion);
  // One unauthenticated request, then one Digest answer the camera accepted.
  const auto auth = camera.authorizations();
  ASSERT_EQ(auth.size(), 2u);
  EXPECT_EQ(auth[0], "");
  EXPECT_EQ(auth[1].rfind("Digest ", 0), 0u) << auth[1];
  EXPECT_NE(auth[1].find("username=\"admin\""), std::string::npos);
  EXPECT_EQ(camera.authenticated(), 1u);
  EXPECT_EQ(camera.paths(), (std::vector<std::string>{"/ISAPI/System/deviceInfo", "/ISAPI/System/deviceInfo"}));
  EXPECT_FALSE(log.contains("pa:ss@word"));

  // The credentials stayed with that request: the next one, on a reused
  // handle, carries none.
  std::optional<dizodi::platform::HttpResult> plain;
  dizodi::platform::httpClient()->send(
      dizodi::platform::HttpRequest{"GET", "http://127.0.0.1:" + std::to_string(camera.port()) + "/x", {}, {}},
      [&](dizodi::platform::HttpResult r) { plain = std::move(r); });
  ASSERT_TRUE(runUntil([&] { return plain.has_value(); }));
  ASSERT_TRUE(plain->ok());
  EXPECT_EQ((*plain)->statusCode, 401);
  ASSERT_EQ(camera.authorizations().size(), 3u);
  EXPECT_EQ(camera.authorizations()[2], "");
}

TEST_F(CameraServicesTest, AnswersThatAreNotXmlGiveARecordWithoutFields) {
  for (const char* body : {"", "not xml at all", "<a><b>"}) {
    SCOPED_TRACE(body);
    DigestCamera camera("admin", "pw");
    camera.setAnswer({200, body});
    CameraOutcome out;
    query(out, "127.0.0.1", std::to_string(camera.port()), "admin", "pw");
    ASSERT_TRUE(out.value && *out.value) << out.message();
    EXPECT_FALSE((*out.value)->deviceName);
    EXPECT_FALSE((*out.value)->model);
    EXPECT_FALSE((*out.value)->serialNumber);
  }
}

TEST_F(CameraServicesTest, EveryOtherOutcomeIsTheConnectionErrorOnce) {
  struct Case {
    const char* name;
    DigestCamera::Mode mode;
    const char* password;  // the one the app passes (the camera's is "pw")
    DigestCamera::Answer answer;
    bool transportText;    // the error carries curl's description
    std::size_t requests;  // what the camera received
  };
  const Case cases[] = {
      {"wrong password", DigestCamera::Mode::digest, "nope", {200, kAnswer}, false, 2},
      {"not found", DigestCamera::Mode::digest, "pw", {404, ""}, false, 2},
      {"created is not 200", DigestCamera::Mode::digest, "pw", {201, kAnswer}, false, 2},
      {"redirect not followed", DigestCamera::Mode::digest, "pw", {302, "", {{"Location", "/elsewhere"}}}, false, 2},
      {"basic only", DigestCamera::Mode::basicOnly, "pw", {200, kAnswer}, false, 1},
      {"silence", DigestCamera::Mode::silent, "pw", {200, kAnswer}, true, 1},
      // One round of authentication: every answer a stale challenge stops at the second.
      {"stale every time", DigestCamera::Mode::staleForever, "pw", {200, kAnswer}, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Silence ends at the (shortened) time-out; the others well before theirs.
    const bool silent = c.mode == DigestCamera::Mode::silent;
    dizodi::detail::setCameraInfoTimeout(silent                                       ? std::chrono::milliseconds(500)
                                         : c.mode == DigestCamera::Mode::staleForever ? std::chrono::seconds(5)
                                                                                      : defaultTimeout);
    DigestCamera camera("admin", "pw", c.mode);
    camera.setAnswer(c.answer);
    CameraOutcome out;
    query(out, "127.0.0.1", std::to_string(camera.port()), "admin", c.password);
    EXPECT_FALSE(out.value);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->errorCode(), KVXErrorCode::unknow);
    if (c.transportText) {
      EXPECT_EQ(out.message().rfind("Can't connect to the camera. ", 0), 0u);
      EXPECT_GT(out.message().size(), std::string("Can't connect to the camera. ").size());
    } else {
      EXPECT_EQ(out.message(), "Can't connect to the camera. ");
    }
    if (silent) {
      EXPECT_LE(camera.authorizations().size(), c.requests);  // a loaded machine may not even reach it
    } else {
      EXPECT_EQ(camera.authorizations().size(), c.requests);
    }
    for (const auto& a : camera.authorizations()) EXPECT_EQ(a.find("Basic"), std::string::npos) << a;
    for (const auto& p : camera.paths()) EXPECT_EQ(p, "/ISAPI/System/deviceInfo");
  }
}

TEST_F(CameraServicesTest, AClosedPortFailsWithCurlsDescription) {
  int port = 0;
  {
    DigestCamera gone("admin", "pw");
    port = gone.port();
  }
  CameraOutcome out;
  query(out, "127.0.0.1", std::to_string(port), "admin", "pw");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.message().rfind("Can't connect to the camera. ", 0), 0u);
  EXPECT_GT(out.message().size(), std::string("Can't connect to the camera. ").size());
}

TEST_F(CameraServicesTest, AddressesThatAreNotAPlainHostAndPortSendNothing) {
  DigestCamera camera("admin", "pw");
  const std::string port = std::to_string(camera.port());
  struct Case {
    std::string ip, port;
  };
  const Case cases[] = {{"cam/x?", port},       {"user@evil", port}, {"127.0.0.1", "0"},
                        {"127.0.0.1", "65536"}, {"127.0.0.1", "8a"}, {"", port},
                        {"127.0.0.1#x", port},  {"[::1", port},      {"127.0.0.1", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " port " + c.port);
    CameraOutcome out;
    query(out, c.ip, c.port, "admin", "pw");
    EXPECT_EQ(out.message(), "Can't connect to the camera. ");
  }
  EXPECT_TRUE(camera.authorizations().empty());
  // The accepted forms build the address as given.
  for (const char* ip : {"127.0.0.1", "http://cam-1.local", "[fe80::1]"}) {
    auto request = dizodi::detail::cameraInfoRequest(ip, "8080", "u", "p");
    ASSERT_TRUE(request) << ip;
    EXPECT_EQ(request->url, std::string("http://") + (std::string(ip) == "http://cam-1.local" ? "cam-1.local" : ip) +
                                ":8080/ISAPI/System/deviceInfo");
    EXPECT_EQ(request->maxResponseBytes, 1024u * 1024u);
    EXPECT_EQ(request->timeout, std::chrono::milliseconds(60000));  // the default, never set by these tests
    EXPECT_TRUE(request->headers.empty());
  }
}

TEST_F(CameraServicesTest, AnAnswerOverOneMebibyteFails) {
  DigestCamera camera("admin", "pw");
  camera.setAnswer({200, std::string(1024 * 1024 + 1, 'x')});
  CameraOutcome out;
  query(out, "127.0.0.1", std::to_string(camera.port()), "admin", "pw");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.message().rfind("Can't connect to the camera. ", 0), 0u);
}

TEST_F(CameraServicesTest, TwoCamerasWithTheirOwnCredentialsAtOnce) {
  DigestCamera first("alice", "one");
  DigestCamera second("bob", "two");
  first.setAnswer({200, "<r><deviceName>first</deviceName></r>"});
  second.setAnswer({200, "<r><deviceName>second</deviceName></r>"});
  CameraOutcome a, b;
  service->getCameraInfoWithType(KVXCameraManufacturer::HIKVision, "127.0.0.1", std::to_string(first.port()), "alice",
                                 "one", a.completion());
  service->getCameraInfoWithType(KVXCameraManufacturer::HIKVision, "127.0.0.1", std::to_string(second.port()), "bob",
                                 "two", b.completion());
  ASSERT_TRUE(runUntil([&] { return a.calls > 0 && b.calls > 0; }));
  ASSERT_TRUE(a.value && *a.value) << a.message();
  ASSERT_TRUE(b.value && *b.value) << b.message();
  EXPECT_EQ((*a.value)->deviceName, "first");
  EXPECT_EQ((*b.value)->deviceName, "second");
  EXPECT_EQ(first.authenticated(), 1u);
  EXPECT_EQ(second.authenticated(), 1u);
}

// The query belongs to its session and its service like every call: a
// sign-out, or the app's release of the service, while the camera holds the
// request ends it at once, after the sign-out or release and with its own
// error, and what the camera does later changes nothing.
TEST_F(CameraServicesTest, ASignOutOrAReleaseEndsAQueryTheCameraHolds) {
  struct Case {
    const char* name;
    std::function<void()> end;
    const char* error;
  };
  const Case cases[] = {
      {"sign-out",
       [&] {
         // What a sign-out does to the session's calls.
         router().dropEarlierAnswers();
         cache().clearUserData();
       },
       "You are not logged in"},
      {"release",
       [&] {
         service.reset();
         facade.setDevice(nullptr);
       },
       "The library instance of this service is gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<DigestCamera> camera(std::in_place, "admin", "pw", DigestCamera::Mode::silent);
    CameraOutcome out;
    std::dynamic_pointer_cast<KVXDeviceServices>(facade.device())
        ->getCameraInfoWithType(KVXCameraManufacturer::HIKVision, "127.0.0.1", std::to_string(camera->port()), "admin",
                                "pw", out.completion());
    ASSERT_TRUE(runUntil([&] { return !camera->paths().empty(); }));
    c.end();
    EXPECT_EQ(out.calls, 0) << "called back inside the " << c.name;
    ASSERT_TRUE(runUntilCalled(out));
    EXPECT_FALSE(out.value);
    EXPECT_EQ(out.message(), c.error);
    // The camera lets go of the request: its end reaches nobody.
    camera.reset();
    facade.setDevice(std::make_shared<KVXDeviceServices>(facade.serviceContext()));
    service = std::dynamic_pointer_cast<KVXDeviceServices>(facade.device());
    DigestCamera marker("admin", "pw");
    marker.setAnswer({200, kAnswer});
    CameraOutcome later;
    query(later, "127.0.0.1", std::to_string(marker.port()), "admin", "pw");
    EXPECT_EQ(out.calls, 1);
  }
}

TEST_F(CameraServicesTest, StreamAddress) {
  EXPECT_EQ(defaultPort(KVXCameraManufacturer::HIKVision), 554);
  EXPECT_EQ(service->getCameraStreamUrlOf(KVXCameraManufacturer::HIKVision, "http://10.0.0.5", 554, "a@b:c", "p@:/"),
            "rtsp://a%40b%3Ac:p%40%3A%2F@10.0.0.5:554/Streaming/Channels/101");
  EXPECT_EQ(service->getCameraStreamUrlOf(KVXCameraManufacturer::HIKVision, "cam", 0, "", ""),
            "rtsp://:@cam:0/Streaming/Channels/101");
  EXPECT_FALSE(service->getCameraStreamUrlOf(KVXCameraManufacturer::HIKVision, "user@evil", 554, "u", "p"));
}

// ---- adding a camera ----

class AddCameraTest : public CameraServicesTest {
 protected:
  AddCameraTest() {
    KVXProductModel model;
    model.productID = dizodi::detail::asciiLowercased(kIpCameraModel);
    model.baseInfo = std::vector<std::int64_t>{5, 6, 7};
    model.categoryInfo = std::vector<std::int64_t>{8};
    KVXProductModelExtraInfo extra;
    extra.features = std::vector<std::int64_t>{1};
    extra.eventFeatures = std::vector<std::int64_t>{9};
    extra.elementInfos = std::map<std::string, KVXDeviceElementInfo>{{"3", {}}, {"1", {}}, {"2", {}}, {"x", {}}};
    model.kvxProductExtraInfo = extra;
    cache().setProductList({model});
    camera->deviceLabel = "Front door";
    camera->macAddress = "AA:BB:CC";
    camera->serialNumber = "SN42";
    camera->url = "10.0.0.5";
    camera->port = 554;
    camera->pwd = "secret";
    camera->usrId = "admin";
  }

  // Adds `camera`, answering the registration with `reply`.
  void add(const Reply& reply) {
    cloud.reply("POST", "/partner/device/add", reply);
    service->addCameraWith(
        camera, [this](std::int64_t p) { progress.push_back(p); }, out.completion());
    ASSERT_TRUE(runUntilCalled(out));
    queue->runReady();
  }

  std::shared_ptr<KVXCameraInfo> camera = std::make_shared<KVXCameraInfo>();
  std::vector<std::int64_t> progress;
  ErrorOutcome out;
};

TEST_F(AddCameraTest, BuildsTheDeviceRecordAndReportsProgress) {
  add(Reply{200, R"([{"uuid":"cam-uuid","productId":"fxcam140800082"}])"});
  EXPECT_FALSE(out.error) << out.message();
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(progress, (std::vector<std::int64_t>{10, 50, 70}));
  const auto sent = cloud.lastRequest().json();
  ASSERT_TRUE(sent.is_array() && sent.size() == 1) << sent.dump();
  const auto& d = sent[0];
  EXPECT_EQ(d["label"], "Front door");
  EXPECT_EQ(d["desc"], "");
  EXPECT_EQ(d["elementIds"], nlohmann::json::parse("[1,2,3]"));
  EXPECT_EQ(d["productInfos"], nlohmann::json::parse("[7,8,0]"));
  EXPECT_EQ(d["protocolCtl"], 6);
  EXPECT_EQ(d["mac"], "aa:bb:cc");
  EXPECT_EQ(d["productId"], "fxcam140800082");
  EXPECT_EQ(d["cdev"], 32);
  EXPECT_EQ(d["nwkAddr"], "0002");
  EXPECT_EQ(d["srcAddr"], 2);
  EXPECT_EQ(d["firmCode"], 0);
  EXPECT_EQ(d["firmVer"], "");
  EXPECT_FALSE(d.contains("locationId"));  // no home selected
  EXPECT_FALSE(d.contains("groupId"));
  EXPECT_EQ(d["elementInfos"].size(), 4u);  // the non-decimal key stays in the map
  const auto& extra = d["extraInfo"];
  EXPECT_EQ(extra["seriesNo"], "SN42");
  EXPECT_EQ(extra["eventSupport"], nlohmann::json::parse("[9]"));
  EXPECT_EQ(extra["ipCamInf"],
            nlohmann::json::parse(R"({"port":554,"pwd":"secret","url":"10.0.0.5","usrId":"admin"})"));
  // The device service cached the camera before the completion ran.
  ASSERT_EQ(cache().allDevices().size(), 1u);
  EXPECT_FALSE(log.contains("secret"));
}

TEST_F(AddCameraTest, GroupAndSelectedHomeGoIntoTheRecord) {
  auto home = std::make_shared<KVXLocation>(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                            std::nullopt, std::string("home-1"));
  cache().setLocationList({home});
  cache().setSelectedLocation(home);
  camera->group =
      std::make_shared<KVXGroup>(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, std::nullopt, std::string("room-1"), std::vector<KVXDevice>{});
  camera->macAddress.reset();
  add(Reply{200, R"([{"uuid":"cam-uuid"}])"});
  const auto d = cloud.lastRequest().json()[0];
  EXPECT_EQ(d["locationId"], "home-1");
  EXPECT_EQ(d["groupId"], "room-1");
  EXPECT_FALSE(d.contains("mac"));
}

TEST_F(AddCameraTest, FailuresReportProgressTenAndFifty) {
  struct Case {
    const char* name;
    Reply reply;
    const char* message;
  };
  const Case cases[] = {
      {"empty list", Reply{200, "[]"}, "An error occurred, please try again later"},
      {"refused", Reply{500, "{}"}, "Bad request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    progress.clear();
    out.calls = 0;
    add(c.reply);
    EXPECT_EQ(out.calls, 1);
    EXPECT_EQ(out.message(), c.message);
    EXPECT_EQ(out.error->errorCode(), KVXErrorCode::addDeviceFailed);
    EXPECT_EQ(progress, (std::vector<std::int64_t>{10, 50}));
  }
}

TEST_F(AddCameraTest, WithoutTheCatalogueModelNothingIsSent) {
  cache().setProductList({});
  service->addCameraWith(
      camera, [this](std::int64_t p) { progress.push_back(p); }, out.completion());
  queue->runReady();
  EXPECT_EQ(out.calls, 1);
  EXPECT_EQ(out.message(), "An error occurred, please try again later");
  EXPECT_EQ(out.error->errorCode(), KVXErrorCode::addDeviceFailed);
  EXPECT_EQ(progress, std::vector<std::int64_t>{10});
  cloudSettled();
  EXPECT_EQ(cloud.requestCount(), 0u);
  // Without callbacks the flow runs the same.
  cache().setProductList({});
  service->addCameraWith(camera, nullptr, nullptr);
  cloudSettled();
  EXPECT_EQ(cloud.requestCount(), 0u);
}

}  // namespace
