#!/usr/bin/env bash
# Installs the packages, builds, and runs all tests (ctest).
#   scripts/test.sh                 the normal build in build/
#   PRESET=asan scripts/test.sh     address and undefined-behaviour sanitizers
# Extra arguments go to ctest (e.g. -R Log, -LE slow).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --tests
PRESET=${PRESET:-default}
BUILD_DIR=$([ "$PRESET" = default ] && echo build || echo "build-$PRESET")
cmake --preset "$PRESET" >/dev/null
cmake --build --preset "$PRESET" -j"$(nproc)"
source scripts/test-env.sh
# intercept_tls_get_addr=0: the leak check's own record of the main thread's
# dynamic TLS, kept by intercepting __tls_get_addr, was seen holding a bogus
# range (0x14bc-0x18000025be) in about one RTSP restart run of seven, and the
# check then crashed at exit ("Tracer caught signal 11") although the test had
# passed. Without the interception the check still finds every heap block that
# nothing points to.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0:intercept_tls_get_addr=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export TSAN_OPTIONS="second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)" "$@"
