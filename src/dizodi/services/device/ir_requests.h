#pragma once
// The REST requests of the infrared remote catalogue: the remotes of a brand
// and category, one remote, the codes of a catalogue remote and the codes a
// user's hub learned. GET on the partner API; the parameters are path
// segments (brand and category as decimal raw values). Each answer is a JSON
// object whose members are records; the member names carry nothing, and the
// members are taken in the decoded map's order.
//
// Completions are optional and run once, on the library queue.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dizodi/core/error.h"
#include "dizodi/records/ir/ir_code_tables.h"
#include "dizodi/records/ir/ir_remote_cmd_zip_data.h"
#include "dizodi/records/ir/ir_remote_info.h"

class KVXRouter;

namespace dizodi::ir {

using RemoteInfoAnswer = std::map<std::string, KVXIrRemoteInfo>;
using CodeAnswer = std::map<std::string, KVXIrRemoteCmdZipData>;

// "irremote/getinfo/<brand>/<category>"
void requestIrRemoteInfo(KVXRouter& router, KVXManufacturer manufacturer, KVXProductCategoryType deviceType,
                         dizodi::Completion<RemoteInfoAnswer> completion);
// "irremote/getinfo/<brand>/<category>/<remote id>"
void requestIrRemoteDetail(KVXRouter& router, const std::string& remoteId, KVXManufacturer manufacturer,
                           KVXProductCategoryType deviceType, dizodi::Completion<RemoteInfoAnswer> completion);
// "irremote/getdefault/<brand>/<category>/<remote id>"
void requestIrRemoteCmd(KVXRouter& router, KVXManufacturer manufacturer, KVXProductCategoryType deviceType,
                        std::int64_t remoteId, dizodi::Completion<CodeAnswer> completion);
// "irremote/get/<device uuid>"
void requestIrRemoteRawData(KVXRouter& router, const std::string& uuid, dizodi::Completion<CodeAnswer> completion);

// The answer's codes in order ([] without an answer).
std::vector<KVXIrRemoteCmdZipData> codesOf(std::optional<CodeAnswer> answer);

}  // namespace dizodi::ir
