#!/bin/sh
# The layers as the includes and calls show them.
#   - The runtime: the files of one name (x.h and x.cpp) are one module, and
#     no module reaches, through its includes, back to itself.
#   - The host layer is runtime/host_*.cpp with the host-only headers (every
#     runtime/host_*.h but host.h, the layer's public header: host_calls.h,
#     host_cpu.h ...).  It alone includes system headers and the host-only
#     headers, and it includes no project header that includes another.
#   - Everywhere else (the rest of the runtime, the programs) only the
#     headers of the C language's own that need no system: <stdint.h>,
#     <stddef.h>, <string.h> (memcpy and the like, the compiler's own),
#     <limits.h>, <float.h>, <stdarg.h>, <stdbool.h>, <stdalign.h>,
#     <iso646.h>.  No other C header (<unistd.h>, <sys/...>, <fcntl.h>,
#     <signal.h>, <stdio.h> ...) and no C++ library header (<string> ...).
#   - A program (each PROGRAM_DIR) uses the runtime only: it includes
#     neither host.h nor a host-only header and calls no host_ routine.
# Usage: check_layers.sh RUNTIME_DIR [PROGRAM_DIR...]
set -u
start=$(pwd)
runtime=$1
shift
cd "$runtime" || exit 1
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}

allowed_system_headers=" stdint.h stddef.h string.h limits.h float.h stdarg.h stdbool.h stdalign.h iso646.h "
# The includes of a file, one a line: '<name>' or '"name"'.
includes() { sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*\([<"][^>"]*[>"]\).*/\1/p' "$1"; }
project_includes() { includes "$1" | sed -n 's/^"\(.*\)"$/\1/p'; }
system_includes() { includes "$1" | sed -n 's/^<\(.*\)>$/\1/p'; }
is_host_only_header() {
    case $1 in
    host.h) return 1 ;;
    host_*.h) return 0 ;;
    *) return 1 ;;
    esac
}
is_host_layer() {
    case $1 in
    host_*.cpp) return 0 ;;
    *) is_host_only_header "$1" ;;
    esac
}

# Outside the host layer: no system header, no host-only header.  shown:
# how a message names the file ("runtime/text.h", "defmill/defmill.cpp").
check_outside_host_layer() {
    file=$1 shown=$2
    for header in $(system_includes "$file"); do
        case $allowed_system_headers in
        *" $header "*) ;;
        *) fail "$shown includes <$header>, a system header, outside the host layer" ;;
        esac
    done
    for header in $(project_includes "$file"); do
        if is_host_only_header "$header"; then
            fail "$shown includes $header, which only the host layer may include"
        fi
    done
}

# "module included-module" for every project include, self-includes left out.
edges=$(for file in *.h *.cpp; do
    from=${file%.*}
    project_includes "$file" | sed 's/\.h$//' | while read -r to; do
        [ "$to" = "$from" ] || printf '%s %s\n' "$from" "$to"
    done
done)
if ! printf '%s\n' "$edges" | tsort >/dev/null 2>"${TMPDIR:-/tmp}/layers.$$"; then
    fail "the includes make a circle:"
    cat "${TMPDIR:-/tmp}/layers.$$" >&2
fi
rm -f "${TMPDIR:-/tmp}/layers.$$"

for file in *.h *.cpp; do
    if is_host_layer "$file"; then
        for header in $(project_includes "$file"); do
            if [ ! -f "$header" ]; then
                fail "$file includes $header, which is not in the runtime"
            elif ! is_host_only_header "$header" && grep -q '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$header"; then
                fail "$file includes $header, which is above the host layer"
            fi
        done
    else
        check_outside_host_layer "$file" "runtime/$file"
    fi
done

for program in "$@"; do
    case $program in
    /*) ;;
    *) program=$start/$program ;;
    esac
    [ -d "$program" ] || { fail "$program: no such directory"; continue; }
    name=$(basename "$program")
    for file in "$program"/*.h "$program"/*.cpp; do
        [ -f "$file" ] || continue
        short=${file##*/}
        check_outside_host_layer "$file" "$name/$short"
        for header in $(project_includes "$file"); do
            [ "$header" = host.h ] && fail "$name/$short includes host.h: a program uses the runtime only"
        done
        # Calls, outside comments: a host_ name followed by "(".
        sed 's://.*$::' "$file" | grep -n '\bhost_[A-Za-z0-9_]*[[:space:]]*(' | while IFS= read -r line; do
            echo "FAIL: $name/$short:${line%%:*} calls the host layer: ${line#*:}" >&2
            echo x
        done | grep -q x && failed=1
    done
done

[ $failed -eq 0 ] && printf 'layers, lowest first: %s\n' "$(printf '%s\n' "$edges" | tsort | tac | tr '\n' ' ')"
exit $failed
