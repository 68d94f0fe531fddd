/*
 * Splits a state report into runs, each an element block and the blocks up to the next one, and
 * builds one element state per run. The first eid found, or the caller's, then filters the runs,
 * and the uuid is looked up last.
 */
#include "dizodi/frames/device_state.h"

#include <algorithm>
#include <utility>

#include "dizodi/frames/record_lookup.h"

namespace {

bool isElementBlock(const KVXBlockData& b) { return b.type == KVXBlockDataType::BLOCK_EID_ELM; }
bool isValueBlock(const KVXBlockData& b) { return b.type == KVXBlockDataType::BLOCK_ATTR_VALUE; }

// The element state of `element` with the BLOCK_ATTR_VALUE blocks of `between`
// (blocks of other types there are skipped, not an end of the values).
KVXDeviceElementState elementState(const KVXBlockData& element, std::span<const KVXBlockData> between) {
  // Also true for an empty run, which gives a state with ids and no values. Otherwise the values
  // are copied out, because KVXDeviceElementState stops at the first block of another type.
  if (std::all_of(between.begin(), between.end(), isValueBlock)) return KVXDeviceElementState(element, between);
  std::vector<KVXBlockData> values;
  std::copy_if(between.begin(), between.end(), std::back_inserter(values), isValueBlock);
  return KVXDeviceElementState(element, values);
}

}  // namespace

KVXDeviceState::KVXDeviceState(std::span<const std::uint8_t> bytes, std::optional<std::string> uuidHint,
                               std::optional<std::int64_t> eidHint, const dizodi::detail::RecordLookup* lookup)
    : KVXIotMessage(bytes), deviceUUID(std::move(uuidHint)), deviceEID(eidHint) {
  if (!blockDatas) return;
  const std::span<const KVXBlockData> blocks(*blockDatas);
  auto next = std::find_if(blocks.begin(), blocks.end(), isElementBlock);
  // Without an element block the caller's hints stay as given and no look-up is made.
  if (next == blocks.end()) return;

  while (next != blocks.end()) {
    const auto element = next;
    next = std::find_if(element + 1, blocks.end(), isElementBlock);
    KVXDeviceElementState state = elementState(*element, std::span(element + 1, next));
    // A state without an eid is kept here and leaves deviceEID unset, so a later element can still
    // supply it.
    if (!deviceEID) {
      deviceEID = state.eid;
      stateValues.push_back(std::move(state));
    } else if (state.eid && *state.eid == *deviceEID) {
      stateValues.push_back(std::move(state));
    }
  }

  if (deviceUUID || !deviceEID) return;
  const dizodi::detail::LookupRef devices(lookup);
  if (!devices) return;
  if (auto device = devices->deviceIdsWithEid(*deviceEID)) deviceUUID = std::move(device->uuid);
}
