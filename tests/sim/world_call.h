#pragma once
// A call the app made, as the world follows it (world.cpp, session_checks.cpp).
#include <cstdint>
#include <string>

#include "sim/world.h"

namespace dizodi::sim {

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
};

}  // namespace dizodi::sim
