#!/bin/sh
# Builds the packages twice from the same sources with scripts/package and
# compares the results byte for byte: both packages, the .dsc and the
# source tarball.  (The .buildinfo holds the build's date and environment,
# and the .changes the .buildinfo's checksums: those two differ by design.)
#
# The two builds differ in what must not matter:
#   - the first builds from a git clone of SOURCE_DIR's commit with the
#     working tree's changes laid over it, the second from the same files
#     without .git, as a tarball of the commit unpacks (so scripts/package
#     copies with git in the first, with find in the second);
#   - the copies and the package builds lie in directories of other names
#     and depths;
#   - the second copy's files are readable by their owner alone and a day
#     older than the newest changelog entry, and its build runs with umask
#     077, a second later;
#   - the second build has the nocheck build profile (no tests are built
#     or run), which must not change the packages.
#
# It skips, naming what is missing, without the tools or the build
# dependencies, and inside a package build (PACKAGE_BUILD=1).
#
# Usage: check_reproducible.sh SOURCE_DIR SCRATCH_DIR
set -u
source=$(cd "$1" && pwd)
scratch=$2

. "$(dirname "$0")/require.sh"
[ "${PACKAGE_BUILD:-0}" = 1 ] && skip "inside a package build: these are the packages being built"
[ -e "$source/.git" ] && require git:git
require dpkg-parsechangelog:dpkg-dev dpkg-buildpackage:dpkg-dev dpkg-checkbuilddeps:dpkg-dev dh:debhelper dpkg-deb:dpkg \
    gzip:gzip tar:tar cmp:diffutils
unmet=$(dpkg-checkbuilddeps "$source/debian/control" 2>&1 >/dev/null | sed -n 's/.*Unmet build dependencies: //p')
[ -z "$unmet" ] || skip "build dependencies not installed: $unmet"

rm -rf "$scratch"
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)

# ------------------------------------------------------------ the copies
tree=$scratch/tree
first=$scratch/a/defmill-tools
second=$scratch/second/build/area/src
"$source/scripts/copy-sources" "$tree" >"$scratch/copy.log" 2>&1 ||
    { cat "$scratch/copy.log" >&2; echo "FAIL: copying the sources" >&2; exit 1; }
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1 &&
    [ "$(git -C "$source" rev-parse --show-toplevel)" = "$source" ]; then
    git clone -q --shared --no-checkout "$source" "$first" &&
        git -C "$first" checkout -q --detach "$(git -C "$source" rev-parse HEAD)" ||
        { echo "FAIL: cloning $source" >&2; exit 1; }
    # What the working tree deleted goes from the clone, then the working
    # tree's files over it.
    (cd "$first" && git ls-files -z) | (cd "$first" &&
        xargs -0 sh -c 'tree=$1; shift; for f; do [ -e "$tree/$f" ] || [ -L "$tree/$f" ] || rm -f "$f"; done' sh "$tree")
    (cd "$tree" && tar -cf - .) | tar -xf - -C "$first" || { echo "FAIL: copying into the clone" >&2; exit 1; }
else
    mkdir -p "$first" && (cd "$tree" && tar -cf - .) | tar -xf - -C "$first" ||
        { echo "FAIL: copying the sources" >&2; exit 1; }
fi
mkdir -p "$second" && (cd "$tree" && tar -cf - .) | tar -xf - -C "$second" ||
    { echo "FAIL: copying the sources" >&2; exit 1; }
find "$second" ! -type l -exec chmod go-rwx {} +
# A day before the newest changelog entry: tar clamps only later times to
# SOURCE_DATE_EPOCH.
newest=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Timestamp)
find "$second" -exec touch -h -d "@$((newest - 86400))" {} +

# ------------------------------------------------------------ the builds
PACKAGE_SETUP=no "$first/scripts/package" "$scratch/out-a" "$scratch/work-a" >"$scratch/a.log" 2>&1 ||
    { cat "$scratch/a.log" >&2; echo "FAIL: the first build" >&2; exit 1; }
sleep 1
(umask 077 && cd "$scratch/second" &&
    PACKAGE_SETUP=no DEB_BUILD_PROFILES=nocheck DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }nocheck" \
        build/area/src/scripts/package ../out-b deeper/work/b) >"$scratch/b.log" 2>&1 ||
    { cat "$scratch/b.log" >&2; echo "FAIL: the second build" >&2; exit 1; }

# ------------------------------------------------------------ comparing
failed=0
count=0
for file in "$scratch"/out-a/*.deb "$scratch"/out-a/*.dsc "$scratch"/out-a/*.tar.*; do
    [ -f "$file" ] || continue
    name=$(basename "$file")
    count=$((count + 1))
    if cmp -s "$file" "$scratch/out-b/$name"; then
        echo "$name: the same bytes ($(wc -c <"$file") bytes, sha256 $(sha256sum "$file" | cut -c1-16)...)"
    elif [ ! -f "$scratch/out-b/$name" ]; then
        echo "FAIL: the second build made no $name" >&2
        failed=1
    else
        echo "FAIL: $name differs between the two builds" >&2
        case $name in
            *.deb)
                dpkg-deb -c "$file" >"$scratch/a.list"
                dpkg-deb -c "$scratch/out-b/$name" >"$scratch/b.list"
                diff "$scratch/a.list" "$scratch/b.list" >&2 ;;
            *.dsc) diff "$file" "$scratch/out-b/$name" >&2 ;;
            *.tar.*)
                tar -tvf "$file" >"$scratch/a.list"
                tar -tvf "$scratch/out-b/$name" >"$scratch/b.list"
                diff "$scratch/a.list" "$scratch/b.list" >&2 ;;
        esac
        cmp -l "$file" "$scratch/out-b/$name" | head -n 5 >&2
        failed=1
    fi
done
[ "$count" -eq 4 ] || { echo "FAIL: $count packages and source files made, not 4: $(ls "$scratch/out-a")" >&2; failed=1; }
[ $failed -eq 0 ] && rm -rf "$scratch"
exit $failed
