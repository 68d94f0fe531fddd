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
