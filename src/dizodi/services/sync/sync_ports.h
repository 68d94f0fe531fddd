#pragma once
// The sync service's own ports: detail fetches over the cloud's detail routes
// (the status tells a missing entity from a failed request), the cache's list
// updates and removals, the change record route and the hub link.
#include <functional>

#include "dizodi/services/sync/sync_services.h"
#include "dizodi/core/service_context.h"
#include "dizodi/platform/http/http_client.h"

namespace dizodi::detail {

// Linkings are fetched, and reloaded through the linking service, only while
// `linking` gives one.
SyncPorts makeSyncPorts(const ServiceContext& context, KVXSyncServices::LinkingServicesSource linking);

// What a detail route's answer says about the entity: `gone` for HTTP 404 or
// 410 or a 400 with an error body, `found` for a success (the body is then
// decoded), `unchanged` for everything else.
FetchVerdict detailVerdict(const platform::HttpResult& result);

}  // namespace dizodi::detail
