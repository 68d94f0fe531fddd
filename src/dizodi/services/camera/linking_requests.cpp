/*
 * Turns each linking operation into one routed request and passes the caller's completion on to
 * the router. No state is kept here and the cache is not touched, so storing or judging an answer
 * is left to the caller. Adding a linking and reading one go through requestRecord with a
 * description of the record expected; the other operations use the plain request.
 */
#include "dizodi/services/camera/linking_requests.h"

#include <utility>

#include "dizodi/rest/router.h"

namespace dizodi::camera {

void requestAddLinking(KVXRouter& router, std::int64_t service, const std::string& authCode,
                       dizodi::Completion<KVXLinkingInfo> completion) {
  dizodi::Params params = dizodi::Params::object();
  params["service"] = service;
  params["authCode"] = authCode;
  // The new linking's uuid is not known before the answer, so the expectation is created() and not
  // a named record as in requestLinkingDetail.
  router.requestRecord<KVXLinkingInfo>(KVXApiRouter::addLinkingByAuthorizationCode(std::move(params)),
                                       dizodi::detail::ExpectedRecord::created(), std::move(completion));
}

void requestAllLinking(KVXRouter& router, dizodi::Completion<std::vector<KVXLinkingInfo>> completion) {
  router.request<std::vector<KVXLinkingInfo>>(KVXApiRouter::getAllLinking(), std::move(completion));
}

void requestLinkingDetail(KVXRouter& router, const std::string& uuid, dizodi::Completion<KVXLinkingInfo> completion,
                          dizodi::detail::RequestCall call) {
  // The same uuid goes into the route and into the expected record, so the two must stay in step.
  router.requestRecord<KVXLinkingInfo>(KVXApiRouter::getLinkingDetail({{"uuid", uuid}}),
                                       dizodi::detail::ExpectedRecord::named(uuid), std::move(completion),
                                       std::move(call));
}

// No expected record is given here. KVXLinkingServices::deletedLinking inspects the uuid of the
// answer itself and treats a missing one as a refusal.
void requestDeleteLinking(KVXRouter& router, const std::string& uuid, dizodi::Completion<KVXLinkingInfo> completion) {
  router.request<KVXLinkingInfo>(KVXApiRouter::deleteLinking({{"uuid", uuid}}), std::move(completion));
}

void requestRefreshLinkingToken(KVXRouter& router, const std::string& uuid,
                                dizodi::Completion<KVXLinkingAuthenticateData> completion) {
  router.request<KVXLinkingAuthenticateData>(KVXApiRouter::refreshLinkingToken({{"uuid", uuid}}),
                                             std::move(completion));
}

// The credentials go into the body exactly as given; nothing here checks for an empty linking id
// or empty credentials.
void requestSyncSpotifyCredentials(KVXRouter& router, const std::string& linkingId, const std::string& credentials,
                                   dizodi::Completion<KVXLinkingInfo> completion, dizodi::detail::RequestCall call) {
  dizodi::Params params = dizodi::Params::object();
  params["linkingId"] = linkingId;
  params["credentials"] = credentials;
  router.request<KVXLinkingInfo>(KVXApiRouter::updateSpotifyLinkingCreadentialWith(std::move(params)),
                                 std::move(completion), std::move(call));
}

}  // namespace dizodi::camera
