// A Wi-Fi+BLE device set up end to end through the device service, on the
// simulated adapter with a simulated device that checks every frame, the
// loopback cloud, the real broker with the simulated hub, and the manual
// clock: both forms, the step table's cases, the time limits and the errors.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "dizodi/platform/ble/bluez/bluez_adapter.h"
#include "dizodi/platform/http/curl_http_client.h"
#include "dizodi/records/ble/sarn_certificates.h"
#include "dizodi/records/home/group.h"
#include "dizodi/records/home/location.h"
#include "dizodi/services/device/device_services.h"

#include "support/catalogue_fixture.h"
#include "support/held_answer.h"
#include "support/hub_fixture.h"
#include "support/loopback_cloud.h"
#include "support/private_dbus.h"
#include "support/rest_fixture.h"
#include "support/simulated_bluetooth.h"
#include "support/simulated_sarn_device.h"
#include "support/standin_bluez.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using dizodi::test::Reply;
using dizodi::test::SimulatedSarnDevice;
using namespace std::chrono_literals;

constexpr const char* kProduct = "3A175F7BDED3F0DB";  // Sarn_Plug in the catalogue fixture (category PLUG 4)
// Besides being the home's id in topics and JSON, this text goes through hex() for the frame
// expectations, giving the bytes A1 B2 C3. A replacement value must stay an even number of hex
// digits.
constexpr const char* kLocation = "a1b2c3";
// Mesh keys are 32 hex digits, so 16 bytes each once hex() has converted them. The delegate test
// also searches the log for the first ten digits of this key, so a change here must be repeated in
// that literal.
constexpr const char* kNetKey0 = "00112233445566778899aabbccddeeff";
constexpr const char* kNetKey1 = "ffeeddccbbaa99887766554433221100";
constexpr const char* kAppKey0 = "0123456789abcdef0123456789abcdef";
// What the cloud registers.
constexpr const char* kRegisteredPlug =
    R"([{"uuid":"0a0b0c0d","eid":7,"locationId":"a1b2c3","mac":"a4c138010203","productId":"3A175F7BDED3F0DB",)"
    R"("protocolCtl":20,"nwkAddr":"1234","elementIds":[1],"elementInfos":{"1":{"attrs":[1,2]}}}])";

// Dereferences the converted value without a check, so pass well-formed hex of even length only.
Bytes hex(const std::string& s) { return *hexStringToBytes(s); }

// Joins the parts of a setup run on one queue: the simulated adapter carries the device frames,
// the loopback cloud answers the registration, and the hub fixture's broker takes the MQTT side. A
// test normally makes a device, bends one of its flags, calls start(), pumps the queue until
// ended(), and then reads what the closures recorded.
class SarnSetupTest : public dizodi::test::HubFixture {
 protected:
  // Everything a setup reads is put in place before the test body runs: catalogue, HTTP client,
  // hosts, CA, product list, selected home and cloud answers. Tests for missing inputs then take
  // one piece away again, so a single absent value explains the error they see.
  SarnSetupTest() {
    dizodi::test::loadFixtureCatalogue();
    dizodi::platform::setHttpClient(std::make_shared<dizodi::platform::CurlHttpClient>());
    restContext.partner = cloud.baseURL() + "/partner/";
    restContext.installation = kInstallation;
    dizodi::HostSettings hosts;
    hosts.deviceAPI = "dev.example.com";
    restContext.hosts = std::make_shared<const dizodi::HostSettings>(hosts);
    // Only the first certificate is given. makeExpected() wants the same body for HTTPS and for
    // MQTT, so the runs also check that an absent second certificate is replaced by the first.
    dizodi::ble::setSarnCertificateSettings({broker.caPem(), std::nullopt});

    dataCache().setProductList({plugModel()});
    home({kNetKey0, kNetKey1}, {kAppKey0});

    // 4660 is 0x1234. The same number comes back as srcAddr in the registration body, as nwkAddr
    // "1234", and as the bytes 0x12 0x34 in the first join part, so these places have to change
    // together.
    cloud.reply("POST", "/partner/location/getmeshaddr", Reply{200, "4660"});
    cloud.reply("POST", "/partner/device/add", Reply{200, kRegisteredPlug});
    service = std::make_shared<KVXDeviceServices>(context());
    EXPECT_TRUE(connectMqtt());
  }
  // The hour is longer than the step limits tested here, so timers left by a test fire while the
  // fixture still exists. The HTTP client and the certificate settings are global to the process;
  // they are reset so the next test does not inherit them.
  ~SarnSetupTest() override {
    queue->advance(std::chrono::hours(1));
    queue->runUntil([] { return false; }, std::chrono::milliseconds(0));
    dizodi::platform::setHttpClient(nullptr);
    dizodi::ble::setSarnCertificateSettings({});
    queue->runReady();
  }

  // The plug's product model.
  static KVXProductModel plugModel() {
    KVXProductModel model;
    model.productID = kProduct;
    // The registration is expected to send productInfos [7,4,2]: the 7 that ends this list,
    // followed by the two numbers of categoryInfo.
    model.baseInfo = std::vector<std::int64_t>{1, 20, 7};
    model.categoryInfo = std::vector<std::int64_t>{4, 2};
    KVXProductModelExtraInfo extra;
    KVXDeviceElementInfo element;
    element.attrs = std::vector<std::int64_t>{1, 2};
    // The element is keyed "0" in the model, while the registration is expected to send elementIds
    // [1]. Its attributes 1 and 2 reappear at the end of the second join part.
    extra.elementInfos = std::map<std::string, KVXDeviceElementInfo>{{"0", element}};
    extra.features = std::vector<std::int64_t>{1};
    model.kvxProductExtraInfo = extra;
    return model;
  }

  // Selects a home with these mesh keys.
  void home(std::vector<std::string> networkKeys, std::vector<std::string> appKeys) {
    // Updates two sides at once: the cache the service reads and the keys a simulated device will
    // demand. Call it before makeDevice(), because a device takes its expected keys when it is
    // made. The uuid "0102-0304" corresponds to the mesh id bytes 01 02 03 04 in makeExpected().
    KVXbleMeshInfo mesh;
    mesh.uuid = "0102-0304";
    mesh.networkKeys = std::move(networkKeys);
    mesh.appKeys = std::move(appKeys);
    KVXLocationExtraInfo extra;
    extra.bleMesh = mesh;
    auto location = std::make_shared<KVXLocation>(std::nullopt, std::nullopt, std::nullopt, extra, std::nullopt,
                                                  std::nullopt, kLocation);
    dataCache().setLocationList({location});
    dataCache().setSelectedLocation(location);
    // The parameters were moved from above, so the keys are read back out of mesh, which is still
    // intact because extra took a copy.
    expected.networkKeys.clear();
    for (const auto& k : *mesh.networkKeys) expected.networkKeys.push_back(hex(k));
    expected.appKeys.clear();
    for (const auto& k : *mesh.appKeys) expected.appKeys.push_back(hex(k));
  }

  // Builds what a correct run must send, from the fixture's constants and the keys that home()
  // stored last. The product id appears in lower case in the update address, and its ending rev300
  // matches the last number of the firmware version 1.2.300.
  SimulatedSarnDevice::Expected makeExpected() {
    SimulatedSarnDevice::Expected e;
    e.otaAddress = "dev.example.com/api/cloudconfig/ota?from=device&path=3a175f7bded3f0db/rev300";
    e.host = "dev.example.com";
    e.userId = kUser;
    e.locationId = hex(kLocation);
    e.partnerId = kPartner;
    e.httpsCertificate = dizodi::ble::certificateBody(broker.caPem());
    e.mqttCertificate = e.httpsCertificate;
    e.mqttUrl = "1";
    e.mqttEndpoint = kEndpoint;
    // The port is read from the running broker, not fixed, so the expectation follows whatever
    // port it listens on.
    e.mqttPort = static_cast<std::uint16_t>(broker.port());
    e.meshId = {0x01, 0x02, 0x03, 0x04};
    e.networkKeys = expected.networkKeys;
    e.appKeys = expected.appKeys;
    // After three leading bytes come the element id 7 and the part number 2, then fields of tag,
    // length and value: 4 bytes for uuid 0a0b0c0d, 6 for the MAC and 16 for the rest, which
    // includes the address 12 34. That makes 5 + 6 + 8 + 18 = 37 bytes; a changed field needs its
    // length byte changed too.
    e.joinFirst = Bytes{0x0A, 0x04, 0x05, 7, 2, 0x01, 4, 0x0A, 0x0B, 0x0C, 0x0D, 0x21, 6, 0xA4, 0xC1, 0x38, 1, 2, 3,
                        0x45, 16,   0,    7, 0, 7,    0, 20,   0x12, 0x34, 0,    0,    0, 4,    0,    1,    0, 0};
    // Same leading bytes and element id, now with part number 3 in the fifth byte. One field of 8
    // bytes follows, so the part is 15 bytes long.
    e.joinSecond = Bytes{0x0A, 0x04, 0x05, 7, 3, 0x84, 8, 0, 1, 0, 4, 0, 1, 0, 2};
    return e;
  }

  // The keys are those home() stored last; a later home() call does not alter the expectations
  // this device was built with. Tests rely on that when they break the configuration after making
  // the device.
  std::unique_ptr<SimulatedSarnDevice> makeDevice() {
    auto e = makeExpected();
    return std::make_unique<SimulatedSarnDevice>(*bt.get(), kProduct, e);
  }

  // Stands in for a scan result, so a setup can start without a scan. The peripheral is the
  // device's own, which lets the service connect to it directly.
  KVXMeshScannedDevice scanned(const SimulatedSarnDevice& d) {
    KVXMeshScannedDevice s;
    s.id = kProduct;
    s.peripheral = d.peripheral();
    s.rssi = -60;
    s.productType = KVXProductType::Sarn_Plug;
    return s;
  }

  // Starts the closure form, recording what it reports.
  void start(const SimulatedSarnDevice& d) {
    // The closures write into the fixture's members and do not clear them, so results of several
    // runs add up unless the test resets them. Both the list closure and the Wi-Fi error closure
    // answer from inside the callback, which means the service has to accept a choice before its
    // own call returns.
    service->startConfigSarnDevice(
        scanned(d), [this](std::int64_t p) { progress.push_back(p); },
        [this](const std::vector<KVXWifiInfo>& list) {
          networks = list;
          if (chooseOnList) selection("Home", "secret");
        },
        selection,
        [this](std::optional<std::string> ssid, std::optional<std::string>, KVXWifiConnectionErrorType type) {
          wifiErrors.emplace_back(ssid.value_or("-"), type);
          selection("Home", "secret");
        },
        [this](std::optional<KVXDevice> d) {
          ++completions;
          record = std::move(d);
        },
        [this](KVXError e) { failures.push_back(e.description()); });
  }

  // A failed setup calls the completion closure too, with no device, so this is true after success
  // and failure alike. Look at failures or record to tell them apart.
  bool ended() const { return completions > 0; }

  // A delegate-form setup of a device that never answers the Wi-Fi scan,
  // once the scan request is out.
  std::unique_ptr<SimulatedSarnDevice> delegateSetupAtTheWifiScan() {
    // A delegate must be set on the service first, otherwise this form is refused and the wait for
    // "scan" fails. The caller has to keep the returned device, since the setup is still connected
    // to it.
    auto d = makeDevice();
    d->silentAt = "scan";
    service->startConfigSarnDevice(scanned(*d));
    EXPECT_TRUE(pumpUntil([&] { return !d->accepted.empty() && d->accepted.back() == "scan"; }));
    return d;
  }

  // The setup ended exactly once, with `error`, no device and the link let go.
  void expectEndedOnceWith(const std::string& error, const SimulatedSarnDevice& d) {
    // Checks running totals, so a test that runs several setups must zero completions and clear
    // failures before each one. An empty record matters as well: the completion closure has to
    // report no device.
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(failures, std::vector<std::string>{error});
    EXPECT_FALSE(record);
    EXPECT_FALSE(d.peripheral()->connected());
  }

  // Members are destroyed in reverse order, so the service goes before the cloud and the adapter
  // it works with. Keep that order when adding members.
  dizodi::test::SimulatedAdapter::Scoped bt;
  dizodi::test::LoopbackCloud cloud;
  std::shared_ptr<KVXDeviceServices> service;
  // Only the two key lists are filled here, by home(); makeExpected() supplies the other fields.
  SimulatedSarnDevice::Expected expected;

  // Empty until start() hands it to the service, which puts its own function here; calling it
  // passes on a network name and password. A later start() replaces it, so a test that wants the
  // earlier function must copy it first.
  std::function<void(std::string, std::string)> selection;
  // Set to false to leave the network list unanswered, so the test can choose later or not at all.
  bool chooseOnList = true;
  std::vector<std::int64_t> progress;
  std::vector<KVXWifiInfo> networks;
  std::vector<std::pair<std::string, KVXWifiConnectionErrorType>> wifiErrors;
  std::vector<std::string> failures;
  int completions = 0;
  std::optional<KVXDevice> record;
};

const std::vector<std::string> kWholeRun{"info", "firmware",    "identity", "ota",
                                         "scan", "credentials", "cloud",    "https 1"};

// The reference run, with nothing bent: it pins the progress values, the registration body and the
// join order together. When a step is added or moved, the same progress list has to change in the
// delegate test and in the BlueZ test.
TEST_F(SarnSetupTest, ClosureFormRunsEveryStepAndRegistersTheDevice) {
  auto device = makeDevice();
  // The hub's MQTT join must not be out before the first join part.
  std::optional<std::size_t> hubCommandsAtJoin;
  // The hook looks at frames as they are written. Third byte 0x05 with fifth byte 0x02 is the
  // first join part as joinFirst spells it; the second part has 3 there and so does not overwrite
  // the count. The length check keeps index 4 inside the frame.
  device->peripheral()->onWriteNow = [&](const dizodi::test::SimulatedPeripheral::Write& w) {
    if (w.value.size() > 4 && w.value[2] == 0x05 && w.value[4] == 0x02) hubCommandsAtJoin = hub.commands().size();
  };
  start(*device);
  ASSERT_TRUE(pumpUntil([&] { return ended(); }));
  EXPECT_TRUE(device->rejected.empty()) << device->rejected.front();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(completions, 1);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->uuid, "0a0b0c0d");
  // Repeats are part of the expectation: 46 is reported three times. The values never go down, and
  // 100 comes last.
  EXPECT_EQ(progress, (std::vector<std::int64_t>{3,  11, 11, 19, 19, 26, 26, 34, 34, 46, 46, 46, 53,
                                                 53, 61, 61, 69, 69, 76, 76, 84, 84, 92, 92, 100}));
  ASSERT_EQ(networks.size(), 2u);
  EXPECT_EQ(networks[0].ssid(), "Home");
  EXPECT_EQ(networks[0].authType, KVXWifiAuthenticationMethod::WIFI_AUTH_WPA2_PSK);
  EXPECT_EQ(networks[0].rssi, 200);
  EXPECT_EQ(device->accepted.back(), "join 3");
  EXPECT_FALSE(device->peripheral()->connected());

  // The registration: the home's next address, the device's MAC and firmware code.
  const auto body = cloud.requestsTo("/partner/device/add").at(0).json().at(0);
  // The answer "4660" was text; the registration must send it as a number.
  EXPECT_EQ(body["srcAddr"], 4660);
  EXPECT_EQ(body["nwkAddr"], "1234");
  EXPECT_EQ(body["mac"], "a4c138010203");
  // 66048 is 0x010200, that is 1 * 65536 + 2 * 256, so the 1 and 2 of version 1.2.300 are in it
  // and the 300 is not.
  EXPECT_EQ(body["firmCode"], 66048);
  EXPECT_EQ(body["firmVer"], "1.2.300");
  EXPECT_EQ(body["locationId"], kLocation);
  EXPECT_EQ(body["productInfos"], nlohmann::json::parse("[7,4,2]"));
  EXPECT_EQ(body["elementIds"], nlohmann::json::parse("[1]"));
  EXPECT_EQ(body["extraInfo"]["bleMesh"]["appKeys"], nlohmann::json::parse(std::string("[\"") + kAppKey0 + "\"]"));
  // The first join part went to the device before the hub's join announcement.
  ASSERT_TRUE(hubCommandsAtJoin);
  // The count was taken while the first join part was being written, so any growth after it is a
  // command sent later. The topic is built from home a1b2c3 and element id 7, both from the
  // cloud's answer.
  EXPECT_TRUE(pumpUntil([&] { return hub.commands().size() > *hubCommandsAtJoin; }));
  EXPECT_EQ(hub.commands().back().topic, topic("dev/a1b2c3/7/cmd"));
}

// A setup whose user signs out while the home's next address is asked
// registers nothing (the registration would go under the next user's token):
// it ends once, as every request of a user who left does.
TEST_F(SarnSetupTest, ASetupWhoseUserSignedOutMeanwhileRegistersNothing) {
  // The cloud's answer is held back so the sign-out falls between question and answer. The address
  // released afterwards is a valid one, so the setup must stop because of the session and not
  // because of a bad answer.
  dizodi::test::HeldAnswer held;
  cloud.handle("POST", "/partner/location/getmeshaddr", held.handler("4660"));
  auto device = makeDevice();
  start(*device);
  ASSERT_TRUE(pumpUntil([&] { return held.asked(); }));
  signOut("T2");
  held.release();
  ASSERT_TRUE(pumpUntil([&] { return ended(); }));
  // Absence of a request proves nothing while one may still be on its way, so the cloud traffic is
  // settled before the check.
  cloudSettled(cloud);
  expectEndedOnceWith(KVXError::unAuthenticated().description(), *device);
  EXPECT_TRUE(cloud.requestsTo("/partner/device/add").empty());
}

// The app's delegate: names the device "Lamp" in room g1 and chooses Home.
struct RecordingDelegate : KVXSarnDelegate {
  // With answer true the handler is called inside this callback; with answer false it is kept in
  // named, and the setup waits for the test to call it. asked counts how often the app was
  // questioned.
  void didConnectDeviceSuccess(std::function<void(std::optional<std::string>, std::optional<std::string>)> h) override {
    ++asked;
    if (answer)
      h("Lamp", "g1");
    else
      named = std::move(h);
  }
  // Chooses at once, so a delegate-form run needs no further input here.
  void didScannedWifiInfo(const std::vector<KVXWifiInfo>& list,
                          std::function<void(std::string, std::string)> h) override {
    networks = list;
    h("Home", "secret");
  }
  void didUpdateProgessing(std::int64_t percent) override { progress.push_back(percent); }
  void didFailedToConnectWifi(std::optional<std::string>, std::optional<std::string>,
                              KVXWifiConnectionErrorType) override {
    ++wifiErrors;
  }
  // Success and failure both arrive here, so finished must end at 1 in either case. An error is
  // added to the list while record is overwritten, empty on failure.
  void didFinishAddSarnDevice(std::optional<KVXDevice> response, std::optional<KVXError> error) override {
    ++finished;
    record = std::move(response);
    if (error) errors.push_back(error->description());
  }
  bool answer = true;  // else the app names the device later, through `named`
  std::function<void(std::optional<std::string>, std::optional<std::string>)> named;
  int asked = 0, wifiErrors = 0, finished = 0;
  std::vector<KVXWifiInfo> networks;
  std::vector<std::int64_t> progress;
  std::optional<KVXDevice> record;
  std::vector<std::string> errors;
};

TEST_F(SarnSetupTest, DelegateFormAsksForTheLabelAndGroupAndLogsNoSecret) {
  dataCache().setGroupList(
      {std::make_shared<KVXGroup>(std::nullopt, std::int64_t{0}, std::nullopt, kLocation, std::nullopt, std::int64_t{9},
                                  std::nullopt, std::nullopt, "g1", std::vector<KVXDevice>{})});
  auto app = std::make_shared<RecordingDelegate>();
  service->setSarnDelegate(app);
  auto device = makeDevice();
  service->startConfigSarnDevice(scanned(*device));
  ASSERT_TRUE(pumpUntil([&] { return app->finished > 0; }));
  EXPECT_TRUE(device->rejected.empty()) << device->rejected.front();
  EXPECT_TRUE(app->errors.empty()) << app->errors.front();
  EXPECT_EQ(app->finished, 1);
  EXPECT_EQ(app->asked, 1);
  ASSERT_TRUE(app->record);
  EXPECT_EQ(app->progress, (std::vector<std::int64_t>{3,  11, 11, 19, 19, 26, 26, 34, 34, 46, 46, 46, 53,
                                                      53, 61, 61, 69, 69, 76, 76, 84, 84, 92, 92, 100}));
  const auto body = cloud.requestsTo("/partner/device/add").at(0).json().at(0);
  EXPECT_EQ(body["label"], "Lamp");
  EXPECT_EQ(body["groupId"], "g1");

  // No line of the run carries the password, a key or the certificate.
  EXPECT_TRUE(log.contains("----sendSetWifiSsidPwdRequestMessage)"));
  // Parts carry at most 116 bytes of the certificate. Characters 64 to 103 lie inside the first
  // part, so a log line that printed that part as text would contain this piece unbroken.
  const auto certificatePiece = dizodi::ble::certificateBody(broker.caPem()).substr(64, 40);
  for (const auto& line : log.lines()) {
    // The ten digits 0011223344 are the start of the first network key and catch a line that
    // prints a shortened key, which the search for the full key would miss.
    for (const std::string& secret : {std::string("secret"), std::string(kNetKey0), std::string(kAppKey0),
                                      std::string("0011223344"), certificatePiece}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// The app names the device after its user signed out and another signed in:
// the setup carries the session it began in, so nothing of it goes out under
// the next user's token, and it ends once.
TEST_F(SarnSetupTest, ADeviceNamedAfterItsUserSignedOutRegistersNothing) {
  // The app holds the naming handler across the sign-out, so the setup is waiting on the app, with
  // no cloud request open, when its user changes.
  auto app = std::make_shared<RecordingDelegate>();
  app->answer = false;
  service->setSarnDelegate(app);
  auto device = makeDevice();
  service->startConfigSarnDevice(scanned(*device));
  ASSERT_TRUE(pumpUntil([&] { return app->named != nullptr; }));
  signOut("T2");
  // With the same home and the same keys back in the cache, a comparison of homes would find no
  // difference. Only the session the setup started in tells the two users apart.
  home({kNetKey0, kNetKey1}, {kAppKey0});  // the next user holds the same home
  app->named("Lamp", "g1");
  ASSERT_TRUE(pumpUntil([&] { return app->finished > 0; }));
  cloudSettled(cloud);
  EXPECT_EQ(app->finished, 1);
  EXPECT_EQ(app->errors, std::vector<std::string>{KVXError::unAuthenticated().description()});
  // The run has to stop before it asks for an address, not merely before it registers.
  EXPECT_TRUE(cloud.requestsTo("/partner/location/getmeshaddr").empty());
  EXPECT_TRUE(cloud.requestsTo("/partner/device/add").empty());
}

// Who signs in after the user who started a setup signed out.
enum class NextUser { nobody, sameHome, sameHomeIdOwnKeys };

// One row is a point in the setup paired with what the cache holds afterwards. Apart from
// "choice", the names are those the simulated device gives to the requests it accepts.
struct SignOutRow {
  const char* at;  // the request the device has just taken; "choice": while the app chooses a network
  NextUser next;
};

// GoogleTest accepts only letters, digits and underscores in these names, so "https 1" with
// sameHome becomes "https_1_SameHome". The texts in next are indexed by the enum's value and must
// stay in its order.
std::string rowName(const ::testing::TestParamInfo<SignOutRow>& info) {
  std::string at = info.param.at;
  std::replace(at.begin(), at.end(), ' ', '_');
  const char* next[] = {"Nobody", "SameHome", "SameHomeIdOwnKeys"};
  return at + "_" + next[static_cast<int>(info.param.next)];
}

class SarnSignOutTest : public SarnSetupTest, public ::testing::WithParamInterface<SignOutRow> {
 protected:
  // These values differ from the first user's, so finding one of them in a frame can only mean
  // that the next user's data was read.
  static constexpr const char* kNextUser = "next-user-5c1e";
  static constexpr const char* kNextPartner = "next-partner-9d7a";
  static constexpr const char* kNextNetKey = "abababababababababababababababab";
  static constexpr const char* kNextAppKey = "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd";

  // The user signs out; the row's next user signs in with a home of their own.
  void signOutAndSignInNext() {
    // The count is taken before the sign-out starts, so a frame written in reaction to it already
    // counts as one too many in the final comparison.
    writesAtSignOut = device->peripheral()->writes.size();
    switch (GetParam().next) {
      case NextUser::nobody:
        signOut();
        return;
      case NextUser::sameHome:
        // The next user gets a full configuration, product list and home. A setup that wrongly ran
        // on would therefore lack nothing, and could not end by luck with an error about a missing
        // input.
        signOut("T2");
        configure(broker.caPem(), broker.port(), kNextUser, std::string(kNextPartner));
        dataCache().setProductList({plugModel()});
        home({kNetKey0, kNetKey1}, {kAppKey0});
        return;
      case NextUser::sameHomeIdOwnKeys:
        signOut("T2");
        configure(broker.caPem(), broker.port(), kNextUser, std::string(kNextPartner));
        dataCache().setProductList({plugModel()});
        // The home keeps the id a1b2c3 but has other keys, which catches a check that compares the
        // home's id alone.
        home({kNextNetKey}, {kNextAppKey});
        return;
    }
  }

  std::unique_ptr<SimulatedSarnDevice> device;
  std::size_t writesAtSignOut = 0;
};

// A sign-out at any step before the registration ends the setup there, once,
// with "You are not logged in": nothing more is written to the device (also
// when the device answers, or the app chooses a network, afterwards), nothing
// goes to the cloud, and nothing of the next user's data is read.
TEST_P(SarnSignOutTest, ASignOutEndsTheSetupAtOnceAndNothingMoreGoesOut) {
  const std::string at = GetParam().at;
  device = makeDevice();
  bool signedOut = false;
  if (at == "choice") {
    chooseOnList = false;
  } else {
    device->onRequest = [&](const std::string& name) {
      // The flag is set before the sign-out runs, so a repeated request of the same name cannot
      // sign out a second time.
      if (name != at || signedOut) return;
      signedOut = true;
      signOutAndSignInNext();
    };
  }
  start(*device);
  if (at == "choice") {
    ASSERT_TRUE(pumpUntil([&] { return !networks.empty(); }));
    signedOut = true;
    signOutAndSignInNext();
  }
  // Ended at the sign-out: no time passes.
  ASSERT_TRUE(pumpUntil([&] { return signedOut && ended(); }));
  expectEndedOnceWith(KVXError::unAuthenticated().description(), *device);

  // The app chooses a network late; then a marker posted after everything.
  selection("Home", "secret");
  bool marker = false;
  queue->post([&] { marker = true; });
  ASSERT_TRUE(pumpUntil([&] { return marker; }));
  settleAll(cloud);
  // An hour passes the limit of whichever step was open, so a timer that outlived the setup would
  // fire here. The later check that the log has no "Timeout for request status" shows that it was
  // gone.
  queue->advance(1h);
  queue->runReady();
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(device->peripheral()->writes.size(), writesAtSignOut);
  EXPECT_TRUE(cloud.requestsTo("/partner/location/getmeshaddr").empty());
  EXPECT_TRUE(cloud.requestsTo("/partner/device/add").empty());
  EXPECT_FALSE(log.contains("Timeout for request status"));
  // No frame the device was given carries the next user's data.
  for (const auto& write : device->peripheral()->writes) {
    // User and partner ids would travel as text, so the frame is searched as a string; the keys
    // would travel as raw bytes and are searched in binary below.
    const std::string bytes(write.value.begin(), write.value.end());
    for (const std::string& next : {std::string(kNextUser), std::string(kNextPartner)}) {
      EXPECT_EQ(bytes.find(next), std::string::npos) << bytesToHexString(write.value);
    }
    for (const auto& key : {hex(kNextNetKey), hex(kNextAppKey)}) {
      EXPECT_EQ(std::search(write.value.begin(), write.value.end(), key.begin(), key.end()), write.value.end());
    }
  }
}

// The lambda runs once and yields 13 points times 3 next users, 39 tests. "choice" lies between
// "scan" and "credentials", where the app and not the device is being waited for.
INSTANTIATE_TEST_SUITE_P(EachStepBeforeTheRegistration, SarnSignOutTest, ::testing::ValuesIn([] {
                           std::vector<SignOutRow> rows;
                           for (const char* at :
                                {"info", "firmware", "identity", "ota", "scan", "choice", "credentials", "cloud",
                                 "https 1", "mqtt url", "mqtt 1", "mesh info", "net key 1"}) {
                             for (auto next : {NextUser::nobody, NextUser::sameHome, NextUser::sameHomeIdOwnKeys})
                               rows.push_back({at, next});
                           }
                           return rows;
                         }()),
                         rowName);

TEST_F(SarnSetupTest, DelegateFormRefusals) {
  auto device = makeDevice();
  service->startConfigSarnDevice(scanned(*device));  // no sarnDelegate: refused, logged
  queue->runReady();
  EXPECT_EQ(device->peripheral()->connectCount(), 0);
  EXPECT_TRUE(log.contains("no sarnDelegate"));

  auto app = std::make_shared<RecordingDelegate>();
  service->setSarnDelegate(app);
  auto unknown = scanned(*device);
  unknown.id = "8121E377F2556066";  // in the catalogue, but no cached model
  service->startConfigSarnDevice(unknown);
  queue->runReady();
  // The refusal reaches the delegate through the normal finish call without a connection being
  // tried, so the app needs no separate path for it.
  EXPECT_EQ(app->finished, 1);
  EXPECT_EQ(app->errors, std::vector<std::string>{"Product Id unsupported"});
  EXPECT_EQ(device->peripheral()->connectCount(), 0);
}

TEST_F(SarnSetupTest, WrongPasswordThenRightAndAWrongCountAck) {
  auto device = makeDevice();
  // The refusal leads to one Wi-Fi error, whose closure in start() chooses "Home" again. That is
  // why "credentials" is accepted twice and the run still ends with a device.
  device->refuseFirstPassword = true;
  device->wrongCountOnce = true;
  device->earlierPartAckOnce = true;
  start(*device);
  ASSERT_TRUE(pumpUntil([&] { return ended(); }));
  EXPECT_TRUE(failures.empty()) << failures.front();
  ASSERT_EQ(wifiErrors.size(), 1u);
  EXPECT_EQ(wifiErrors[0], std::make_pair(std::string("Home"), KVXWifiConnectionErrorType::PASSWORD_WRONG));
  EXPECT_EQ(std::count(device->accepted.begin(), device->accepted.end(), "credentials"), 2);
  // The acknowledgements [N-1, 1] and, once part 2 was sent, [N, 1] again
  // were passed over: each part went once.
  EXPECT_EQ(std::count(device->accepted.begin(), device->accepted.end(), "https 1"), 1);
  EXPECT_EQ(std::count(device->accepted.begin(), device->accepted.end(), "https 2"), 1);
  EXPECT_TRUE(record);
}

TEST_F(SarnSetupTest, SilenceEndsTheSetupAfterTenSecondsOnce) {
  auto device = makeDevice();
  device->silentAt = "identity";
  start(*device);
  ASSERT_TRUE(pumpUntil([&] { return !device->accepted.empty() && device->accepted.back() == "identity"; }));
  // Work already posted is run before the clock moves, so that the step's timer is in place when
  // the time is measured. The two advances then set the limit exactly: still open at 9999 ms,
  // ended at 10000 ms.
  queue->runReady();
  queue->advance(9999ms);
  EXPECT_FALSE(ended());
  queue->advance(1ms);
  expectEndedOnceWith("Timeout for request status", *device);
  queue->advance(1h);
  EXPECT_EQ(completions, 1);
}

TEST_F(SarnSetupTest, EachStepWaitsItsOwnLimit) {
  // Connecting 15 s, an answer 10 s, the Wi-Fi scan 30 s, the network status 60 s.
  const struct {
    const char* name;
    std::optional<std::string> silentAt;  // none: the device refuses the connection
    std::chrono::milliseconds limit;
  } cases[] = {
      {"connect", std::nullopt, 15s},
      {"answer", "identity", 10s},
      {"wifi scan", "scan", 30s},
      {"network status", "credentials", 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters and the log outlive a case; without the reset the second case would see two
    // completions and could match an old log line.
    completions = 0;
    failures.clear();
    log.clear();
    auto device = makeDevice();
    device->silentAt = c.silentAt;
    if (!c.silentAt) device->peripheral()->connectable = false;
    start(*device);
    if (c.silentAt) {
      ASSERT_TRUE(pumpUntil([&] { return !device->accepted.empty() && device->accepted.back() == *c.silentAt; }));
    } else {
      // A refused connection is logged but does not end the setup, so the log line is the only
      // sign that the attempt is over. The end still comes from the 15-second limit.
      ASSERT_TRUE(pumpUntil([&] { return log.contains("Failed to connect to peripheral"); }));
    }
    queue->runReady();
    queue->advance(c.limit - 1ms);
    EXPECT_FALSE(ended());
    queue->advance(1ms);
    expectEndedOnceWith("Timeout for request status", *device);
  }
}

TEST_F(SarnSetupTest, ADisconnectedDeviceEndsTheSetupAtTheTimeLimit) {
  auto device = makeDevice();
  device->disconnectAt = "firmware";
  start(*device);
  ASSERT_TRUE(pumpUntil([&] { return !device->accepted.empty() && device->accepted.back() == "firmware"; }));
  queue->runReady();
  EXPECT_FALSE(device->peripheral()->connected());
  // Losing the link is not reported as an error of its own: the setup stays open until the
  // 10-second wait for the answer runs out.
  queue->advance(10s);
  expectEndedOnceWith("Timeout for request status", *device);
}

TEST_F(SarnSetupTest, AnHourChoosingANetworkEndsNothing) {
  chooseOnList = false;
  auto device = makeDevice();
  start(*device);
  ASSERT_TRUE(pumpUntil([&] { return !networks.empty(); }));
  // No limit runs while the user is looking at the list. The setup must also still be usable
  // afterwards, which the rest of the test shows by finishing it.
  queue->advance(1h);
  EXPECT_FALSE(ended());
  selection("Home", "secret");
  ASSERT_TRUE(pumpUntil([&] { return ended(); }));
  EXPECT_TRUE(record);
  EXPECT_TRUE(failures.empty()) << failures.front();
}

TEST_F(SarnSetupTest, MissingInputsEndTheSetupWithTheirError) {
  // prepare removes one input; lastRequest names the last request the device accepted before the
  // setup ended, which fixes where the check takes place. A null lastRequest skips that check, and
  // must be used when the device may have accepted nothing, since back() needs a non-empty list.
  struct Case {
    const char* error;
    std::function<void()> prepare;
    const char* lastRequest;
  };
  const std::vector<Case> cases{
      {"The MQTT broker is not configured",
       [this] {
         // Only the host list is emptied in a copy of the cached information, so the other values
         // stay valid and the broker alone is missing.
         auto info = *dataCache().appBaseInfo();
         info.kvxMqttHosts.clear();
         dataCache().setAppBaseInfo(info);
       },
       nullptr},
      {"The selected home has no mesh keys", [this] { home({}, {}); }, nullptr},
      {"The device CA certificate is not configured", [] { dizodi::ble::setSarnCertificateSettings({}); }, "cloud"},
      {"The certificate is not a valid CA certificate",
       [] {
         dizodi::ble::setSarnCertificateSettings({std::string("not a certificate"), {}});
       },
       "cloud"},
      {"Cannot get mesh address",
       [this] {
         // 70000 is above 65535 and does not fit the two bytes an address has in the join part, so
         // it must be refused although the request itself succeeded.
         cloud.reply("POST", "/partner/location/getmeshaddr", Reply{200, "70000"});
       },
       "app key 0"},
      {"The device API host is not configured",
       [this] { restContext.hosts = std::make_shared<const dizodi::HostSettings>(); }, "identity"},
      // Started before the product list or the user's information is loaded.
      {"The device's product is not in the product list", [this] { dataCache().setProductList({}); }, "identity"},
      {"The user information is not loaded", [this] { configure(broker.caPem(), broker.port(), ""); }, "credentials"},
      // The cloud answers the registration with no device.
      {"The cloud registered no device",
       [this] {
         cloud.reply("POST", "/partner/device/add", Reply{200, "[]"});
       },
       "app key 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The device is made before prepare runs, so it still expects the good keys even in the case
    // that empties the home.
    auto device = makeDevice();
    c.prepare();
    completions = 0;
    failures.clear();
    start(*device);
    ASSERT_TRUE(pumpUntil([&] { return ended(); }));
    expectEndedOnceWith(c.error, *device);
    if (c.lastRequest) {
      EXPECT_EQ(device->accepted.back(), c.lastRequest);
    }
    // Back to a good configuration.
    configure(broker.caPem(), broker.port());
    // Each input is restored whichever case ran. A new case that changes something else has to
    // undo it here too, or the cases after it will end with the wrong error.
    dataCache().setProductList({plugModel()});
    home({kNetKey0, kNetKey1}, {kAppKey0});
    dizodi::ble::setSarnCertificateSettings({broker.caPem(), std::nullopt});
    cloud.reply("POST", "/partner/location/getmeshaddr", Reply{200, "4660"});
    cloud.reply("POST", "/partner/device/add", Reply{200, kRegisteredPlug});
    dizodi::HostSettings hosts;
    hosts.deviceAPI = "dev.example.com";
    restContext.hosts = std::make_shared<const dizodi::HostSettings>(hosts);
  }
}

TEST_F(SarnSetupTest, NetworkKeysOnlyAndAnEarlyJoinAck) {
  // Has to come before makeDevice(), so that the device expects two network keys and no app key.
  home({kNetKey0, kNetKey1}, {});
  auto device = makeDevice();
  device->onRequest = [&](const std::string& name) {
    // A join acknowledgement before the device is registered is passed over.
    if (name == "net key 1") device->send(SimulatedSarnDevice::frame(0x0E, 0x04, 0x05, {7, 2}));
  };
  start(*device);
  ASSERT_TRUE(pumpUntil([&] { return ended(); }));
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_TRUE(device->rejected.empty()) << device->rejected.front();
  // The early acknowledgement {7, 2} names element 7 and part 2, just what the real one will say.
  // One "join 2" shows that it was neither taken as the answer in advance nor the cause of a
  // second send.
  EXPECT_EQ(std::count(device->accepted.begin(), device->accepted.end(), "join 2"), 1);
  EXPECT_EQ(std::count(device->accepted.begin(), device->accepted.end(), "app key 0"), 0);
}

TEST_F(SarnSetupTest, AChoiceAfterTheCredentialsStepIsOnlyStored) {
  auto device = makeDevice();
  // The silent device holds the setup just past the credentials step, which gives the late choice
  // a fixed moment to arrive.
  device->silentAt = "cloud";
  start(*device);
  ASSERT_TRUE(pumpUntil([&] { return !device->accepted.empty() && device->accepted.back() == "cloud"; }));
  selection("Other", "x");
  queue->runReady();
  // A choice that was acted on would have put a second "credentials" at the end of this list.
  EXPECT_EQ(device->accepted.back(), "cloud");
  EXPECT_EQ(std::count(device->accepted.begin(), device->accepted.end(), "credentials"), 1);
}

TEST_F(SarnSetupTest, CancelEndsTheSetupOnceAndLeavesItsClosuresInert) {
  auto device = makeDevice();
  device->silentAt = "scan";
  chooseOnList = false;
  service->cancelSarnConfig();  // no setup under way: nothing to report
  start(*device);
  ASSERT_TRUE(pumpUntil([&] { return !device->accepted.empty() && device->accepted.back() == "scan"; }));
  // A copy of the function as an app might still hold it. Called after the cancel, it must neither
  // write to the device nor report anything.
  auto oldSelection = selection;
  const auto progressBefore = progress;
  service->cancelSarnConfig();
  queue->runReady();
  expectEndedOnceWith("The add was cancelled", *device);
  oldSelection("Home", "secret");
  service->cancelSarnConfig();
  queue->advance(1h);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(progress, progressBefore);
  EXPECT_TRUE(networks.empty());
  EXPECT_EQ(device->accepted.back(), "scan");

  // The delegate form hears it once too.
  auto app = std::make_shared<RecordingDelegate>();
  service->setSarnDelegate(app);
  auto other = delegateSetupAtTheWifiScan();
  service->cancelSarnConfig();
  queue->advance(1h);
  // The delegate is told once even though an hour passes after the cancel, so the open scan limit
  // must have ended with the setup.
  EXPECT_EQ(app->finished, 1);
  EXPECT_EQ(app->errors, std::vector<std::string>{"The add was cancelled"});
  EXPECT_FALSE(other->peripheral()->connected());
}

TEST_F(SarnSetupTest, ANewerSetupEndsTheEarlierOneOnce) {
  auto first = makeDevice();
  first->silentAt = "scan";
  chooseOnList = false;
  start(*first);
  ASSERT_TRUE(pumpUntil([&] { return !first->accepted.empty() && first->accepted.back() == "scan"; }));
  // Both setups share the fixture's closures. The choice is switched back on only once the first
  // device is stuck at the scan, so it is the second setup's list that gets answered.
  chooseOnList = true;
  auto second = makeDevice();
  start(*second);
  // The newer setup runs on while the first one is ended, so both ends are
  // checked together: the first once with the error, the second with its device.
  ASSERT_TRUE(pumpUntil([&] { return completions == 2; }));
  EXPECT_EQ(failures, std::vector<std::string>{"The setup was replaced by a newer one"});
  // Both completions write to this one member, so a device in it also shows that the first setup's
  // empty completion came before the second's.
  EXPECT_TRUE(record);
  EXPECT_FALSE(first->peripheral()->connected());
  EXPECT_EQ(first->accepted.back(), "scan");
}

TEST_F(SarnSetupTest, WithoutABackendTheSetupEndsOnceWithTheBluetoothError) {
  // Made while the simulated adapter is still installed, so the scan result has a real peripheral
  // and the missing adapter is the one thing wrong.
  auto device = makeDevice();
  dizodi::platform::setBluetoothAdapter(nullptr);
  auto bare = std::make_shared<KVXDeviceServices>(context());
  // start() works on this member, so it has to point to the service created after the adapter was
  // removed.
  service = bare;
  start(*device);
  queue->runReady();
  expectEndedOnceWith("CBCentralManager status: unsupported. cannot to start scan", *device);
}

// ---- certificate updates ----

class SarnCertificateTest : public SarnSetupTest {
 protected:
  // Adds two registered devices of the same home with element ids 7 and 8, which gives them
  // separate command topics. The MAC is in capitals here, while the cloud's registration has it in
  // small letters.
  SarnCertificateTest() {
    KVXDevice d;
    d.uuid = "dev1";
    d.locationID = kLocation;
    d.eid = 7;
    d.productID = kProduct;
    d.mac = "A4C138010203";
    KVXDevice other = d;
    other.uuid = "dev2";
    other.eid = 8;
    dataCache().setAllDevices({d, other});
    // Rounds up to parts of 116 bytes: a body of 1160 bytes gives 1275 / 116 = 10 parts, one of
    // 1161 gives 1276 / 116 = 11.
    parts = static_cast<std::size_t>((dizodi::ble::certificateBody(broker.caPem()).size() + 115) / 116);
  }
  // The certificate parts the hub received on `t`: their [count, number].
  std::vector<Bytes> partsOn(const std::string& t) {
    // Bytes 3 and 4 of the payload hold the number of parts and the part's own number. Shorter
    // payloads are skipped so that these reads stay in bounds, and the order of arrival is kept.
    std::vector<Bytes> out;
    for (const auto& c : hub.commands()) {
      if (c.topic == t && c.payload.size() > 4) out.push_back(Bytes{c.payload[3], c.payload[4]});
    }
    return out;
  }
  std::size_t parts = 0;
};

TEST_F(SarnCertificateTest, OverMqttEachPartIsAnExchangeWithTheHub) {
  // The hub confirms Setting commands only. Every part needs such an answer before the next one
  // goes out, so without this script both updates would stop at their first part.
  hub.setScript([this](const dizodi::test::MqttMessage& command, const KVXIotMessage& frame) {
    std::vector<dizodi::test::HubReply> replies;
    if (frame.cmdSection == KVXIotMessageSectionCmd::Setting) {
      replies.push_back({hub.userEventTopic(), hub.replyFrame(command.payload, KVXIotMessageCmdType::NOTIFY_SUCESSS)});
    }
    return replies;
  });
  dizodi::test::Outcome<bool> first, second;
  service->sendCertficateViaMqttToDeviceWith("dev1", std::nullopt, first.completion());
  // Started while the first update is still open, so the two run side by side. Each topic must
  // nevertheless carry a complete sequence in order, from {parts, 1} to {parts, parts}.
  service->sendCertficateViaMqttToDeviceWith("dev2", std::nullopt, second.completion());
  ASSERT_TRUE(pumpUntil([&] { return first.calls == 1 && second.calls == 1; }));
  EXPECT_EQ(first.value, true) << first.message();
  EXPECT_EQ(second.value, true) << second.message();
  for (const auto* t : {"dev/a1b2c3/7/cmd", "dev/a1b2c3/8/cmd"}) {
    const auto got = partsOn(topic(t));
    ASSERT_EQ(got.size(), parts) << t;
    for (std::size_t i = 0; i < parts; ++i) {
      EXPECT_EQ(got[i], (Bytes{static_cast<std::uint8_t>(parts), static_cast<std::uint8_t>(i + 1)}));
    }
  }

  dizodi::test::Outcome<bool> missing;
  service->sendCertficateViaMqttToDeviceWith("nope", std::nullopt, missing.completion());
  queue->runReady();
  ASSERT_EQ(missing.calls, 1);
  EXPECT_EQ(missing.message(), "Cannot find root device");
  EXPECT_EQ(missing.error->errorCode(), KVXErrorCode::deviceNotFoundOrDeleted);
}

// Each part goes to the device's hub only in one of the user's homes and
// only to an element address: a device without a home (absent or empty) or
// without an eid is refused at once with nothing sent (the first part of a
// later update is the first command the hub hears), and an update whose user
// signed out after a part sends no further part.
TEST_F(SarnCertificateTest, OverMqttOnlyAHubOfTheUsersHomesIsSentAPart) {
  const std::string refused = "The hub's home is not one of the user's homes.";
  struct Shape {
    const char* name;
    std::optional<std::string> home;
    std::optional<std::int64_t> eid;
    std::string refusal;
  };
  const std::vector<Shape> shapes = {
      {"no home", std::nullopt, 8, refused},
      {"an empty home", "", 8, refused},
      {"no eid", kLocation, std::nullopt, "The device has no element id."},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    auto odd = *dataCache().deviceWithUuid("dev2");
    odd.uuid = "odd";
    odd.mac.reset();
    odd.locationID = shape.home;
    odd.eid = shape.eid;
    dataCache().updateDevice(odd);
    dizodi::test::Outcome<bool> out;
    service->sendCertficateViaMqttToDeviceWith("odd", std::nullopt, out.completion());
    queue->runReady();
    ASSERT_EQ(out.calls, 1);
    // On this path a failure gives the value false together with an error, not an empty value.
    EXPECT_EQ(out.value, false);
    EXPECT_EQ(out.message(), shape.refusal);
  }

  dizodi::test::Outcome<bool> out;
  service->sendCertficateViaMqttToDeviceWith("dev1", std::nullopt, out.completion());
  // The command count covers the whole test, so exactly one command here also proves that the
  // three refused updates sent nothing.
  ASSERT_TRUE(pumpUntil([&] { return hub.commands().size() == 1; }));
  // No script is set, so the update waits after its first part. The user's data goes first and the
  // confirmation follows by hand, which makes the check before the second part the one under test.
  dataCache().clearUserData();
  ASSERT_TRUE(hub.publish(hub.userEventTopic(),
                          hub.replyFrame(hub.commands()[0].payload, KVXIotMessageCmdType::NOTIFY_SUCESSS)));
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  EXPECT_EQ(out.value, false);
  EXPECT_EQ(out.message(), refused);
  EXPECT_EQ(partsOn(topic("dev/a1b2c3/7/cmd")).size(), 1u);
  EXPECT_EQ(hub.commands().size(), 1u);
}

TEST_F(SarnCertificateTest, OverMqttAForeignOrFailedAnswerWaitsOutThreeSeconds) {
  hub.setScript([this](const dizodi::test::MqttMessage& command, const KVXIotMessage&) {
    auto foreign = hub.replyFrame(command.payload, KVXIotMessageCmdType::NOTIFY_SUCESSS);
    // Flipping all bits of the byte guarantees a different value, so this reply, though marked
    // successful, can never match the command.
    foreign[7] ^= 0xFF;  // another transaction id
    return std::vector<dizodi::test::HubReply>{
        {hub.userEventTopic(), hub.replyFrame(command.payload, KVXIotMessageCmdType::NOTIFY_ERROR)},
        {hub.userEventTopic(), foreign}};
  });
  int seen = 0;
  auto observer = std::make_shared<int>(0);
  // Counts the messages that reached the client. The clock is moved only after both replies are
  // in, since otherwise the three seconds could pass before the replies had been looked at.
  mqtt->evtTopicDidReceiveMessage.addObserver(observer, {KVXObservableOptions::new_},
                                              [&seen](const auto& m, auto) { seen += m ? 1 : 0; });
  dizodi::test::Outcome<bool> out;
  service->sendCertficateViaMqttToDeviceWith("dev1", std::nullopt, out.completion());
  ASSERT_TRUE(pumpUntil([&] { return seen == 2; }));
  queue->advance(2999ms);
  EXPECT_EQ(out.calls, 0);
  queue->advance(1ms);
  ASSERT_EQ(out.calls, 1);
  EXPECT_EQ(out.value, false);
  EXPECT_EQ(out.message(), "Timeout for request status");
  // One part only: the time-out neither repeats the part nor goes on to the next.
  EXPECT_EQ(partsOn(topic("dev/a1b2c3/7/cmd")).size(), 1u);
}

TEST_F(SarnCertificateTest, OverBluetoothTheMacDecidesIgnoringCase) {
  auto expected = makeExpected();
  // Same product and same expectations apart from the MAC, so the two devices can be told apart
  // only by asking for their information.
  auto stranger = expected;
  stranger.mac = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  SimulatedSarnDevice other(*bt.get(), kProduct, stranger);
  SimulatedSarnDevice mine(*bt.get(), kProduct, expected);
  dizodi::test::Outcome<bool> out;
  service->sendCertficateViaBleToDeviceWith("dev1", std::nullopt, out.completion());
  queue->runReady();
  other.advertise();
  ASSERT_TRUE(pumpUntil([&] { return !other.accepted.empty(); }));
  queue->runReady();
  EXPECT_FALSE(other.peripheral()->connected());  // disconnected before the scan goes on
  other.advertise();                              // passed over from now on
  mine.advertise();
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
  EXPECT_EQ(out.value, true) << out.message();
  // One "info" although the stranger advertised twice: after the mismatch it is remembered and not
  // connected to again.
  EXPECT_EQ(other.accepted, std::vector<std::string>{"info"});
  // One information request, then one accepted frame for each certificate part.
  EXPECT_EQ(mine.accepted.size(), 1 + parts);
  EXPECT_TRUE(mine.rejected.empty()) << mine.rejected.front();
  EXPECT_FALSE(mine.peripheral()->connected());
}

// A certificate given to one update is the one later updates send when they
// give none, not the configured CA.
TEST_F(SarnCertificateTest, OverBluetoothAGivenCertificateIsKept) {
  const dizodi::test::TestPki otherCa;
  auto expected = makeExpected();
  expected.httpsCertificate = dizodi::ble::certificateBody(otherCa.caPem());
  // If both certificates had the same body, the second round would pass whichever one was sent.
  ASSERT_NE(expected.httpsCertificate, dizodi::ble::certificateBody(broker.caPem()));
  const auto otherParts = (expected.httpsCertificate.size() + 115) / 116;
  SimulatedSarnDevice mine(*bt.get(), kProduct, expected);
  // The order matters: the first round gives the certificate, the second gives none and must still
  // send the same one although the configured CA is different.
  for (const auto& given : {std::optional<std::string>(otherCa.caPem()), std::optional<std::string>()}) {
    SCOPED_TRACE(given ? "given" : "none given");
    mine.accepted.clear();
    dizodi::test::Outcome<bool> out;
    service->sendCertficateViaBleToDeviceWith("dev1", given, out.completion());
    queue->runReady();
    mine.advertise();
    ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }));
    EXPECT_EQ(out.value, true) << out.message();
    EXPECT_EQ(mine.accepted.size(), 1 + otherParts);
    EXPECT_TRUE(mine.rejected.empty()) << mine.rejected.front();
    // The next round reuses this device, so it starts only once the link of this one is down.
    ASSERT_TRUE(pumpUntil([&] { return !mine.peripheral()->connected(); }));
  }
}

// A well-formed certificate that is no CA (the test broker's own server
// certificate) is refused as the device CA by each caller, given or
// configured, at once and with nothing sent, as is text that is no
// certificate; a refused given one is not kept: the next update that gives
// none sends the configured CA.
TEST_F(SarnCertificateTest, ACertificateThatIsNoCaIsRefusedByEveryCaller) {
  std::ifstream file(broker.pki().serverCertFile());
  const std::string leaf{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // An unreadable file would leave the text empty, and the test would then be refused for the
  // wrong reason. This makes sure a real certificate was read.
  ASSERT_NE(leaf.find("BEGIN CERTIFICATE"), std::string::npos);
  hub.setScript([this](const dizodi::test::MqttMessage& command, const KVXIotMessage& frame) {
    std::vector<dizodi::test::HubReply> replies;
    if (frame.cmdSection == KVXIotMessageSectionCmd::Setting) {
      replies.push_back({hub.userEventTopic(), hub.replyFrame(command.payload, KVXIotMessageCmdType::NOTIFY_SUCESSS)});
    }
    return replies;
  });
  SimulatedSarnDevice mine(*bt.get(), kProduct, makeExpected());
  struct Case {
    const char* name;
    bool overMqtt;
    bool given;  // else configured
    std::string certificate;
  };
  const Case cases[] = {
      {"over MQTT, a given certificate that is no CA", true, true, leaf},
      {"over MQTT, a configured certificate that is no CA", true, false, leaf},
      {"over MQTT, given text that is no certificate", true, true, "not a certificate"},
      {"over Bluetooth, a given certificate that is no CA", false, true, leaf},
      {"over Bluetooth, a configured certificate that is no CA", false, false, leaf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives both transports one form, so that each case can run the refused update and the
    // following good one with the same steps.
    auto send = [&](const std::optional<std::string>& given, dizodi::test::Outcome<bool>& out) {
      if (c.overMqtt) {
        service->sendCertficateViaMqttToDeviceWith("dev1", given, out.completion());
      } else {
        service->sendCertficateViaBleToDeviceWith("dev1", given, out.completion());
      }
    };
    // For a configured case the bad certificate replaces the setting and the update gives none;
    // for a given case the good setting stays in place.
    if (!c.given) dizodi::ble::setSarnCertificateSettings({c.certificate, std::nullopt});
    const auto commandsBefore = hub.commands().size();
    mine.accepted.clear();
    dizodi::test::Outcome<bool> refused;
    send(c.given ? std::optional<std::string>(c.certificate) : std::nullopt, refused);
    ASSERT_TRUE(pumpUntil([&] { return refused.calls == 1; }));
    // Written as "not true" because the transports differ: a failed MQTT update reports false,
    // while a failed Bluetooth update may report no value.
    EXPECT_NE(refused.value, true);
    EXPECT_EQ(refused.message(), "The certificate is not a valid CA certificate");
    EXPECT_EQ(hub.commands().size(), commandsBefore);

    // The marker: the next update, giving none, sends the configured CA, and
    // is the first the device or the hub hears of.
    dizodi::ble::setSarnCertificateSettings({broker.caPem(), std::nullopt});
    dizodi::test::Outcome<bool> next;
    send(std::nullopt, next);
    queue->runReady();
    if (!c.overMqtt) mine.advertise();
    ASSERT_TRUE(pumpUntil([&] { return next.calls == 1; }));
    EXPECT_EQ(next.value, true) << next.message();
    if (c.overMqtt) {
      // Counted from before the refused update, so a single part sent by that one would make the
      // total too high.
      EXPECT_EQ(hub.commands().size(), commandsBefore + parts);
    } else {
      EXPECT_EQ(mine.accepted.size(), 1 + parts) << "the refused certificate was kept";
      EXPECT_TRUE(mine.rejected.empty()) << mine.rejected.front();
      ASSERT_TRUE(pumpUntil([&] { return !mine.peripheral()->connected(); }));
    }
  }
}

TEST_F(SarnCertificateTest, OverBluetoothThirtySecondsOnceAndANameIsNeeded) {
  dizodi::test::Outcome<bool> out;
  service->sendCertficateViaBleToDeviceWith("dev1", std::nullopt, out.completion());
  queue->runReady();
  auto nameless = bt->addPeripheral("nameless");
  // The advertisement has the service the update looks for but neither a local name nor
  // manufacturer data, so the device must not be connected to and the update goes on waiting.
  dizodi::platform::ble::Advertisement ad;
  ad.serviceUuids = {"6B76"};
  bt->advertise(nameless, ad, -40);
  queue->runReady();
  EXPECT_EQ(nameless->connectCount(), 0);
  queue->advance(29999ms);
  EXPECT_EQ(out.calls, 0);
  queue->advance(1ms);
  ASSERT_EQ(out.calls, 1);
  // Tests that the optional is empty; a stored false would fail here.
  EXPECT_FALSE(out.value);
  EXPECT_EQ(out.message(), "Timeout for request status");
  queue->advance(1h);
  EXPECT_EQ(out.calls, 1);

  dizodi::platform::setBluetoothAdapter(nullptr);
  auto bare = std::make_shared<KVXDeviceServices>(context());
  dizodi::test::Outcome<bool> none;
  bare->sendCertficateViaBleToDeviceWith("dev1", std::nullopt, none.completion());
  queue->runReady();
  ASSERT_EQ(none.calls, 1);
  EXPECT_EQ(none.message(), "CBCentralManager status: unsupported. cannot to start scan");
  EXPECT_EQ(none.error->errorCode(), KVXErrorCode::bluetoothUnAvailable);
}

// Released on the queue, the service ends what it has under way once.
TEST_F(SarnCertificateTest, ReleasingTheServiceEndsTheSetupAndTheUpdateOnce) {
  const std::string gone = "The library instance of this service is gone";
  auto device = makeDevice();
  device->silentAt = "scan";
  chooseOnList = false;
  start(*device);
  ASSERT_TRUE(pumpUntil([&] { return !device->accepted.empty() && device->accepted.back() == "scan"; }));
  service.reset();
  // Checked straight after the release without running the queue, so the setup has to report its
  // end and drop the link while the service is being destroyed.
  expectEndedOnceWith(gone, *device);

  service = std::make_shared<KVXDeviceServices>(context());
  auto app = std::make_shared<RecordingDelegate>();
  service->setSarnDelegate(app);
  auto other = delegateSetupAtTheWifiScan();
  service.reset();
  EXPECT_EQ(app->errors, std::vector<std::string>{gone});
  EXPECT_FALSE(other->peripheral()->connected());

  service = std::make_shared<KVXDeviceServices>(context());
  dizodi::test::Outcome<bool> update;
  service->sendCertficateViaBleToDeviceWith("dev1", std::nullopt, update.completion());
  // Lets the update get under way first, so the release ends a running one.
  queue->runReady();
  service.reset();
  ASSERT_EQ(update.calls, 1);
  EXPECT_EQ(update.message(), gone);
  // Passes the limits of the two setups and of the update together; a timer left by any of them
  // would raise one of the counts below.
  queue->advance(1h);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(app->finished, 1);
  EXPECT_EQ(update.calls, 1);
}

}  // namespace

namespace {

// The same device behind the stand-in BlueZ on a private bus: the library
// reaches it through the BlueZ backend over D-Bus.
struct Sighting : dizodi::platform::ble::CentralDelegate {
  // Keeps the first device found and ignores later ones, so the caller's pointer does not change
  // if advertisements repeat.
  void didDiscover(const std::shared_ptr<dizodi::platform::ble::Peripheral>& p,
                   const dizodi::platform::ble::Advertisement&, std::int64_t) override {
    if (!peripheral) peripheral = p;
  }
  std::shared_ptr<dizodi::platform::ble::Peripheral> peripheral;
};

class SarnOverDbusTest : public SarnCertificateTest {
 protected:
  SarnOverDbusTest() { dizodi::platform::setBluetoothAdapter(dizodi::platform::ble::makeBluezAdapter(dbus.address())); }
  // The service is released first, then the adapter, and the queue is run to finish what they
  // posted. The bus members are destroyed only after this body, so they are still there meanwhile.
  ~SarnOverDbusTest() override {
    service.reset();
    dizodi::platform::setBluetoothAdapter(nullptr);
    queue->runReady();
  }

  // What the app's scan through the backend found of `d`.
  std::shared_ptr<dizodi::platform::ble::Peripheral> seen(SimulatedSarnDevice& d) {
    // Uses a central of its own, separate from the service's, to obtain the peripheral object that
    // the BlueZ backend makes for this device.
    auto central = dizodi::platform::bluetoothAdapter()->makeCentral();
    auto sighting = std::make_shared<Sighting>();
    central->setDelegate(sighting);
    central->scanForPeripherals({"6B76"});
    // Starting a scan takes a round trip over the bus. An advertisement sent before discovery is
    // on could be missed, and the wait for the sighting would then fail.
    EXPECT_TRUE(pumpUntil([&] { return bluez.discovering(); }));
    d.advertise();
    EXPECT_TRUE(pumpUntil([&] { return sighting->peripheral != nullptr; }));
    central->stopScan();
    EXPECT_TRUE(pumpUntil([&] { return !bluez.discovering(); }));
    return sighting->peripheral;
  }

  dizodi::test::PrivateDbus dbus;
  dizodi::test::StandInBluez bluez{*bt.get(), dbus.address()};
};

TEST_F(SarnOverDbusTest, TheWholeSetupRunsThroughBluez) {
  auto device = makeDevice();
  auto found = scanned(*device);
  // Replaces the simulated peripheral with the one found over D-Bus; otherwise the setup would
  // talk to the device directly and pass BlueZ by.
  found.peripheral = seen(*device);
  ASSERT_TRUE(found.peripheral);
  service->startConfigSarnDevice(
      found, [this](std::int64_t p) { progress.push_back(p); },
      [this](const std::vector<KVXWifiInfo>& list) {
        networks = list;
        selection("Home", "secret");
      },
      selection,
      [this](std::optional<std::string> ssid, std::optional<std::string>, KVXWifiConnectionErrorType type) {
        wifiErrors.emplace_back(ssid.value_or("-"), type);
      },
      [this](std::optional<KVXDevice> d) {
        ++completions;
        record = std::move(d);
      },
      [this](KVXError e) { failures.push_back(e.description()); });
  ASSERT_TRUE(pumpUntil([&] { return ended(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(device->rejected.empty()) << device->rejected.front();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(completions, 1);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->uuid, "0a0b0c0d");
  EXPECT_EQ(progress, (std::vector<std::int64_t>{3,  11, 11, 19, 19, 26, 26, 34, 34, 46, 46, 46, 53,
                                                 53, 61, 61, 69, 69, 76, 76, 84, 84, 92, 92, 100}));
  EXPECT_EQ(device->accepted.back(), "join 3");
  // The disconnect also travels over the bus and may arrive after the completion, so it is waited
  // for here, where the direct run checks it at once.
  ASSERT_TRUE(pumpUntil([&] { return !device->peripheral()->connected(); }));
  // Every write went through BlueZ's WriteValue.
  EXPECT_EQ(static_cast<std::size_t>(std::count(bluez.calls.begin(), bluez.calls.end(), "WriteValue")),
            device->peripheral()->writes.size());
}

TEST_F(SarnOverDbusTest, TheCertificateUpdateRunsThroughBluez) {
  SimulatedSarnDevice mine(*bt.get(), kProduct, makeExpected());
  // BlueZ's first answer (the adapter powered) has come in before the update starts.
  auto probe = dizodi::platform::bluetoothAdapter()->makeCentral();
  ASSERT_TRUE(pumpUntil([&] { return probe->state() == dizodi::platform::BluetoothState::poweredOn; }));
  dizodi::test::Outcome<bool> out;
  service->sendCertficateViaBleToDeviceWith("dev1", std::nullopt, out.completion());
  // As in seen(), the device advertises only after discovery is on.
  ASSERT_TRUE(pumpUntil([&] { return bluez.discovering(); }));
  mine.advertise();
  ASSERT_TRUE(pumpUntil([&] { return out.calls == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(out.value, true) << out.message();
  EXPECT_EQ(mine.accepted.size(), 1 + parts);
  EXPECT_TRUE(mine.rejected.empty()) << mine.rejected.front();
  ASSERT_TRUE(pumpUntil([&] { return !mine.peripheral()->connected(); }));
}

}  // namespace
