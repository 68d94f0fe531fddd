# Runs the tour and checks its exit status and the lines it must print.
execute_process(COMMAND ${TOUR} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 100)
message("${out}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the tour exited with ${status}:\n${err}")
endif()
foreach(line
    "Signed in as demo@example.com"
    "Home \"Sandbox home\": 2 rooms, 3 devices"
    "Switching \"Ceiling light\" on"
    "State report: Ceiling light is on"
    "Signed out; cached homes: 0"
    # Printed once the sandbox has stopped the broker and waited for it.
    "Sandbox stopped")
  string(FIND "${out}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the tour did not print: ${line}")
  endif()
endforeach()

# On its happy path the tour prints only its own steps: the library's log
# holds no line that reads as a fault. Where no mDNS daemon runs, the library
# says once that service discovery is not available, and the tour adds why it
# does not need it.
# (A CMake list splits at ";": a line is read with its semicolons as commas.)
string(REPLACE ";" "," log_text "${err}")
string(REGEX MATCHALL "[^\n]+" log_lines "${log_text}")
set(discovery_lines 0)
foreach(line IN LISTS log_lines)
  if(line MATCHES "^DIZodi: local network: service discovery is not available")
    math(EXPR discovery_lines "${discovery_lines} + 1")
  elseif(NOT line MATCHES "^  \\(commands to hubs go over the broker here" AND NOT line STREQUAL "DIZodi: didConnectAck")
    message(FATAL_ERROR "the tour's happy path logged: ${line}\n(all it logged:\n${err})")
  endif()
endforeach()
if(discovery_lines GREATER 1)
  message(FATAL_ERROR "the tour said ${discovery_lines} times that service discovery is not available:\n${err}")
endif()
