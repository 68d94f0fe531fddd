#pragma once
// A call the app made, as the world follows it (world.cpp, session_checks.cpp).
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/world.h"

namespace dizodi::sim {

// The words of a call's name ("deletedGroup group-3" -> deletedGroup, group-3).
inline std::set<std::string> wordsOfName(const std::string& name) {
  std::set<std::string> out;
  std::size_t at = 0;
  while (at < name.size()) {
    const auto end = std::min(name.find(' ', at), name.size());
    if (end > at) out.insert(name.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

struct World::Call {
  std::string name;
  std::string removes;
  int step = 0;
  int process = 0;
  int calls = 0;
  bool abandoned = false;    // its process ended first
  bool failed = false;       // it completed with an error
  std::int64_t endedMs = 0;  // the world's time it completed
  std::size_t beganAt = 0;   // the events before it
  int signOuts = 0;          // the app's sign-outs begun before it
  // The library's session when it began (its router's count): once that
  // has moved on, the call's session has ended.
  std::uint64_t routerSession = 0;
  // It sent a write to the cloud, and the cloud's answer to its latest
  // write failed (the library then undoes its hub step).
  bool wroteCloud = false;
  bool writeFailed = false;
  // It completed once its session had ended: the library undoes nothing of
  // it on a hub (a hub hears nothing more of a user who left).
  bool endedAfterItsSession = false;
  // The binding frames its hub took, by binding key: how many, and how many
  // of them after it wrote to the cloud (its undo: the hub step comes first).
  struct Frames {
    int all = 0;
    int afterWrite = 0;
  };
  std::map<std::string, Frames> hubFrames{};
  // A smart automation's flow makes its smart, triggers and commands and
  // removes them again when it fails: records its name does not name.
  bool flow() const {
    return name.rfind("addSmartAutomation ", 0) == 0 || name.rfind("convertToSmartAutomationFrom ", 0) == 0;
  }
};

// The home (or hub) a topic of a hub names: "<endpoint>/<partner>/loc/<home>/..."
// or ".../dev/<home or hub>/..." (none for another topic).
std::string hubLevelOf(const std::string& topic);

// The operation a call's name starts with ("deletedGroup group-3" -> deletedGroup).
inline std::string operationOf(const std::string& name) { return name.substr(0, name.find(' ')); }

}  // namespace dizodi::sim
