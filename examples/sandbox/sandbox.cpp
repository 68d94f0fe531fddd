#include "sandbox/sandbox.h"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dizodi/frames/iot_message.h"

#include "support/loopback_cloud.h"
#include "support/mosquitto_broker.h"
#include "support/simulated_hub.h"

namespace dizodi::sandbox {
namespace {

using test::Reply;
using Json = nlohmann::ordered_json;

constexpr const char* kPartner = "sandbox-partner";
constexpr const char* kEndpoint = "127.0.0";
constexpr const char* kUser = "demo-user";
constexpr const char* kHomeId = "home-1";
constexpr const char* kHubUuid = "hub0000000001";
constexpr const char* kLightUuid = "dev-1";

Json home() { return Json{{"uuid", kHomeId}, {"label", "Sandbox home"}, {"userId", kUser}}; }

Json rooms() {
  return Json::array({
      Json{{"uuid", "room-1"}, {"label", "Living room"}, {"locationId", kHomeId}},
      Json{{"uuid", "room-2"}, {"label", "Bedroom"}, {"locationId", kHomeId}},
  });
}

Json devices() {
  auto device = [](const char* uuid, const char* label, const char* group, int eid) {
    return Json{{"uuid", uuid},
                {"label", label},
                {"locationId", kHomeId},
                {"groupId", group},
                {"eid", eid},
                {"rootUuid", kHubUuid},
                {"elementIds", Json::array({1})},
                {"productInfos", Json::array({1, 2, 0})}};
  };
  Json hub = device(kHubUuid, "Home hub", "room-1", 3);
  hub["productInfos"] = Json::array({0, 0, 0});
  return Json::array(
      {hub, device(kLightUuid, "Ceiling light", "room-1", 9), device("dev-3", "Bedside lamp", "room-2", 10)});
}

// Block types of the hub frames used here.
constexpr std::uint8_t kBlockEidElement = 0x41;           // eid (2 bytes), element (2 bytes)
constexpr std::uint8_t kBlockEidProtocolElements = 0x44;  // eid, protocol, elements (2 bytes each)
constexpr std::uint8_t kBlockAttributeValue = 0x80;       // attribute code (2 bytes), value

// A frame block: type, length, data.
void appendBlock(std::vector<std::uint8_t>& frame, std::uint8_t type, std::vector<std::uint8_t> data) {
  frame.push_back(type);
  frame.push_back(static_cast<std::uint8_t>(data.size()));
  frame.insert(frame.end(), data.begin(), data.end());
}

}  // namespace

struct Sandbox::Parts {
  Parts(Faults f, Say s) : faults(f), say(std::move(s)) {}

  // Scripts `method path` to answer `reply`, through the faults the sandbox
  // was told to show.
  void serve(const std::string& method, const std::string& path, Reply reply) {
    cloud.handle(method, path, [this, reply = std::move(reply)](const test::RecordedRequest& request) {
      return faulty(request, reply);
    });
  }
  void serve(const std::string& method, const std::string& path, test::LoopbackCloud::Handler answer) {
    cloud.handle(method, path, [this, answer = std::move(answer)](const test::RecordedRequest& request) {
      return faulty(request, answer(request));
    });
  }
  Reply faulty(const test::RecordedRequest& request, Reply reply) const {
    if (faults.answerDelay.count() > 0) std::this_thread::sleep_for(faults.answerDelay);
    const bool partner = std::string_view(request.path).starts_with("/partner/");
    if (!isOpen(request.path)) {
      // As the cloud: a request of the user's needs the access token a
      // sign-in or a token exchange handed out.
      const auto authorization = request.header("authorization");
      if (faults.expiredToken && authorization == std::string("Bearer ") + kExpiredToken) {
        tell("answered " + request.method + " " + request.path + " with HTTP 401: its access token has expired");
        return Reply{401, R"({"statusCode":401,"message":"The access token has expired"})"};
      }
      if (authorization != std::string("Bearer ") + kAccessToken) {
        return Reply{401, R"({"statusCode":401,"message":"The access token is missing or not valid"})"};
      }
    }
    if (partner && faults.refuseCommands && request.method == "POST") {
      tell("refused the command " + request.method + " " + request.path);
      return Reply{400, Json{{"statusCode", 400}, {"message", kRefused}}.dump()};
    }
    return reply;
  }

  // The routes the cloud answers without a user's token: the app's own
  // information, the sign-in and the token exchange (which checks the
  // refresh token itself).
  static bool isOpen(std::string_view path) {
    return path == "/api/v1/appsdk/get/baseinfo" || path == "/api/v1/authen/login" ||
           path == "/api/v1/authen/exchangetoken";
  }

  static constexpr const char* kAccessToken = "sandbox-access";
  static constexpr const char* kExpiredToken = "sandbox-expired-access";
  static constexpr const char* kRefreshToken = "sandbox-refresh";

  void tell(const std::string& what) const {
    if (say) say("sandbox: " + what);
  }

  const Faults faults;
  const Say say;
  test::LoopbackCloud cloud;
  test::MosquittoBroker broker;
  test::SimulatedHub hub{broker, test::SimulatedHub::Identity{kEndpoint, kPartner, kUser, kHubUuid}};
  // With `cloudDown`: a loopback address where nothing listens.
  std::string closedURL;
};

Sandbox::Sandbox(Faults faults, Say say) : parts_(std::make_unique<Parts>(faults, std::move(say))) {
  if (faults.cloudDown) {
    test::LoopbackCloud gone;
    parts_->closedURL = gone.baseURL();
  }
  auto& parts = *parts_;
  auto& cloud = parts_->cloud;
  // What the demo home does not script is not found, through the faults too.
  cloud.handleOthers([&parts](const test::RecordedRequest& request) {
    return parts.faulty(request, Reply{404, "{}"});
  });
  const std::string partnerBase = cloud.baseURL() + "/partner/";
  parts.serve(
      "GET", "/api/v1/appsdk/get/baseinfo",
      Reply{200, Json{{"apiEndpoints", Json::array({Json{{"url", partnerBase}}})}, {"partnerId", kPartner}}.dump()});
  // The library connects to "<endpoint>.<url>" and puts the endpoint first
  // in every topic: "127.0.0" and "1" reach the broker on 127.0.0.1.
  const Json mqttHost{{"url", "1"},
                      {"endpoint", kEndpoint},
                      {"port", parts_->broker.port()},
                      {"partnerId", kPartner},
                      {"mqttCert", parts_->broker.caPem()}};
  parts.serve("GET", "/api/v1/appsdk/get/appinfo",
              Reply{200, Json{{"userId", kUser},
                              {"authApiKey", "sandbox"},
                              {"partnerId", kPartner},
                              {"productVersion", "1"},
                              {"httpsCert", ""},
                              {"mqttHosts", Json::array({mqttHost})}}
                             .dump()});
  // The demo password signs in; any other is refused as the cloud refuses it.
  parts.serve("POST", "/api/v1/authen/login", [this, &parts](const test::RecordedRequest& request) {
    const auto body = request.json();
    if (!body.is_object() || body.value("password", "") != account_.password) {
      return Reply{400, Json{{"statusCode", 400}, {"message", kWrongPassword}}.dump()};
    }
    const char* token = parts.faults.expiredToken ? Parts::kExpiredToken : Parts::kAccessToken;
    return Reply{200, Json{{"access_token", token}, {"refresh_token", Parts::kRefreshToken}, {"success", true}}.dump()};
  });
  // A fresh access token for the refresh token a sign-in handed out; nothing
  // for anyone else (an app whose user signed out has none).
  parts.serve("POST", "/api/v1/authen/exchangetoken", [&parts](const test::RecordedRequest& request) {
    if (request.header("x-token") != std::string(Parts::kRefreshToken)) {
      return Reply{401, R"({"statusCode":401,"message":"The refresh token is missing or not valid"})"};
    }
    if (parts.faults.expiredToken) parts.tell("refreshed the access token: handed out a fresh one");
    return Reply{200, Json{{"access_token", Parts::kAccessToken}, {"refresh_token", Parts::kRefreshToken}}.dump()};
  });
  parts.serve("GET", "/partner/user/extrainfo", Reply{200, Json{{"userId", kUser}, {"userMode", 0}}.dump()});
  const std::string empty = "[]";
  for (const char* path : {"projectproduct/list", "smart/get", "smartcmd/get", "smarttrigger/get", "schedule/getAll",
                           "scenario/get", "automation/getAll", "groupmember/get", "linking/get", "syncinfo/get"}) {
    parts.serve("GET", std::string("/partner/") + path, Reply{200, empty});
  }
  // The product models still in development: none in the demo.
  parts.serve("GET", "/api/v1/projectproduct/list/development", Reply{200, empty});
  parts.serve("GET", "/partner/location/get", Reply{200, Json::array({home()}).dump()});
  parts.serve("GET", "/partner/group/get", Reply{200, rooms().dump()});
  parts.serve("GET", "/partner/device/get", Reply{200, devices().dump()});

  // The hub does what a control frame says and reports the element's new
  // state on the user's report topic: the element block (eid, element) and
  // the attribute value the command carried.
  auto& hub = parts_->hub;
  hub.setScript([&hub, &parts](const test::MqttMessage& command, const KVXIotMessage&) {
    std::vector<test::HubReply> replies;
    if (parts.faults.refuseCommands) {
      parts.tell("the hub refused a command: it carries out none");
      return replies;
    }
    const auto& bytes = command.payload;
    // Header (9 bytes), the sender byte, the id's length and the id, then
    // blocks of type, length and data.
    if (bytes.size() < 11) return replies;
    std::vector<std::uint8_t> target, value;
    for (std::size_t at = 11 + bytes[10]; at + 2 <= bytes.size();) {
      const std::uint8_t type = bytes[at];
      const std::size_t length = bytes[at + 1];
      if (at + 2 + length > bytes.size()) break;
      const auto data = bytes.begin() + static_cast<std::ptrdiff_t>(at + 2);
      if (type == kBlockEidProtocolElements && length >= 6) target = {data[0], data[1], data[4], data[5]};
      if (type == kBlockAttributeValue) value.assign(data, data + static_cast<std::ptrdiff_t>(length));
      at += 2 + length;
    }
    if (target.empty() || value.empty()) return replies;
    std::vector<std::uint8_t> report = hub.replyFrame(bytes, KVXIotMessageCmdType::NOTIFY_MSG);
    report[1] = 0x01;  // section: device
    report[2] = 0x04;  // section command: state report
    appendBlock(report, kBlockEidElement, target);
    appendBlock(report, kBlockAttributeValue, value);
    replies.push_back({hub.userReportTopic(), std::move(report)});
    return replies;
  });
}

Sandbox::~Sandbox() = default;

bool Sandbox::ready() const { return parts_->broker.running() && parts_->hub.ready() && parts_->cloud.port() > 0; }

std::string Sandbox::failure() const {
  if (!parts_->broker.running()) return "the MQTT broker: " + parts_->broker.failure();
  if (parts_->cloud.port() <= 0) return "the cloud: it could not listen on a loopback port";
  if (!parts_->hub.ready()) return "the hub: it could not connect to the broker";
  return "";
}

dizodi::HostSettings Sandbox::hostSettings() const {
  const std::string cloud = cloudURL();
  return dizodi::HostSettings{.openAPIProduction = cloud,
                              .openAPIStaging = cloud,
                              .restAPIProduction = cloud,
                              .restAPIStaging = cloud,
                              .deviceAPI = cloud,
                              .partnerAccountAPI = cloud,
                              .localListenerPort = 0,
                              .localListenerAddress = "127.0.0.1"};
}

std::string Sandbox::cloudURL() const {
  return parts_->closedURL.empty() ? parts_->cloud.baseURL() : parts_->closedURL;
}

}  // namespace dizodi::sandbox
