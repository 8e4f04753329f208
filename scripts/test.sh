#!/usr/bin/env bash
# Builds the library, the tools, the tests (and, in Release, the benchmarks,
# so they keep compiling) and runs every test, the real-module corpus
# included. Installs what it needs on a fresh Debian 12.
#   scripts/test.sh              Release build, warnings as errors
#   scripts/test.sh --sanitize   AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer
#   scripts/test.sh --tsan       ThreadSanitizer (clang): builds and runs only the
#                                tests that use the library on several threads
#   ZAB_JOBS=N                   build and test with N jobs (default: every core)
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
mode="release"
flags=(-DCMAKE_BUILD_TYPE=Release -DZAB_WERROR=ON -DZAB_BENCH=ON)
targets=()
tests=()
if [ "${1:-}" = "--sanitize" ]; then
  mode="sanitize"
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAB_WERROR=ON -DZAB_SANITIZE=ON -DZAB_BENCH=OFF)
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
elif [ "${1:-}" = "--tsan" ]; then
  # clang: g++ 12 instrumented for threads warns falsely about memmove in
  # std::vector (-Wstringop-overflow), which -Werror would turn into a failure.
  mode="tsan"
  export CC=clang CXX=clang++
  flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZAB_WERROR=ON -DZAB_TSAN=ON -DZAB_BENCH=OFF)
  targets=(--target threads_tests)
  tests=(-R "Threads\.")
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
fi

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/fetch-corpus.sh" >/dev/null

build="$root/build-test-$mode"
cmake -S "$root" -B "$build" "${flags[@]}" >/dev/null
cmake --build "$build" -j"${ZAB_JOBS:-$(nproc)}" "${targets[@]}"
ctest --test-dir "$build" --output-on-failure -j"${ZAB_JOBS:-$(nproc)}" "${tests[@]}"
