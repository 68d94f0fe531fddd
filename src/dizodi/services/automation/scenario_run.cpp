// Running a scenario from the app: each command that fits becomes one control
// frame per target, handed to the command router, which sends it to the home's
// hub over the local network or MQTT. Nothing goes to the cloud.
#include <chrono>
#include <date/tz.h>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/bytes.h"
#include "dizodi/core/clock.h"
#include "dizodi/platform/log.h"
#include "dizodi/platform/scheduler.h"
#include "dizodi/frames/command_values.h"
#include "dizodi/messages/device_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/hub/device_control_helper.h"
#include "dizodi/services/automation/scenario_services.h"

namespace {

// The minute of the day (hour * 60 + minute) now, in the user's time zone.
std::int64_t minuteOfDayNow() {
  const auto local = dizodi::userTimeZone()->to_local(dizodi::wallNow());
  const auto sinceMidnight = local - std::chrono::floor<std::chrono::days>(local);
  return std::chrono::duration_cast<std::chrono::minutes>(sinceMidnight).count();
}

// True when the command's daily window (used only when mTime is 1) holds `now`;
// a window from f to t with f > t wraps past midnight, f = t is always open.
bool insideWindow(const KVXCmd& cmd, std::int64_t now) {
  if (!cmd.fTime || !cmd.tTime || cmd.mTime != 1) return true;
  const std::int64_t f = *cmd.fTime;
  const std::int64_t t = *cmd.tTime;
  if (f < t) return f <= now && now <= t;
  if (f == t) return true;
  return now >= f || now <= t;
}

// The value a command sends, or null for a kind a scenario does not run and a
// number that does not fit its field (never clamped).
std::shared_ptr<KVXCmdValue> valueOf(const KVXSmartCmdType& kind) {
  using K = KVXSmartCmdType;
  if (const auto* c = kind.as<K::openClose>()) return KVXValueOpenClose::make(c->value);
  if (const auto* c = kind.as<K::onOff>()) return KVXValueOnOff::make(c->isOn ? 1 : 0);
  if (const auto* c = kind.as<K::brightnessKelvin>())
    return KVXValueBrightnessKelvin::make(c->b.value_or(0), c->k.value_or(0));
  if (const auto* c = kind.as<K::color>())
    return KVXHSVColor::make(c->h.value_or(0), c->s.value_or(0), c->v.value_or(0));
  return nullptr;
}

// The control target of a scenario target whose code reads as hex (at least
// 4 bytes: protocol, then address); nothing otherwise.
std::optional<KVXTargetCtl> controlTargetOf(const KVXScenarioTarget& target, KVXOwnerType owner) {
  if (!target.cinf) return std::nullopt;
  const auto bytes = hexStringToBytes(*target.cinf);
  if (!bytes || bytes->size() < 4) return std::nullopt;
  const std::int64_t protocol = bytesToUInt16(std::span(*bytes).subspan(0, 2));
  const std::int64_t address = bytesToUInt16(std::span(*bytes).subspan(2, 2));
  KVXTargetCtl ctl;
  ctl.id = target.id.value_or(std::string());
  ctl.srcAddr = address;
  ctl.elements = owner == KVXOwnerType::device ? target.elements.value_or(std::vector<std::int64_t>{})
                                               : std::vector<std::int64_t>{address};
  ctl.protocol = protocol;
  ctl.cinf = KVXScenarioTarget::cinfOf(protocol, address);
  return ctl;
}

// One command: its frames, one per target, to the router.
void runCommand(const KVXCmd& cmd, const std::optional<std::string>& scenarioHome, KVXDeviceControlHelper& router,
                std::int64_t now) {
  const auto owner = cmd.targetTo ? dizodi::fromRawValue<KVXOwnerType>(*cmd.targetTo) : std::nullopt;
  if (!owner || !cmd.value || !cmd.targets || cmd.targets->empty() || !insideWindow(cmd, now)) return;
  const auto kind = cmd.value->cmdType();
  if (!kind) return;
  auto value = valueOf(*kind);
  if (!value) {
    if (kind->is<KVXSmartCmdType::brightnessKelvin>() || kind->is<KVXSmartCmdType::color>()) {
      dizodi::logLine("DIZodi: a scenario command was skipped: its value does not fit the frame");
    }
    return;
  }
  // An absent category is OTHER, which has no byte on the wire: such a
  // command's frames are refused below like any other value that does not fit.
  const auto category = cmd.deviceType ? dizodi::fromRawValue<KVXProductCategoryType>(*cmd.deviceType)
                                       : std::optional(KVXProductCategoryType::OTHER);
  for (const auto& [key, targets] : *cmd.targets) {
    for (const auto& target : targets) {
      auto ctl = controlTargetOf(target, *owner);
      if (!ctl) continue;
      if (!category) {
        dizodi::logLine("DIZodi: a scenario target was skipped: its category is unknown");
        continue;
      }
      auto message = KVXCommandControl::make(std::move(*ctl), value, cmd.delay.value_or(0), *category, false);
      if (!message.ok()) {
        dizodi::logLine("DIZodi: a scenario target was skipped: " + message.error().description());
        continue;
      }
      switch (*owner) {
        case KVXOwnerType::group:
          router.sendLocationCommand(scenarioHome.value_or(std::string()), message->targetInfo.srcAddr,
                                     &message.value(), {}, true);
          break;
        case KVXOwnerType::location:
          router.sendLocationCommand(key, message->targetInfo.srcAddr, &message.value(), {}, true);
          break;
        default:
          router.sendDeviceCommand(key, message.value());
          break;
      }
    }
  }
}

}  // namespace

void KVXScenarioServices::runScenario(const KVXScenario& scenario, dizodi::ErrorCompletion completion) {
  const auto serviceCall = life_.call();
  auto run = [&cache = context_.cache, router = context_.hub.control, scenario, completion = std::move(completion)] {
    auto done = [&](std::optional<KVXError> error) {
      if (completion) completion(std::move(error));
    };
    if (!router || !router->signedIn()) return done(KVXError::unAuthenticated());
    const auto user = cache.userInfo();
    const auto selected = cache.selectedLocation();
    const bool sameUser = scenario.userID == (user ? user->userId : std::nullopt);
    const bool sameHome = scenario.locationID == (selected ? selected->uuid : std::nullopt);
    if (!sameUser || !sameHome || !scenario.cmds || scenario.cmds->empty()) {
      return done(KVXError::custom("Scenario cannot run in the selected location", KVXErrorCode::unknow));
    }
    const std::int64_t now = minuteOfDayNow();
    for (const auto& [id, cmd] : *scenario.cmds) runCommand(cmd, scenario.locationID, *router, now);
    done(std::nullopt);
  };
  if (context_.queue->isCurrent()) {
    run();
  } else {
    context_.queue->post(std::move(run));
  }
}
