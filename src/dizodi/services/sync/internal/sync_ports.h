#pragma once
// The sync service's own ports: detail fetches over the cloud's detail routes
// (the status tells a missing entity from a failed request), the cache's list
// updates and removals, the change record route and the hub link.
#include <functional>

#include "dizodi/core/service_context.h"
#include "dizodi/platform/http/http_client.h"
#include "dizodi/services/sync/sync_services.h"

namespace dizodi::detail {

// Linkings are fetched, and reloaded through the linking service, only while
// `linking` gives one.
SyncPorts makeSyncPorts(const ServiceContext& context, KVXSyncServices::LinkingServicesSource linking);

// What a detail route's answer says about the entity: `gone` for HTTP 404 or
// 410, or a 400 whose error body carries a not-found code (404, 410, or the
// device, location, group or smart not-found code) as its "errorCode" or
// "statusCode"; `found` for a success (the body is then decoded);
// `unchanged` for everything else, refusals in a 400 body included.
FetchVerdict detailVerdict(const platform::HttpResult& result);

}  // namespace dizodi::detail
