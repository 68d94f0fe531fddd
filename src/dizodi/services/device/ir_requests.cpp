/*
 * Maps each infrared catalogue query to its router endpoint and leaves sending and decoding to
 * KVXRouter. Enum arguments become decimal raw values, and the completion is moved into the
 * request, so results and errors arrive through it rather than as a return value. codesOf then
 * reduces a decoded code answer to a plain list.
 */
#include "dizodi/services/device/ir_requests.h"

#include <utility>

#include "dizodi/rest/router.h"
#include "dizodi/records/device/product_catalogue.h"

namespace dizodi::ir {

namespace {

std::string brandText(KVXManufacturer m) { return std::to_string(rawValue(m)); }
std::string categoryText(KVXProductCategoryType c) { return std::to_string(rawValue(c)); }

}  // namespace

void requestIrRemoteInfo(KVXRouter& router, KVXManufacturer manufacturer, KVXProductCategoryType deviceType,
                         dizodi::Completion<RemoteInfoAnswer> completion) {
  router.request<RemoteInfoAnswer>(KVXApiRouter::getIrRemoteInfo({{"manufacturer", brandText(manufacturer)},
                                                                  {"deviceType", categoryText(deviceType)}}),
                                   std::move(completion));
}

void requestIrRemoteDetail(KVXRouter& router, const std::string& remoteId, KVXManufacturer manufacturer,
                           KVXProductCategoryType deviceType, dizodi::Completion<RemoteInfoAnswer> completion) {
  // The catalogue key is "remoteId" and carries text here, while requestIrRemoteCmd passes a
  // number under "rId".
  router.request<RemoteInfoAnswer>(KVXApiRouter::getIrRemoteDetail({{"manufacturer", brandText(manufacturer)},
                                                                    {"deviceType", categoryText(deviceType)},
                                                                    {"remoteId", remoteId}}),
                                   std::move(completion));
}

void requestIrRemoteCmd(KVXRouter& router, KVXManufacturer manufacturer, KVXProductCategoryType deviceType,
                        std::int64_t remoteId, dizodi::Completion<CodeAnswer> completion) {
  router.request<CodeAnswer>(
      KVXApiRouter::getIrRemoteCmd(
          {{"manufacturer", brandText(manufacturer)}, {"deviceType", categoryText(deviceType)}, {"rId", remoteId}}),
      std::move(completion));
}

void requestIrRemoteRawData(KVXRouter& router, const std::string& uuid, dizodi::Completion<CodeAnswer> completion) {
  // Looks codes up by uuid alone, so no brand or category is needed.
  router.request<CodeAnswer>(KVXApiRouter::getIrRemoteRawData({{"uuid", uuid}}), std::move(completion));
}

std::vector<KVXIrRemoteCmdZipData> codesOf(std::optional<CodeAnswer> answer) {
  std::vector<KVXIrRemoteCmdZipData> codes;
  if (!answer) return codes;
  codes.reserve(answer->size());
  // The answer was taken by value, so its codes can be moved out. Map order is text order: member
  // "10" comes before "2".
  for (auto& [name, code] : *answer) codes.push_back(std::move(code));
  return codes;
}

}  // namespace dizodi::ir
