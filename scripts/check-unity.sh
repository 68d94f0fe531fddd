#!/usr/bin/env bash
# Checks what a unity build of the library could hide, for the front end only:
#  - every library file compiled as one: a file-local name that two files
#    define (a helper in an unnamed namespace, a `static` function, an alias)
#    or a namespace that a file brings into the global one fails it, in
#    whichever batches the unity builds put those files today (about a minute
#    of one processor and 3 GB);
#  - every library file compiled on its own, as an app's build does by
#    default: a file that forgot an include a batch-mate brought fails it
#    (about 700 processor-seconds, JOBS at a time).
#
#   UNITY_CHECK_DIR=build/unity-check   its scratch tree
#   JOBS=4                              files at once (default: every processor)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${UNITY_CHECK_DIR:-build/unity-check}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DDIZODI_WERROR=ON -DDIZODI_UNITY_BUILD=ON -DDIZODI_UNITY_BATCH_SIZE=0 \
  -DDIZODI_BUILD_TESTS=OFF -DDIZODI_BUILD_BENCH=OFF -DDIZODI_BUILD_EXAMPLES=OFF >/dev/null
unity=CMakeFiles/dizodi.dir/Unity/unity_0_cxx.cxx
compile=$(ninja -C "$build" -t commands "$unity.o" | tail -n 1)
if (cd "$build" && eval "$compile -fsyntax-only"); then
  echo "check-unity: no two library files share a file-local name"
else
  echo "check-unity: two library files share a file-local name (above); rename one, or share one helper" >&2
  exit 1
fi

# The batch's command with one file in the batch's place, writing nothing.
# The batch names its files by absolute path, one #include per line.
sources=$(sed -n 's/^#include "\(.*\)"$/\1/p' "$build/$unity")
if [ -z "$sources" ]; then
  echo "check-unity: found no files in $build/$unity" >&2
  exit 1
fi
alone=$(sed -E 's# -MD -MT [^ ]+ -MF [^ ]+##; s# -o [^ ]+##; s# -c [^ ]+$##' <<<"$compile")
export alone build
if printf '%s\n' "$sources" | xargs -d '\n' -P "$jobs" -I{} bash -c 'cd "$build" && eval "$alone -fsyntax-only -c \"\$1\""' alone {}; then
  echo "check-unity: every library file compiles on its own"
else
  echo "check-unity: a library file does not compile on its own (above); include what it uses" >&2
  exit 1
fi
