#pragma once
// Smart records the smart service's tests and the session table share.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dizodi/records/smart/smart_cmd.h"
#include "dizodi/records/smart/smart_trigger.h"

namespace dizodi::test {

// A trigger on element 1 of `device`: its first attribute (mix 0x50003)
// equal to {1, 255}, not yet confirmed by the hub.
inline KVXSmartTrigger smartTrigger(std::string device) {
  KVXSmartTrigger t;
  t.devID = std::move(device);
  t.elm = 1;
  t.mix = 0x50003;
  t.type = 0;
  t.condition = 2;
  t.cfm = 0;
  t.value = std::vector<std::int64_t>{1, 255};
  return t;
}

// Command c1 of smart s1: element 1 of `target` on.
inline KVXSmartCmd smartCommandC1(std::string target) {
  KVXSmartCmdValue on;
  on.cmd = std::vector<std::int64_t>{1, 1};
  KVXSmartCmd cmd;
  cmd.uuid = "c1";
  cmd.smartID = "s1";
  cmd.targetID = std::move(target);
  cmd.cmds = std::map<std::string, KVXSmartCmdValue>{{"1", on}};
  return cmd;
}

}  // namespace dizodi::test
