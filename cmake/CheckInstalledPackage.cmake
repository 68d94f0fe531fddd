# Builds the library on its own (no tests, no sanitizers) in a scratch tree,
# shared and then static, installs each into a scratch prefix and builds and
# runs the examples against it the two ways an app would: a CMake project with
# find_package(dizodi), and the compiler called with
# `pkg-config --cflags --libs dizodi` (with --static for the static library)
# and a strict app's warnings as errors; every installed header compiles
# under those warnings too. The shared library exports its API only: every
# name it exports is declared in the installed headers
# (cmake/public_exports.sh --check), none is internal (a `detail`
# namespace's, a generic helper's at global scope) and none is of the
# standard library's, Asio's or nlohmann/json's template instantiations. Neither package makes an app compile with what
# only the library needs (date's definitions, Avahi's compile flags). The
# two builds compile the same objects, so the
# static one only archives them; the library compiles in batches (a unity
# build), as a build made once is best done. CMAKE_BUILD_PARALLEL_LEVEL bounds
# the jobs.
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX=... -P CheckInstalledPackage.cmake
foreach(var SOURCE_DIR WORK_DIR GENERATOR CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# What an app that turns every warning into an error compiles with.
set(strict_flags -Wall -Wextra -Wpedantic -Wshadow -Werror)

# Runs a command; its output is shown only when it fails.
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGV}")
    message(FATAL_ERROR "failed (${rc}): ${shown}\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
# The examples run without touching the user's own data.
set(ENV{XDG_DATA_HOME} ${WORK_DIR}/data)
set(library ${WORK_DIR}/library)

foreach(kind shared static)
  if(kind STREQUAL "shared")
    set(shared ON)
  else()
    set(shared OFF)
  endif()
  set(prefix ${WORK_DIR}/prefix-${kind})
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${library} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
      -DBUILD_SHARED_LIBS=${shared} -DDIZODI_UNITY_BUILD=ON -DDIZODI_BUILD_TESTS=OFF -DDIZODI_BUILD_BENCH=OFF -DDIZODI_BUILD_EXAMPLES=OFF)
  run(${CMAKE_COMMAND} --build ${library})
  run(${CMAKE_COMMAND} --install ${library} --prefix ${prefix})

  # Only public headers are installed.
  file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
  set(internal ${headers})
  list(FILTER internal INCLUDE REGEX "(^|/)internal/")
  list(LENGTH headers header_count)
  message(STATUS "${kind}: ${header_count} public headers installed")
  if(internal)
    message(FATAL_ERROR "internal headers were installed: ${internal}")
  endif()

  # A shared library outside the loader's default paths is found the way an
  # app's user would point to it.
  file(GLOB libdirs LIST_DIRECTORIES true ${prefix}/lib*)
  string(REPLACE ";" ":" libpath "${libdirs}")
  set(ENV{LD_LIBRARY_PATH} "${libpath}")

  if(shared)
    file(GLOB_RECURSE sofile ${prefix}/lib*/libdizodi.so)
    execute_process(COMMAND nm -D --defined-only ${sofile} OUTPUT_VARIABLE exported RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "nm could not read ${sofile}")
    endif()
    string(REGEX MATCHALL "[^\n]+" exported "${exported}")
    list(LENGTH exported count)
    # By mangled name: members, functions, type information, vtables, guard
    # variables and function statics of std, __gnu_cxx, asio and nlohmann;
    # of a detail namespace of the library; generic helpers at global scope.
    set(foreign ${exported})
    list(FILTER foreign INCLUDE REGEX " [A-Za-z] _Z(T[ISVT]|GV|GVZ|Z)?N?K?(St|S[absiod]|9__gnu_cxx|4asio|[0-9]+asio_|8nlohmann)")
    set(internal ${exported})
    list(FILTER internal INCLUDE REGEX " [A-Za-z] _Z(T[ISVT]|GV|GVZ|Z)?N?[rVK]*6dizodi([0-9]+[A-Za-z_]+)?6detail| _Z(5crc16|10bytesToInt|11byteToBits|11bitsToBytes)")
    list(LENGTH foreign foreign_count)
    list(LENGTH internal internal_count)
    message(STATUS "shared: ${count} names exported, ${foreign_count} of other libraries, ${internal_count} internal")
    if(foreign_count GREATER 0)
      list(SUBLIST foreign 0 5 some)
      message(FATAL_ERROR "the shared library exports names of other libraries, such as:\n${some}")
    endif()
    if(internal_count GREATER 0)
      list(SUBLIST internal 0 5 some)
      message(FATAL_ERROR "the shared library exports internal names, such as:\n${some}")
    endif()
    # Every exported name is one the installed headers declare.
    execute_process(COMMAND sh ${SOURCE_DIR}/cmake/public_exports.sh --check ${prefix}/include ${sofile}
                    OUTPUT_VARIABLE outside RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      string(REGEX MATCHALL "[^\n]+" outside "${outside}")
      list(LENGTH outside outside_count)
      list(SUBLIST outside 0 5 some)
      message(FATAL_ERROR "the shared library exports ${outside_count} names the installed headers do not declare, "
                          "such as:\n${some}")
    endif()
    message(STATUS "shared: every exported name is declared in the installed headers")
  endif()

  # 1. find_package(dizodi)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples -B ${WORK_DIR}/examples-${kind} -G ${GENERATOR}
      -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX})
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/examples-${kind})
  run(${WORK_DIR}/examples-${kind}/quickstart)
  message(STATUS "${kind}: find_package(dizodi): the examples built and ran")

  # 2. pkg-config
  file(GLOB pcdirs ${prefix}/lib*/pkgconfig ${prefix}/lib/*/pkgconfig)
  string(REPLACE ";" ":" pcpath "${pcdirs}")
  set(ENV{PKG_CONFIG_PATH} "${pcpath}")
  if(shared)
    set(static_flag)
  else()
    set(static_flag --static)
  endif()
  execute_process(COMMAND pkg-config ${static_flag} --cflags --libs dizodi OUTPUT_VARIABLE pc RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know dizodi")
  endif()
  message(STATUS "${kind}: pkg-config ${static_flag} --cflags --libs dizodi: ${pc}")
  if(pc MATCHES "-I[^ ]*avahi-(compat|client|common)|_REENTRANT|USE_OS_TZDB|ONLY_C_LOCALE")
    message(FATAL_ERROR "pkg-config makes an app compile with what only the library needs: ${pc}")
  endif()
  separate_arguments(pc_flags UNIX_COMMAND "${pc}")

  # Every installed header, not only those the examples reach, compiles
  # without a warning under the strict app's flags.
  execute_process(COMMAND pkg-config ${static_flag} --cflags dizodi OUTPUT_VARIABLE pc_cflags RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(pc_cflags UNIX_COMMAND "${pc_cflags}")
  set(every_header ${WORK_DIR}/every-header-${kind}.cpp)
  file(WRITE ${every_header} "// Every installed header of the package.\n")
  foreach(header IN LISTS headers)
    file(APPEND ${every_header} "#include \"${header}\"\n")
  endforeach()
  run(${CXX} -std=c++20 ${strict_flags} ${pc_cflags} -fsyntax-only ${every_header})
  message(STATUS "${kind}: all ${header_count} installed headers compile with ${strict_flags}")
  run(${CXX} -std=c++20 ${strict_flags} ${SOURCE_DIR}/examples/quickstart.cpp ${pc_flags}
      -o ${WORK_DIR}/quickstart-pc-${kind})
  run(${WORK_DIR}/quickstart-pc-${kind})
  message(STATUS "${kind}: pkg-config: quickstart built with ${strict_flags} and ran")
endforeach()
