#pragma once
// The cloud requests of smarts, smart commands and smart triggers: one
// function per route (two for adding a command), each building the route's
// parameters, sending it through the router and decoding the answer. Every
// completion is optional and runs once, with the record or list, or with a
// KVXError (the router's texts: a request that cannot be built fails at once,
// before the call returns, with "Please check your network connection.").
// The requests a call makes after a hub's answer carry the call
// (dizodi::detail::RequestCall): once its session has ended they are not sent.
//
// The bodies are parameter maps built here, never whole records; command
// values enter them only as the members of "cmds". "fromid" travels as the
// router's query item on every request.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/rest/router.h"
#include "dizodi/records/smart/smart.h"
#include "dizodi/records/smart/smart_cmd.h"
#include "dizodi/records/smart/smart_trigger.h"

class KVXDataManager;
namespace dizodi::detail {
class RecordLookup;
}  // namespace dizodi::detail

namespace dizodi::smart {

using SmartCmdMap = std::map<std::string, KVXSmartCmdValue>;

// ---- smarts ----
void addSmart(KVXRouter& router, const std::string& title, const std::string& locationId, KVXSmartType type,
              std::int64_t subType, const std::optional<std::string>& ownerId, dizodi::Completion<KVXSmart> completion);
void getAllSmart(KVXRouter& router, dizodi::Completion<std::vector<KVXSmart>> completion);
void updateSmart(KVXRouter& router, const std::string& smartId, const std::string& title, std::optional<bool> favourite,
                 dizodi::Completion<KVXSmart> completion);
void getSmartDetail(KVXRouter& router, const std::string& smartId, dizodi::Completion<KVXSmart> completion);
// An answer holding "success": false fails with "something wrong. please try
// again later", as does the command delete below.
void deleteSmart(KVXRouter& router, const std::string& smartId, dizodi::Completion<KVXSmart> completion);

// ---- smart commands ----
// What both forms of adding a command send besides "cmds".
struct SmartCmdAddition {
  std::string smartId;
  std::string targetId;
  std::int64_t target = 1;
  std::int64_t filter = 0;
  std::int64_t cfm = 0;
  bool type = false;
  std::optional<std::string> linkId{};
  std::optional<std::string> linkType{};
  std::optional<std::string> ownerId{};
};
// Value form: every listed element id (once) with the one value; an empty
// list, or a value that does not encode to an object, sends "cmds" {}.
void addSmartCmd(KVXRouter& router, const SmartCmdAddition& addition, const std::vector<std::string>& elementIds,
                 const KVXSmartCmdValue& cmdValue, dizodi::Completion<KVXSmartCmd> completion,
                 dizodi::detail::RequestCall call = {});
// Map form: each entry whose value encodes to an object.
void addSmartCmd(KVXRouter& router, const SmartCmdAddition& addition, const SmartCmdMap& cmds,
                 dizodi::Completion<KVXSmartCmd> completion, dizodi::detail::RequestCall call = {});
void getAllSmartCmd(KVXRouter& router, dizodi::Completion<std::vector<KVXSmartCmd>> completion);
void getSmartCmdDetail(KVXRouter& router, const std::string& smartCmdId, dizodi::Completion<KVXSmartCmd> completion);
void deleteSmartCmd(KVXRouter& router, const std::string& smartCmdId, dizodi::Completion<KVXSmartCmd> completion,
                    dizodi::detail::RequestCall call = {});
// Always sends "cfm" 0.
void updateSmartCmd(KVXRouter& router, const std::string& smartCmdId, const std::string& smartId,
                    const std::string& targetId, std::int64_t filter, const SmartCmdMap& cmds,
                    dizodi::Completion<KVXSmartCmd> completion, dizodi::detail::RequestCall call = {});

// ---- smart triggers ----
struct SmartTriggerAddition {
  std::string smartId;
  std::string deviceId;
  std::int64_t cfm = 0;
  std::int64_t element = 0;
  KVXSmartTriggerCondition condition = KVXSmartTriggerCondition::EQUAL;
  std::vector<std::int64_t> value;
  std::optional<std::vector<std::int64_t>> valueExt{};
  std::int64_t mix = 0;
  KVXSmartTriggerType type = KVXSmartTriggerType::OWNER;
  std::string locationId;
  std::optional<std::int64_t> elementExt{};
  std::optional<KVXSmartTriggerCondition> conditionExt{};
  std::optional<std::vector<std::int64_t>> timeCfg{};  // sent when given, also empty
  std::optional<std::vector<std::int64_t>> timeJob{};  // sent when given, also empty
};
void addSmartTrigger(KVXRouter& router, const SmartTriggerAddition& addition,
                     dizodi::Completion<KVXSmartTrigger> completion);
void getAllSmartTrigger(KVXRouter& router, dizodi::Completion<std::vector<KVXSmartTrigger>> completion);
void getSmartTriggerDetail(KVXRouter& router, const std::string& smartTriggerId,
                           dizodi::Completion<KVXSmartTrigger> completion);

// ---- the whole lists, stored ----
// Each list asked for and stored in `cache` unless the cache holds something
// newer (see ListTickets, cache/list_tickets.h); a failed request keeps the
// cached list. Commands and triggers are then hung on their smarts. The
// completion gets the answer either way.
void listSmarts(KVXRouter& router, KVXDataManager& cache, dizodi::Completion<std::vector<KVXSmart>> completion);
void listSmartCmds(KVXRouter& router, KVXDataManager& cache, dizodi::Completion<std::vector<KVXSmartCmd>> completion);
void listSmartTriggers(KVXRouter& router, KVXDataManager& cache,
                       dizodi::Completion<std::vector<KVXSmartTrigger>> completion);

// Why a trigger cannot be updated: it lacks uuid, type or mix, its revision
// cannot be increased, or its devID names no cached device. Nothing when it can.
std::optional<KVXError> triggerUpdateRefusal(const KVXSmartTrigger& trigger,
                                             const dizodi::detail::RecordLookup& devices);
// Sends "cfm" one more than the trigger's (absent counts 0) and "mix" with
// its revision increased; refused at once, nothing sent, as above.
void updateSmartTrigger(KVXRouter& router, const dizodi::detail::RecordLookup& devices, const std::string& smartId,
                        const KVXSmartTrigger& trigger, dizodi::Completion<KVXSmartTrigger> completion,
                        dizodi::detail::RequestCall call = {});

// "something wrong. please try again later" (code unknow).
KVXError somethingWrongError(KVXErrorCode code = KVXErrorCode::unknow);

}  // namespace dizodi::smart
