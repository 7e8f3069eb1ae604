# Sourced by the test scripts.  require TOOL:PACKAGE... fails the test,
# naming each TOOL that is not on the PATH and the Debian package that has
# it.  A test installs nothing: scripts/test installs every package that the
# tests need (through scripts/setup) before ctest runs, since an install
# from inside one test would race with the tests that run beside it.
require() {
    missing=0
    for entry in "$@"; do
        tool=${entry%%:*}
        if ! command -v "$tool" >/dev/null 2>&1; then
            echo "FAIL: $tool is not installed (package ${entry#*:})" >&2
            missing=1
        fi
    done
    [ $missing -eq 0 ] || exit 1
}
