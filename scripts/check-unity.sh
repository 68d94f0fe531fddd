#!/usr/bin/env bash
# Compiles every file of the library as one, and every test program's files
# as one, for the front end only: a file-local name that two files define (a
# helper in an unnamed namespace, a `static` function or constant, an alias)
# or a namespace that a file brings into the global one fails it, in
# whichever batches the unity builds put those files today. The library takes
# about a minute of one processor and 3 GB; the test programs about five
# minutes of processor time in all, UNITY_CHECK_JOBS at a time.
#
#   UNITY_CHECK_DIR=build/unity-check   its scratch tree
#   UNITY_CHECK_JOBS=2                  test programs checked at once
#   UNITY_CHECK_TESTS=0                 checks the library only
set -euo pipefail
cd "$(dirname "$0")/.."

build=${UNITY_CHECK_DIR:-build/unity-check}
jobs=${UNITY_CHECK_JOBS:-2}
tests=${UNITY_CHECK_TESTS:-1}
testsFlag=OFF
if [ "$tests" != 0 ]; then testsFlag=ON; fi
cmake -S . -B "$build" -G Ninja -DDIZODI_WERROR=ON -DDIZODI_UNITY_BUILD=ON -DDIZODI_UNITY_BATCH_SIZE=0 \
  -DDIZODI_TEST_UNITY_BATCH_SIZE=0 -DDIZODI_BUILD_TESTS=$testsFlag -DDIZODI_BUILD_BENCH=OFF \
  -DDIZODI_BUILD_EXAMPLES=OFF >/dev/null

# The front end alone on the one unity file of `object` (a ninja output).
syntaxOnly() {
  local compile
  compile=$(ninja -C "$build" -t commands "$1" | tail -n 1)
  (cd "$build" && eval "$compile -fsyntax-only")
}

if syntaxOnly CMakeFiles/dizodi.dir/Unity/unity_0_cxx.cxx.o; then
  echo "check-unity: no two library files share a file-local name"
else
  echo "check-unity: two library files share a file-local name (above); rename one, or share one helper" >&2
  exit 1
fi
if [ "$tests" = 0 ]; then exit 0; fi

programs=$(ninja -C "$build" -t targets all | grep -o '^tests/CMakeFiles/[a-z_]*_tests\.dir/Unity/unity_0_cxx\.cxx\.o' || true)
if [ -z "$programs" ]; then
  echo "check-unity: no test program compiles in batches" >&2
  exit 1
fi
export build
export -f syntaxOnly
if printf '%s\n' $programs | xargs -P "$jobs" -I{} bash -c 'syntaxOnly "$1"' _ {}; then
  echo "check-unity: no two files of one test program share a file-local name"
else
  echo "check-unity: two files of one test program share a file-local name (above); rename one, or share one helper" >&2
  exit 1
fi
