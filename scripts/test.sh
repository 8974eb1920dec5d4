#!/usr/bin/env bash
# Runs every test: the optimised build, then the same tests under
# ThreadSanitizer and under AddressSanitizer with UndefinedBehaviorSanitizer
# (LeakSanitizer included), then a short bounded run of each fuzz target.
# The Python module's tests run in the optimised build only (an unsanitized
# interpreter cannot load a sanitized module), followed by `pip install .`
# into a temporary environment.
# Installs the Debian packages it needs first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

bash scripts/install_deps.sh clang libclang-rt-14-dev ninja-build
jobs="$(nproc)"

# A new build folder is made for Ninja, whose one graph of every target
# keeps both cores of a small machine busy; a folder made before keeps the
# generator it has.
run_suite() {
    local dir="$1"
    shift
    local generator=()
    [ -f "$dir/CMakeCache.txt" ] || generator=(-G Ninja)
    cmake -S . -B "$dir" "${generator[@]}" "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
    (cd "$dir" && ctest -j"$jobs" --output-on-failure)
}

echo "== optimised build"
run_suite build-test -DCMAKE_BUILD_TYPE=Release

echo "== pip install of the Python module (no package index)"
bash scripts/check_pip_install.sh

echo "== ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAREAOPEN_SANITIZE=thread

echo "== AddressSanitizer, UndefinedBehaviorSanitizer, LeakSanitizer"
# At -O1: the address and undefined-behaviour checks find the same faults
# there, and the build takes a third less time than at -O2.
ASAN_OPTIONS="detect_leaks=1:abort_on_error=0" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
    -DAREAOPEN_SANITIZE=address,undefined

if [ -f scripts/fuzz.sh ]; then
    echo "== fuzzing (bounded)"
    bash scripts/fuzz.sh 20
fi
echo "All test stages passed."
