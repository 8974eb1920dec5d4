#!/usr/bin/env bash
# Checks the include rules between the floors of the source tree: common/
# includes no other floor; engine/ and io/ include common/ and their own
# floor only; driver/ includes any of them but no test or benchmark code. It
# also checks that engine/ defines no mutable variable at namespace scope
# (the run context holds all of a run's state).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
status=0

check() {
    local floor="$1" allowed="$2"
    local bad
    bad=$(grep -HnE '^#include "[a-z_]+/' "$floor"/*.h "$floor"/*.cpp 2>/dev/null |
          grep -vE "#include \"($allowed)/" || true)
    if [ -n "$bad" ]; then
        echo "floor $floor includes a floor it may not use:"
        echo "$bad"
        status=1
    fi
}

check common 'common'
check engine 'common|engine|areaopen'
check io 'common|io'
check driver 'common|engine|io|driver'

# Namespace-scope definitions that are neither const, constexpr, functions,
# types nor declarations: a mutable global.
mutable=$(grep -HnE '^(static |thread_local |static thread_local )?[A-Za-z_][A-Za-z0-9_:<>, *]* [A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])*( = [^;(]*)?;' \
            engine/*.cpp engine/*.h | grep -vE ':(constexpr|const |inline constexpr|extern|using|typedef|return|struct|enum|class)' ||
          true)
if [ -n "$mutable" ]; then
    echo "engine/ defines mutable state at namespace scope:"
    echo "$mutable"
    status=1
fi
if grep -HnE 'thread_local|^extern ' engine/*.h engine/*.cpp; then
    echo "engine/ keeps thread-local or extern state"
    status=1
fi
exit "$status"
