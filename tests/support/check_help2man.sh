#!/bin/sh
# help2man makes a manual page of each PROGRAM from its --help and
# --version: with the synopsis, the version and the licence, and without a
# groff warning.
# Usage: check_help2man.sh VERSION SCRATCH_DIR PROGRAM...
set -u
version=$1
scratch=$2
shift 2
. "$(dirname "$0")/require.sh"
require help2man:help2man groff:groff-base
mkdir -p "$scratch"
failed=0
for program in "$@"; do
    name=$(basename "$program")
    page=$scratch/$name.1
    if ! help2man --no-info --no-discard-stderr --name="$name" --output="$page" "$program"; then
        echo "FAIL: $name: help2man failed" >&2
        failed=1
        continue
    fi
    warnings=$(groff -ww -z -man "$page" 2>&1)
    [ -z "$warnings" ] || { echo "FAIL: $name: groff: $warnings" >&2; failed=1; }
    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 groff -man -Tutf8 -P-cbou "$page" 2>&1)
    for part in SYNOPSIS DESCRIPTION COPYRIGHT "defmill-tools $version" "License: MIT"; do
        case $text in
            *"$part"*) ;;
            *) echo "FAIL: $name: the page has no $part" >&2; failed=1 ;;
        esac
    done
done
[ $failed -eq 0 ] && echo "help2man made a page of each of: $*"
exit $failed
