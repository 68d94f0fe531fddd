#include "sandbox/sandbox.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "support/loopback_cloud.h"
#include "support/mosquitto_broker.h"
#include "support/simulated_hub.h"

namespace dizodi::sandbox {
namespace {

using test::Reply;
using Json = nlohmann::ordered_json;

constexpr const char* kPartner = "sandbox-partner";
constexpr const char* kUser = "demo-user";
constexpr const char* kHomeId = "home-1";

Json home() {
  return Json{{"uuid", kHomeId}, {"label", "Sandbox home"}, {"userId", kUser}};
}

Json rooms() {
  return Json::array({
      Json{{"uuid", "room-1"}, {"label", "Living room"}, {"locationId", kHomeId}},
      Json{{"uuid", "room-2"}, {"label", "Bedroom"}, {"locationId", kHomeId}},
  });
}

Json devices() {
  auto device = [](const char* uuid, const char* label, const char* group) {
    return Json{{"uuid", uuid}, {"label", label}, {"locationId", kHomeId}, {"groupId", group}};
  };
  return Json::array({device("dev-1", "Ceiling light", "room-1"), device("dev-2", "Wall switch", "room-1"),
                      device("dev-3", "Bedside lamp", "room-2")});
}

}  // namespace

struct Sandbox::Parts {
  test::LoopbackCloud cloud;
  test::MosquittoBroker broker;
  test::SimulatedHub hub{broker, test::SimulatedHub::Identity{"sandbox", kPartner, kUser, "hub0000000001"}};
};

Sandbox::Sandbox() : parts_(std::make_unique<Parts>()) {
  auto& cloud = parts_->cloud;
  const std::string partnerBase = cloud.baseURL() + "/partner/";
  cloud.reply("GET", "/api/v1/appsdk/get/baseinfo",
              Reply{200, Json{{"apiEndpoints", Json::array({Json{{"url", partnerBase}}})}, {"partnerId", kPartner}}
                             .dump()});
  const Json mqttHost{{"url", parts_->broker.host()},
                      {"endpoint", "sandbox"},
                      {"port", parts_->broker.port()},
                      {"partnerId", kPartner},
                      {"mqttCert", parts_->broker.caPem()}};
  cloud.reply("GET", "/api/v1/appsdk/get/appinfo",
              Reply{200, Json{{"userId", kUser},
                              {"authApiKey", "sandbox"},
                              {"partnerId", kPartner},
                              {"productVersion", "1"},
                              {"httpsCert", ""},
                              {"mqttHosts", Json::array({mqttHost})}}
                             .dump()});
  cloud.reply("POST", "/api/v1/authen/login",
              Reply{200, R"({"access_token":"sandbox-access","refresh_token":"sandbox-refresh","success":true})"});
  cloud.reply("GET", "/partner/user/extrainfo", Reply{200, Json{{"userId", kUser}, {"userMode", 0}}.dump()});
  const std::string empty = "[]";
  for (const char* path : {"projectproduct/list", "smart/get", "smartcmd/get", "smarttrigger/get", "schedule/getAll",
                           "scenario/get", "automation/getAll", "groupmember/get", "linking/get", "syncinfo/get"}) {
    cloud.reply("GET", std::string("/partner/") + path, Reply{200, empty});
  }
  cloud.reply("GET", "/partner/location/get", Reply{200, Json::array({home()}).dump()});
  cloud.reply("GET", "/partner/group/get", Reply{200, rooms().dump()});
  cloud.reply("GET", "/partner/device/get", Reply{200, devices().dump()});
}

Sandbox::~Sandbox() = default;

bool Sandbox::ready() const { return parts_->broker.running() && parts_->hub.ready() && parts_->cloud.port() > 0; }

std::string Sandbox::cloudURL() const { return parts_->cloud.baseURL(); }

}  // namespace dizodi::sandbox
