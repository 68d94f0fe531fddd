#pragma once
// The cloud's six linking routes, one request operation each. None carries
// "fromid"; POST parameters travel as a JSON body, the uuid of the GET routes
// is one path segment. Completions are optional and run once, on the library
// queue.
#include <cstdint>
#include <string>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/rest/request_call.h"
#include "dizodi/records/camera/linking_info.h"

class KVXRouter;

namespace dizodi::camera {

// POST "linking/add/oauth/authcode" {"service", "authCode"}.
void requestAddLinking(KVXRouter& router, std::int64_t service, const std::string& authCode,
                       dizodi::Completion<KVXLinkingInfo> completion);
// GET "linking/get".
void requestAllLinking(KVXRouter& router, dizodi::Completion<std::vector<KVXLinkingInfo>> completion);
// GET "linking/get/" and the uuid (for `call`, see RequestCall).
void requestLinkingDetail(KVXRouter& router, const std::string& uuid, dizodi::Completion<KVXLinkingInfo> completion,
                          dizodi::detail::RequestCall call = {});
// POST "linking/delete" {"uuid"}; the answer is the deleted linking.
void requestDeleteLinking(KVXRouter& router, const std::string& uuid, dizodi::Completion<KVXLinkingInfo> completion);
// GET "linking/refreshtoken/" and the uuid; changes no cache.
void requestRefreshLinkingToken(KVXRouter& router, const std::string& uuid,
                                dizodi::Completion<KVXLinkingAuthenticateData> completion);
// POST "linking/spotify/sync-credentials" {"linkingId", "credentials"}.
// The credentials are a secret: never log them.
void requestSyncSpotifyCredentials(KVXRouter& router, const std::string& linkingId, const std::string& credentials,
                                   dizodi::Completion<KVXLinkingInfo> completion,
                                   dizodi::detail::RequestCall call = {});

}  // namespace dizodi::camera
