# Runs the sandbox, interrupts it as Ctrl-C would once it is up, and checks
# that it stops promptly; that a switch it does not know is refused; and that
# --help prints the usage and succeeds.
execute_process(COMMAND ${SANDBOX} --no-such-switch RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE usage)
if(NOT status EQUAL 2 OR NOT usage MATCHES "--cloud-down")
  message(FATAL_ERROR "an unknown switch gave ${status}:\n${usage}")
endif()

execute_process(COMMAND ${SANDBOX} --help RESULT_VARIABLE status OUTPUT_VARIABLE usage ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT usage MATCHES "--cloud-down" OR NOT err STREQUAL "")
  message(FATAL_ERROR "--help gave ${status}:\n${usage}${err}")
endif()

set(up_seconds 12)  # room for a loaded machine to start it under the sanitizers
string(TIMESTAMP start "%s")
execute_process(COMMAND timeout --signal=INT ${up_seconds} ${SANDBOX} RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
string(TIMESTAMP end "%s")
math(EXPR stopping "${end} - ${start} - ${up_seconds}")
message("${out}")
if(NOT out MATCHES "Press Ctrl-C to stop" OR NOT out MATCHES "Sandbox stopped")
  message(FATAL_ERROR "the sandbox did not come up and stop (${status}):\n${err}")
endif()
if(stopping GREATER 2)
  message(FATAL_ERROR "the sandbox took about ${stopping} s to stop")
endif()
