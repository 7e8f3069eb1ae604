#!/bin/sh
# The runtime's layers as its includes show them: the files of one name
# (x.h and x.cpp) are one module, and no module reaches, through its
# includes, back to itself; the host layer (host_posix*.cpp) includes only
# headers that include nothing of the project.
# Usage: check_layers.sh RUNTIME_DIR
set -u
cd "$1" || exit 1
failed=0

# "module included-module" for every project include, self-includes left out.
edges=$(for file in *.h *.cpp; do
    from=${file%.*}
    sed -n 's/^#include "\([^"]*\)\.h".*/\1/p' "$file" | while read -r to; do
        [ "$to" = "$from" ] || printf '%s %s\n' "$from" "$to"
    done
done)
if ! printf '%s\n' "$edges" | tsort >/dev/null 2>"${TMPDIR:-/tmp}/layers.$$"; then
    echo "FAIL: the includes make a circle:" >&2
    cat "${TMPDIR:-/tmp}/layers.$$" >&2
    failed=1
fi
rm -f "${TMPDIR:-/tmp}/layers.$$"

for host in host_posix*.cpp; do
    for header in $(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$host"); do
        if [ ! -f "$header" ]; then
            echo "FAIL: $host includes $header, which is not in the runtime" >&2
            failed=1
        elif grep -q '^#include "' "$header"; then
            echo "FAIL: $host includes $header, which is above the host layer" >&2
            failed=1
        fi
    done
done
[ $failed -eq 0 ] && printf 'layers, lowest first: %s\n' "$(printf '%s\n' "$edges" | tsort | tac | tr '\n' ' ')"
exit $failed
