# Installs a build into a scratch prefix, then builds and runs the examples
# against the installed package the two ways an app would: a CMake project
# with find_package(dizodi), and the compiler called with
# `pkg-config --cflags --libs dizodi`.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=...
#         -DCXX=... -DCXX_FLAGS=... -P CheckInstalledPackage.cmake
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR GENERATOR CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# Runs a command; its output is shown only when it fails.
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGV}")
    message(FATAL_ERROR "failed (${rc}): ${shown}\n${out}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Only public headers are installed.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
set(internal ${headers})
list(FILTER internal INCLUDE REGEX "(^|/)internal/")
list(LENGTH headers count)
message(STATUS "${count} public headers installed")
if(internal)
  message(FATAL_ERROR "internal headers were installed: ${internal}")
endif()

# The examples run without touching the user's own data.
set(ENV{XDG_DATA_HOME} ${WORK_DIR}/data)
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")

# 1. find_package(dizodi)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/examples -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/examples)
run(${WORK_DIR}/examples/quickstart)
message(STATUS "find_package(dizodi): the examples built and ran")

# 2. pkg-config
file(GLOB pcdirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
string(REPLACE ";" ":" pcpath "${pcdirs}")
set(ENV{PKG_CONFIG_PATH} "${pcpath}")
execute_process(COMMAND pkg-config --cflags --libs dizodi OUTPUT_VARIABLE pc RESULT_VARIABLE rc
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "pkg-config does not know dizodi")
endif()
message(STATUS "pkg-config --cflags --libs dizodi: ${pc}")
separate_arguments(pc_flags UNIX_COMMAND "${pc}")
run(${CXX} -std=c++20 ${cxx_flags} ${SOURCE_DIR}/examples/quickstart.cpp ${pc_flags} -o ${WORK_DIR}/quickstart-pc)
# A shared library outside the loader's default paths is found the way an
# app's user would point to it.
file(GLOB libdirs LIST_DIRECTORIES true ${prefix}/lib*)
string(REPLACE ";" ":" libpath "${libdirs}")
set(ENV{LD_LIBRARY_PATH} "${libpath}")
run(${WORK_DIR}/quickstart-pc)
message(STATUS "pkg-config: quickstart built and ran")
