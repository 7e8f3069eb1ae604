# Sourced by the test scripts.  require TOOL:PACKAGE... ends the test as
# skipped (exit 77, the SKIP_RETURN_CODE of every script test), naming each
# TOOL that is not on the PATH and the Debian package that has it.  A test
# installs nothing: scripts/test installs every package that the tests need
# (through scripts/setup) before ctest runs, since an install from inside
# one test would race with the tests that run beside it.
skip_code=77
skip() {
    echo "SKIP: $*" >&2
    exit $skip_code
}
require() {
    missing=""
    for entry in "$@"; do
        tool=${entry%%:*}
        command -v "$tool" >/dev/null 2>&1 || missing="$missing, $tool (package ${entry#*:})"
    done
    [ -z "$missing" ] || skip "not installed: ${missing#, }"
}
