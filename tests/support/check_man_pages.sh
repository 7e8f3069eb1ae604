#!/bin/sh
# Checks manual pages: groff finds nothing to warn about, the page shows the
# project's version, and man renders it without a message.
# Usage: check_man_pages.sh VERSION PAGE...
set -u
version=$1
shift
. "$(dirname "$0")/require.sh"
require groff:groff-base man:man-db
failed=0
fail() {
    echo "$page: $*" >&2
    failed=1
}

for page in "$@"; do
    warnings=$(groff -ww -z -man "$page" 2>&1) || fail "groff failed"
    [ -z "$warnings" ] || fail "groff: $warnings"

    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 groff -man -Tutf8 -P-cbou "$page" 2>&1)
    case $text in
        *"$version"*) ;;
        *) fail "does not show the version $version" ;;
    esac
    for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" DIAGNOSTICS FILES CAVEATS; do
        printf '%s\n' "$text" | grep -qx "$section" || fail "no $section section"
    done

    errors=$(LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat PAGER=cat \
             man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l failed"
    [ -z "$errors" ] || fail "man -l: $errors"
done
exit $failed
