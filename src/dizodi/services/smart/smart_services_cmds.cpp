// Smart commands: bound on the hub of the target device first, then kept in
// the cloud and the cache. A cloud failure after the hub changed puts the
// hub back as it was (best effort) and reports the cloud's error.
#include <utility>

#include "dizodi/core/internal/service_gone.h"
#include "dizodi/platform/log.h"
#include "dizodi/rest/request_call.h"
#include "dizodi/rest/router.h"
#include "dizodi/messages/smart_messages.h"
#include "dizodi/cache/data_manager.h"
#include "dizodi/services/smart/internal/smart_exchange.h"
#include "dizodi/services/smart/internal/smart_service_helpers.h"
#include "dizodi/services/smart/smart_requests.h"
#include "dizodi/services/smart/smart_services.h"

namespace requests = dizodi::smart;
using CmdList = std::vector<KVXSmartCmd>;
using CmdMap = std::map<std::string, KVXSmartCmdValue>;

namespace {

std::optional<KVXSmartCmd> cachedCmd(const KVXDataManager& cache, const std::optional<std::string>& uuid) {
  if (!uuid) return std::nullopt;
  for (const auto& cmd : cache.smartCmdList()) {
    if (cmd.uuid == uuid) return cmd;
  }
  return std::nullopt;
}

// A command the cloud answered with goes to the cache unless it left the
// cache after the request was sent.
void storeCmd(KVXDataManager& cache, const KVXDataManager::RecordTicket& ticket, const KVXSmartCmd& cmd,
              KVXSyncEvent event) {
  cache.storeRecordIfKept(ticket, cmd.uuid, [&] { cache.updateSmartCmdList(cmd, std::nullopt, event); });
}

KVXError cannotFindSmart() { return KVXError::custom("Cannot find smart", KVXErrorCode::unknow); }
KVXError rootNotFound(KVXErrorCode code) { return KVXError::custom("Cannot find root device", code); }

// The category of the device's product, 0 when unknown.
std::int64_t filterOf(const std::string& deviceId, const KVXDevice& device) {
  return KVXSmartCmd(deviceId, {}, std::nullopt, device).filter.value_or(0);
}

dizodi::detail::Result<KVXBindSmartCmdMessage> bindFrame(const KVXSmartCmd& cmd, const KVXSmart& smart,
                                                         const KVXDataManager& cache) {
  return requests::loggedFrame(KVXBindSmartCmdMessage::make(cmd, smart, cache), "smart command");
}

dizodi::detail::Result<KVXUnBoundSmartCmdMessage> unbindFrame(const KVXSmartCmd& cmd, const KVXSmart& smart,
                                                              const KVXDataManager& cache) {
  return requests::loggedFrame(KVXUnBoundSmartCmdMessage::make(cmd, smart, cache), "smart command");
}

// The hub's outcome as the command operations report it: its error, or
// "something wrong" for a no.
std::optional<KVXError> hubFailure(bool accepted, std::optional<KVXError> error) {
  if (error) return error;
  if (!accepted) return requests::somethingWrongError();
  return std::nullopt;
}

// Whether a call goes on after its hub step; if not, its completion ends it
// once: the service went meanwhile, or the hub refused.
bool hubStepPassed(bool serviceHere, bool accepted, std::optional<KVXError> error,
                   dizodi::SmartCmdCompletion& completion) {
  if (!serviceHere) {
    dizodi::detail::endGone(completion);
    return false;
  }
  if (auto failure = hubFailure(accepted, std::move(error))) {
    if (completion) completion(std::nullopt, std::move(failure));
    return false;
  }
  return true;
}

void logRollback(const char* what) {
  dizodi::logLine(std::string("DIZodi: after a failed cloud request the hub could not ") + what);
}

// Ends a command change the hub already took: what the cloud took the cache
// holds, also once the service is gone; a cloud failure takes the hub back
// (`undo`) while the service is still here and the call's session is on (a
// hub hears nothing more of a user who left).
dizodi::SmartCmdCompletion cloudAnswered(std::weak_ptr<KVXSmartServices> service, KVXDataManager& cache,
                                         const KVXDataManager::RecordTicket& ticket,
                                         const dizodi::detail::SessionMark& session, KVXSyncEvent event,
                                         std::function<void(KVXSmartServices&)> undo,
                                         dizodi::SmartCmdCompletion completion) {
  return [service = std::move(service), &cache, ticket, session, event, undo = std::move(undo),
          completion = std::move(completion)](std::optional<KVXSmartCmd> answer, std::optional<KVXError> error) {
    if (!error && answer) storeCmd(cache, ticket, *answer, event);
    if (auto self = service.lock(); self && error && !session.ended()) undo(*self);
    if (completion) completion(std::move(answer), std::move(error));
  };
}

}  // namespace

// ---- on the hub ----

void KVXSmartServices::sendCmdFrame(const KVXMsgBytes& frame, const KVXSmartCmd& cmd, HubOutcome completion) {
  auto hub = requests::hubOf(context_.cache, cmd.targetID);
  if (!hub) {
    if (completion) completion(false, rootNotFound(KVXErrorCode::bindSmartCmdFailed));
    return;
  }
  requests::exchange(
      context_, frame,
      {requests::hubCommandLevels(context_.cache, hub->locationID, hub->eid), dizodi::hub::HubStream::allNotify,
       KVXErrorCode::unknow},
      [completion = std::move(completion)](std::optional<requests::SmartAnswer> answer, std::optional<KVXError> error) {
        if (completion) completion(answer && answer->success, std::move(error));
      });
}

void KVXSmartServices::bindSmartCmd(const KVXSmartCmd& cmd, const KVXSmart& smart, HubOutcome completion) {
  auto frame = bindFrame(cmd, smart, context_.cache);
  if (!frame.ok()) {
    if (completion) completion(false, requests::unbuildableFrameError());
    return;
  }
  sendCmdFrame(frame.value(), cmd, std::move(completion));
}

void KVXSmartServices::unbindSmartCmd(const KVXSmartCmd& cmd, const KVXSmart& smart, HubOutcome completion) {
  auto frame = unbindFrame(cmd, smart, context_.cache);
  if (!frame.ok()) {
    if (completion) completion(false, requests::unbuildableFrameError());
    return;
  }
  sendCmdFrame(frame.value(), cmd, std::move(completion));
}

// ---- adding ----

void KVXSmartServices::addSmartCmd(const std::string& toSmartWithUUID, const std::string& targetId,
                                   const std::vector<std::string>& targetElementIds, const KVXSmartCmdValue& cmdValue,
                                   dizodi::SmartCmdCompletion completion) {
  const auto serviceCall = life_.call();
  CmdMap elements;
  for (const auto& id : targetElementIds) elements.insert_or_assign(id, cmdValue);
  addCmd(
      toSmartWithUUID, targetId, elements,
      [router = &context_.router, targetElementIds, cmdValue](const KVXSmartCmd& record, const auto& session,
                                                              auto done) {
        requests::addSmartCmd(*router,
                              {.smartId = record.smartID.value_or(std::string()),
                               .targetId = record.targetID.value_or(std::string()),
                               .filter = record.filter.value_or(0)},
                              targetElementIds, cmdValue, std::move(done), session);
      },
      std::move(completion));
}

void KVXSmartServices::addSmartCmd(const std::string& toSmartWithUUID, const std::string& targetId, const CmdMap& cmds,
                                   dizodi::SmartCmdCompletion completion) {
  const auto serviceCall = life_.call();
  addCmd(
      toSmartWithUUID, targetId, cmds,
      [router = &context_.router, cmds](const KVXSmartCmd& record, const auto& session, auto done) {
        requests::addSmartCmd(*router,
                              {.smartId = record.smartID.value_or(std::string()),
                               .targetId = record.targetID.value_or(std::string()),
                               .filter = record.filter.value_or(0)},
                              cmds, std::move(done), session);
      },
      std::move(completion));
}

void KVXSmartServices::addCmd(const std::string& smartUuid, const std::string& targetId, const CmdMap& elements,
                              const CmdAddRequest& send, dizodi::SmartCmdCompletion completion) {
  auto fail = [&](KVXError error) {
    if (completion) completion(std::nullopt, std::move(error));
  };
  auto smart = requests::cachedSmart(context_.cache, smartUuid);
  if (!smart) return fail(cannotFindSmart());
  auto device = requests::cachedDevice(context_.cache, targetId);
  if (!device) return fail(KVXError::custom("Device not found", KVXErrorCode::deviceNotFoundOrDeleted));

  // One record per smart and device: new elements join the existing record.
  for (const auto& existing : smart->cmds.value_or(CmdList{})) {
    if (existing.targetID != targetId) continue;
    KVXSmartCmd merged = existing;
    merged.cmds = elements;
    for (const auto& [id, value] : existing.cmds.value_or(CmdMap{})) merged.cmds->try_emplace(id, value);
    merged.type.reset();
    merged.cfm.reset();
    merged.linkType.reset();
    return updateSmartCmd(smartUuid, merged, std::move(completion));
  }

  KVXSmartCmd record(targetId, {}, std::nullopt, *device);
  record.cmds = elements;
  record.smartID = smart->uuid;
  record.type = 0;
  auto frame = bindFrame(record, *smart, context_.cache);
  if (!frame.ok()) return fail(requests::unbuildableFrameError());
  // The cloud step belongs to the session and the cache's order of now; so
  // does the completion: once the session ends it says so alone.
  const auto session = context_.router.sessionMark();
  completion = dizodi::detail::withinSession(session, std::move(completion));
  // The release of the service ends the call at once; what the cloud takes
  // still reaches the cache (the cloud step outlives the service).
  completion = dizodi::detail::heldByService(life_.callMark(), context_.queue, std::move(completion));
  const auto ticket = context_.cache.recordRequestSent(dizodi::detail::ListKind::smartCmds);
  sendCmdFrame(frame.value(), record,
               [weak = weak_from_this(), &cache = context_.cache, session, ticket, record, smart = *smart, send,
                completion = std::move(completion)](bool accepted, std::optional<KVXError> error) mutable {
                 if (!hubStepPassed(!weak.expired(), accepted, std::move(error), completion)) return;
                 const dizodi::detail::ServiceCall cloudTakes(std::nullopt);
                 send(record, session,
                      cloudAnswered(
                          weak, cache, ticket, session, KVXSyncEvent::ESMCC,
                          [record, smart](KVXSmartServices& self) {
                            self.unbindSmartCmd(record, smart, [](bool accepted, auto) {
                              if (!accepted) logRollback("remove the new smart command");
                            });
                          },
                          completion));
               });
}

// ---- reading ----

void KVXSmartServices::getAllSmartCmd(dizodi::SmartCmdListCompletion completion) {
  const auto serviceCall = life_.call();
  requests::listSmartCmds(context_.router, context_.cache, std::move(completion));
}

void KVXSmartServices::getSmartCmdDetail(const std::string& with, dizodi::SmartCmdCompletion completion) {
  const auto serviceCall = life_.call();
  requests::getSmartCmdDetail(context_.router, with, std::move(completion));
}

// ---- deleting ----

void KVXSmartServices::deleteSmartCmd(const std::string& uuid, dizodi::SmartCmdCompletion completion) {
  const auto serviceCall = life_.call();
  auto fail = [&](KVXError error) {
    if (completion) completion(std::nullopt, std::move(error));
  };
  auto cmd = cachedCmd(context_.cache, uuid);
  auto smart = cmd ? requests::cachedSmart(context_.cache, cmd->smartID) : std::nullopt;
  if (!smart) return fail(requests::somethingWrongError());
  auto frame = unbindFrame(*cmd, *smart, context_.cache);
  if (!frame.ok()) return fail(requests::unbuildableFrameError());
  const auto session = context_.router.sessionMark();
  completion = dizodi::detail::withinSession(session, std::move(completion));
  // The release of the service ends the call at once; what the cloud takes
  // still reaches the cache (the cloud step outlives the service).
  completion = dizodi::detail::heldByService(life_.callMark(), context_.queue, std::move(completion));
  sendCmdFrame(frame.value(), *cmd,
               [weak = weak_from_this(), session, cmd = *cmd, smart = *smart, uuid, completion = std::move(completion)](
                   bool accepted, std::optional<KVXError> error) mutable {
                 auto self = weak.lock();
                 if (!hubStepPassed(self != nullptr, accepted, std::move(error), completion)) return;
                 const dizodi::detail::ServiceCall cloudTakes(std::nullopt);
                 requests::deleteSmartCmd(
                     self->context_.router, uuid,
                     [weak, &cache = self->context_.cache, session, cmd, smart, uuid, completion](
                         std::optional<KVXSmartCmd> deleted, std::optional<KVXError> error) {
                       if (!error) {
                         // What the cloud deleted goes from the cache, also once the service is gone.
                         cache.updateSmartCmdList(std::nullopt, uuid, KVXSyncEvent::ESMCD);
                       } else if (auto self = weak.lock(); self && !session.ended()) {
                         self->bindSmartCmd(cmd, smart, [](bool accepted, auto) {
                           if (!accepted) logRollback("bind the smart command again");
                         });
                       }
                       if (completion) completion(std::move(deleted), std::move(error));
                     },
                     session);
               });
}

// ---- updating ----

void KVXSmartServices::updateSmartCmd(const std::string& with, const KVXSmartCmd& smartCmd,
                                      dizodi::SmartCmdCompletion completion) {
  const auto serviceCall = life_.call();
  auto fail = [&](KVXError error) {
    if (completion) completion(std::nullopt, std::move(error));
  };
  auto smart = requests::cachedSmart(context_.cache, with);
  if (!smart) return fail(cannotFindSmart());
  auto device = requests::cachedDevice(context_.cache, smartCmd.targetID);
  if (!device || !smartCmd.uuid || !smartCmd.targetID || !smartCmd.cmds) {
    return fail(rootNotFound(KVXErrorCode::deviceNotFoundOrDeleted));
  }
  // The hub drops what it holds (the cached record, else the one given) and
  // takes the record with its device's category.
  const KVXSmartCmd previous = cachedCmd(context_.cache, smartCmd.uuid).value_or(smartCmd);
  KVXSmartCmd next = smartCmd;
  next.filter = filterOf(*smartCmd.targetID, *device);
  auto unbind = unbindFrame(previous, *smart, context_.cache);
  auto bind = bindFrame(next, *smart, context_.cache);
  if (!unbind.ok() || !bind.ok()) return fail(requests::unbuildableFrameError());

  auto weak = weak_from_this();
  const auto session = context_.router.sessionMark();
  completion = dizodi::detail::withinSession(session, std::move(completion));
  // The release of the service ends the call at once; what the cloud takes
  // still reaches the cache (the cloud step outlives the service).
  completion = dizodi::detail::heldByService(life_.callMark(), context_.queue, std::move(completion));
  const auto ticket = context_.cache.recordRequestSent(dizodi::detail::ListKind::smartCmds);
  auto restStep = [weak, session, ticket, with, previous, next, smart = *smart, completion](
                      bool accepted, std::optional<KVXError> error) mutable {
    auto self = weak.lock();
    if (!hubStepPassed(self != nullptr, accepted, std::move(error), completion)) return;
    // The hub holds the new record: a cloud failure gives it the previous one back.
    const dizodi::detail::ServiceCall cloudTakes(std::nullopt);
    requests::updateSmartCmd(self->context_.router, *next.uuid, with, *next.targetID, *next.filter, *next.cmds,
                             cloudAnswered(
                                 weak, self->context_.cache, ticket, session, KVXSyncEvent::ESMCU,
                                 [previous, smart](KVXSmartServices& self) {
                                   self.bindSmartCmd(previous, smart, [](bool accepted, auto) {
                                     if (!accepted) logRollback("bind the previous smart command again");
                                   });
                                 },
                                 completion),
                             session);
  };
  sendCmdFrame(unbind.value(), previous,
               [weak, bind = bind.value(), next, restStep = std::move(restStep), completion](
                   bool accepted, std::optional<KVXError> error) mutable {
                 auto self = weak.lock();
                 if (!hubStepPassed(self != nullptr, accepted, std::move(error), completion)) return;
                 self->sendCmdFrame(bind, next, restStep);
               });
}
