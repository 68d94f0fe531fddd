#!/usr/bin/env bash
# Compiles every file of the library as one, for the front end only: a
# file-local name that two files define (a helper in an unnamed namespace, a
# `static` function, an alias) or a namespace that a file brings into the
# global one fails it, in whichever batches the unity builds put those files
# today. About a minute of one processor and 3 GB.
#
#   UNITY_CHECK_DIR=build/unity-check   its scratch tree
set -euo pipefail
cd "$(dirname "$0")/.."

build=${UNITY_CHECK_DIR:-build/unity-check}
cmake -S . -B "$build" -G Ninja -DDIZODI_WERROR=ON -DDIZODI_UNITY_BUILD=ON -DDIZODI_UNITY_BATCH_SIZE=0 \
  -DDIZODI_BUILD_TESTS=OFF -DDIZODI_BUILD_BENCH=OFF -DDIZODI_BUILD_EXAMPLES=OFF >/dev/null
compile=$(ninja -C "$build" -t commands CMakeFiles/dizodi.dir/Unity/unity_0_cxx.cxx.o | tail -n 1)
if (cd "$build" && eval "$compile -fsyntax-only"); then
  echo "check-unity: no two library files share a file-local name"
else
  echo "check-unity: two library files share a file-local name (above); rename one, or share one helper" >&2
  exit 1
fi
