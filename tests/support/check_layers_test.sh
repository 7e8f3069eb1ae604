#!/bin/sh
# check_layers.sh against doctored copies of the tree: it passes on a copy
# as it is and on copies changed within the rules (a host layer split into
# host_posix_*.cpp with a header of its own), and fails, naming the file, on
# each kind of violation put into a fresh copy.
# Usage: check_layers_test.sh SOURCE_DIR
set -u
source_dir=$(cd "$1" && pwd) || exit 1
check=$source_dir/tests/support/check_layers.sh
work=$(mktemp -d "${TMPDIR:-/tmp}/check-layers.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failed=0

# fresh: a copy of the runtime and the programs in $work/tree.
fresh() {
    rm -rf "$work/tree"
    mkdir "$work/tree"
    cp -R "$source_dir/runtime" "$source_dir/defmill" "$source_dir/vokrcpp" "$work/tree/"
}
run_check() {
    (cd "$work/tree" && sh "$check" runtime defmill vokrcpp) >"$work/out" 2>"$work/err"
}
# add_line FILE LINE: LINE goes in front of FILE's first line.
add_line() {
    { printf '%s\n' "$2"; cat "$work/tree/$1"; } >"$work/tree/$1.new" && mv "$work/tree/$1.new" "$work/tree/$1"
}

# passes WHAT: the check passes on the tree as doctored.
passes() {
    if ! run_check; then
        echo "FAIL: $1: the check failed:" >&2
        cat "$work/err" >&2
        failed=1
    fi
}
# fails WHAT TEXT: the check fails with a message that holds TEXT.
fails() {
    if run_check; then
        echo "FAIL: $1: the check passed" >&2
        failed=1
    elif ! grep -qF -- "$2" "$work/err"; then
        echo "FAIL: $1: no message with '$2':" >&2
        cat "$work/err" >&2
        failed=1
    else
        echo "refused: $1"
    fi
}

fresh
passes "the tree as it is"

# Within the rules: the host layer split by subject, with a header of its
# own that includes system headers; the runtime calling the host.
fresh
printf '#pragma once\n#include <unistd.h>\n#include "host.h"\n' >"$work/tree/runtime/host_posix_internal.h"
printf '#include "host.h"\n#include "host_posix_internal.h"\n#include "host_calls.h"\n#include <sys/stat.h>\n#include <fcntl.h>\n' \
    >"$work/tree/runtime/host_posix_files.cpp"
passes "a host layer split into host_posix_*.cpp with a header of its own"

fresh
add_line runtime/text_read.cpp '#include <unistd.h>'
fails "<unistd.h> in the text layer" "runtime/text_read.cpp includes <unistd.h>"

fresh
add_line runtime/text.h '#include <stdio.h>'
fails "<stdio.h> in a runtime header" "runtime/text.h includes <stdio.h>"

fresh
add_line runtime/check.cpp '#  include <sys/stat.h>'
fails "<sys/stat.h>, spaced, in check.cpp" "runtime/check.cpp includes <sys/stat.h>"

fresh
add_line runtime/text_open.cpp '#include <signal.h>'
fails "<signal.h> in the text layer" "runtime/text_open.cpp includes <signal.h>"

fresh
add_line runtime/message.cpp '#include <fcntl.h>'
fails "<fcntl.h> in the message layer" "runtime/message.cpp includes <fcntl.h>"

fresh
add_line runtime/text_open.cpp '#include "host_calls.h"'
fails "host_calls.h in the text layer" "runtime/text_open.cpp includes host_calls.h"

fresh
add_line runtime/text_write.cpp '#include "host_cpu.h"'
fails "host_cpu.h in the text layer" "runtime/text_write.cpp includes host_cpu.h"

fresh
printf '#pragma once\n#include <unistd.h>\n' >"$work/tree/runtime/host_posix_internal.h"
add_line runtime/replace.cpp '#include "host_posix_internal.h"'
fails "a host_posix header of its own in the replacement" "runtime/replace.cpp includes host_posix_internal.h"

fresh
add_line runtime/host_posix_files.cpp '#include "text.h"'
fails "the host layer including a header above it" "host_posix_files.cpp includes text.h, which is above the host layer"

fresh
add_line runtime/str255.h '#include "text.h"'
fails "a circle of includes" "the includes make a circle"

fresh
add_line defmill/defmill.cpp '#include "host.h"'
fails "host.h in defmill" "defmill/defmill.cpp includes host.h"

fresh
add_line vokrcpp/vokrcpp.h '#include "host_calls.h"'
fails "a host-only header in a program's header" "vokrcpp/vokrcpp.h includes host_calls.h"

fresh
add_line defmill/defmill.cpp '#include <signal.h>'
fails "<signal.h> in defmill" "defmill/defmill.cpp includes <signal.h>"

fresh
add_line vokrcpp/vokrcpp.cpp '#include <string>'
fails "a C++ library header in VOKRCPP" "vokrcpp/vokrcpp.cpp includes <string>"

fresh
printf 'void a_routine() { host_ignore_library_signals(); }\n' >>"$work/tree/vokrcpp/vokrcpp.cpp"
fails "a host_ call in VOKRCPP" "vokrcpp/vokrcpp.cpp:"

fresh
printf 'void a_routine() { (void)host_close (3); }\n' >>"$work/tree/defmill/defmill.cpp"
fails "a host_ call in defmill, a blank before its parenthesis" "defmill/defmill.cpp:"

# A comment that names a host routine is no call.
fresh
printf '// once host_open_write(name) here\n' >>"$work/tree/defmill/defmill.cpp"
passes "a host routine named in a program's comment"

exit $failed
