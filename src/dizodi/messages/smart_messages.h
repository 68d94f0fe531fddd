#pragma once
// Command frames that mirror a smart onto the home's hub: its removal, binding
// and unbinding its commands and triggers, activating it, and reading and
// setting whether its triggers are enabled. All are SET_ACK in the Smart
// section. Frames name devices by eid, smarts name them by uuid: the builders
// that name a device look it up in the data cache when they are built, and a
// device the cache does not hold leaves its block out. Built by checked
// `make`s as the device frames are (device_messages.h).
#include <cstdint>
#include <optional>

#include "dizodi/core/error.h"
#include "dizodi/core/result.h"
#include "dizodi/frames/msg_bytes.h"
#include "dizodi/frames/record_lookup.h"
#include "dizodi/records/smart/smart.h"
#include "dizodi/records/smart/smart_cmd.h"
#include "dizodi/records/smart/smart_trigger.h"

// Extra 4: BLOCK_SMID when the smart has a smid.
class KVXSmartRemoveAnnounceMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXSmartRemoveAnnounceMessage> make(const KVXSmart& smart);

 private:
  KVXSmartRemoveAnnounceMessage() = default;
};

// Extra 15: BLOCK_SMID_EID (smid, eid of the cached device named by the
// command's targetID) when the smart has a smid and that device an eid.
class KVXUnBoundSmartCmdMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXUnBoundSmartCmdMessage> make(const KVXSmartCmd& smartCmd, const KVXSmart& smart,
                                                                const dizodi::detail::RecordLookup& cache);

 private:
  KVXUnBoundSmartCmdMessage() = default;
};

// Extra 6. Blocks, in order, each when its data exist:
// - BLOCK_TRIGGER_KEY, always: the trigger's mix and the other trigger's mix
//   (4 bytes each, 0 when absent), the trigger's first for an OWNER trigger,
//   second otherwise;
// - BLOCK_TRIGGER_ELM_INFO: trigger type, smid, smart type and subType, the eid
//   of the cached device named by devID, elm, condition, cfm;
// - BLOCK_ATTR_VALUE with `value`; BLOCK_TRIGGER_ELM_EXT_INFO (elmEXT,
//   conditionEXT); BLOCK_ATTR_VALUE with `valueEXT`;
// - BLOCK_TRIGGER_MIX: mix, the eid of the root of the cached device whose eid
//   is the high half of mix, and the low half of mix;
// - BLOCK_TIMECFG with `timeCFG`; BLOCK_TIMEJOB with `timeJob`.
// Of `otherTrigger` only the mix is read. Lists hold at most 63 entries.
class KVXBindSmartTriggerMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXBindSmartTriggerMessage> make(const KVXSmartTrigger& trigger,
                                                                 const std::optional<KVXSmartTrigger>& otherTrigger,
                                                                 const KVXSmart& smart,
                                                                 const dizodi::detail::RecordLookup& cache);
  // Whether the frame carries BLOCK_TRIGGER_ELM_INFO, what the hub keys the
  // trigger by: without it the hub binds nothing.
  static bool namesTrigger(const KVXSmartTrigger& trigger, const KVXSmart& smart,
                           const dizodi::detail::RecordLookup& cache);

 private:
  KVXBindSmartTriggerMessage() = default;
};

// Extra 7: BLOCK_SMID_EID (smid, eid of the cached device named by the
// trigger's devID) when the smart has a smid and that device an eid.
class KVXUnBoundSmartTriggerMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXUnBoundSmartTriggerMessage> make(const KVXSmartTrigger& trigger,
                                                                    const KVXSmart& smart,
                                                                    const dizodi::detail::RecordLookup& cache);

 private:
  KVXUnBoundSmartTriggerMessage() = default;
};

// Extra 14. When the smart has a smid and the cached device named by targetID
// an eid: BLOCK_SMID_EID_ROOTEID_PRTC_FILTER_CMDSIZE (smid, eid, its root's eid
// or its own, protocolCTL or 0, filter or 0, the number of entries written).
// Then, per entry of `cmds` in key order whose key is a decimal integer
// (optional sign) and whose cmd holds at least one value:
// BLOCK_ELM_DELAY_REVERSE_ATTR_VALUE (each cmd value, reversing or 0, delay or
// 0, the element id from the key; at most 60 cmd values).
class KVXBindSmartCmdMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXBindSmartCmdMessage> make(const KVXSmartCmd& smartCmd, const KVXSmart& smart,
                                                             const dizodi::detail::RecordLookup& cache);

 private:
  KVXBindSmartCmdMessage() = default;
};

// Extra 1: BLOCK_SMID when the smart has a smid.
class KVXActiveSmartMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXActiveSmartMessage> make(const KVXSmart& smart);

 private:
  KVXActiveSmartMessage() = default;
};

// Extra 255: BLOCK_SMID when the smart has a smid.
class KVXGetSmartTriggerModeMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXGetSmartTriggerModeMessage> make(const KVXSmart& smart);

 private:
  KVXGetSmartTriggerModeMessage() = default;
};

// Extra 8. cmdData: 02 for a schedule smart, else 01; then 00 to enable, 02
// to disable. BLOCK_SMID when the smart has a smid; BLOCK_DATA_SHORT with the
// minutes (0 when absent), always.
class KVXSetSmartTriggerModeMessage : public KVXMsgBytes {
 public:
  static dizodi::detail::Result<KVXSetSmartTriggerModeMessage> make(const KVXSmart& smart, bool isEnable,
                                                                    std::optional<std::int64_t> disableMinutes);

 private:
  KVXSetSmartTriggerModeMessage() = default;
};
