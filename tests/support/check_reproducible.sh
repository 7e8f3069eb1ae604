#!/bin/sh
# Builds the packages twice from the same commit, in two directories of
# different names and depths, one after the other with different clocks
# on the sources and different umasks, and compares the results byte for
# byte.  The first copy is a clone of SOURCE_DIR's commit with its working
# tree laid over it (so that uncommitted changes are built too), the
# second the same files without git, as a tarball of the commit unpacks
# (outside a git checkout both are plain copies).
#
# Usage: check_reproducible.sh SOURCE_DIR SCRATCH_DIR
set -u
source=$(cd "$1" && pwd)
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"
scratch=$(cd "$scratch" && pwd)

. "$(dirname "$0")/require.sh"
require git:git dpkg-deb:dpkg dpkg-buildflags:dpkg-dev dpkg-shlibdeps:dpkg-dev objcopy:binutils strip:binutils \
    gzip:gzip tar:tar

copy() {
    to=$1
    mkdir -p "$to"
    if git -C "$source" rev-parse --git-dir >/dev/null 2>&1 &&
        [ "$(git -C "$source" rev-parse --show-toplevel)" = "$source" ]; then
        git clone -q --shared --no-checkout "$source" "$to" && git -C "$to" checkout -q --detach "$(git -C "$source" rev-parse HEAD)" ||
            return 1
        (cd "$source" && git ls-files -z --cached --others --exclude-standard |
            xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
            tar --null -T - -cf -) | tar -xf - -C "$to" || return 1
        (cd "$source" && git ls-files -z --deleted) | (cd "$to" && xargs -0 rm -f)
    else
        (cd "$source" && tar --exclude='./build*' -cf - .) | tar -xf - -C "$to"
    fi
}

first=$scratch/a/defmill-tools
second=$scratch/second/build/area/src
copy "$first" && copy "$second" && rm -rf "$second/.git" || { echo "FAIL: copying the sources" >&2; exit 1; }
# The second copy's files a day older, and its build a second later.
find "$second" -exec touch -h -d '-1 day' {} +
sh "$first/cmake/debian/make-packages.sh" "$first" "$scratch/out-a" "$scratch/work-a" >"$scratch/a.log" 2>&1 ||
    { cat "$scratch/a.log" >&2; echo "FAIL: the first build" >&2; exit 1; }
sleep 1
(umask 077 && sh "$second/cmake/debian/make-packages.sh" "$second" "$scratch/out-b" "$scratch/work-b") \
    >"$scratch/b.log" 2>&1 || { cat "$scratch/b.log" >&2; echo "FAIL: the second build" >&2; exit 1; }

failed=0
count=0
for file in "$scratch"/out-a/*; do
    name=$(basename "$file")
    count=$((count + 1))
    if cmp -s "$file" "$scratch/out-b/$name"; then
        echo "$name: the same bytes ($(wc -c <"$file") bytes, sha256 $(sha256sum "$file" | cut -c1-16)...)"
    else
        echo "FAIL: $name differs between the two builds" >&2
        case $name in
            *.deb)
                dpkg-deb -c "$file" >"$scratch/a.list"
                dpkg-deb -c "$scratch/out-b/$name" >"$scratch/b.list"
                diff "$scratch/a.list" "$scratch/b.list" >&2 ;;
        esac
        cmp -l "$file" "$scratch/out-b/$name" | head -n 5 >&2
        failed=1
    fi
done
[ "$count" -eq 3 ] || { echo "FAIL: $count files made, not 3" >&2; failed=1; }
[ $failed -eq 0 ] && rm -rf "$scratch"
exit $failed
