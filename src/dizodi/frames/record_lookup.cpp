/*
 * Holds the process-wide record look-up in one slot and hands out shared ownership, so replacing
 * it leaves a look-up already in use alive.
 */
#include "dizodi/frames/record_lookup.h"

#include <utility>

#include "dizodi/platform/internal/process_slot.h"

namespace dizodi::detail {

std::shared_ptr<const RecordLookup> processRecordLookup() {
  return processSlot<const RecordLookup>().get([] { return std::shared_ptr<const RecordLookup>(); });
}

void setProcessRecordLookup(std::shared_ptr<const RecordLookup> lookup) {
  processSlot<const RecordLookup>().set(std::move(lookup));
}

}  // namespace dizodi::detail
