#!/bin/sh
# Builds the Debian package and the tarball, checks the package's metadata,
# unpacks it into a scratch root with dpkg -x and runs the installed
# programs there on the installed examples, comparing with the expected
# outputs; the tarball must hold the same tree.  Then an install with a
# prefix and DESTDIR must put everything under both.
#
# Usage: check_package.sh BUILD_DIR SCRATCH_DIR SOURCE_DIR VERSION WITH_VOKRCPP
# (CPACK and CMAKE name the tools when they are not the ones on the PATH.)
set -u
cpack=${CPACK:-cpack}
cmake=${CMAKE:-cmake}
build=$1
scratch=$2
source=$3
version=$4
with_vokrcpp=$5

failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}
crlf() { printf '%s\r\n' "$@"; }

rm -rf "$scratch"
mkdir -p "$scratch/packages" "$scratch/root" "$scratch/tarball" "$scratch/work"

# ------------------------------------------------------------ building
"$cpack" --config "$build/CPackConfig.cmake" -G "DEB;TGZ" -B "$scratch/packages" \
    >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
set -- "$scratch"/packages/*.deb
[ $# -eq 1 ] && [ -f "$1" ] || { echo "FAIL: not exactly one .deb: $*" >&2; exit 1; }
deb=$1
set -- "$scratch"/packages/*.tar.gz
[ $# -eq 1 ] && [ -f "$1" ] || { echo "FAIL: not exactly one tarball: $*" >&2; exit 1; }
tarball=$1

# ------------------------------------------------------------ metadata
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = defmill-tools ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
field Maintainer | grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' || fail "Maintainer: $(field Maintainer)"
field Depends | grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' || fail "Depends lacks libc6: $(field Depends)"
field Depends | grep -q 'libstdc++' && fail "Depends on libstdc++: $(field Depends)"
[ "$(field Description | wc -l)" -ge 3 ] || fail "Description without a long text"
case "$(basename "$deb")" in
    "defmill-tools_${version}_$(dpkg --print-architecture).deb") ;;
    *) fail "package file name: $(basename "$deb")" ;;
esac

# ------------------------------------------------------------ unpacking
dpkg -x "$deb" "$scratch/root" || fail "dpkg -x"
root=$scratch/root
bin=$root/usr/bin
doc=$root/usr/share/doc/defmill-tools
man1=$root/usr/share/man/man1
expected_files="usr/bin/defmill usr/share/man/man1/defmill.1 usr/share/doc/defmill-tools/README.md
usr/share/doc/defmill-tools/examples/sample.h usr/share/doc/defmill-tools/examples/sample.inc"
if [ "$with_vokrcpp" = 1 ]; then
    expected_files="$expected_files usr/bin/VOKRCPP usr/share/man/man1/VOKRCPP.1
usr/share/doc/defmill-tools/examples/dialog.rc usr/share/doc/defmill-tools/examples/dialog.rc.expected"
fi
for file in $expected_files; do
    [ -f "$root/$file" ] || fail "the package lacks /$file"
done
[ -x "$bin/defmill" ] || fail "defmill is not executable"
grep -q "$version" "$man1/defmill.1" || fail "defmill.1 does not show $version"

# ------------------------------------------------------------ defmill
out=$scratch/work/sample.inc
"$bin/defmill" "$doc/examples/sample.h" "$out" 2>"$scratch/work/defmill.err"
status=$?
[ $status -eq 0 ] || fail "defmill file to file: exit $status"
[ -s "$scratch/work/defmill.err" ] && fail "defmill wrote: $(cat "$scratch/work/defmill.err")"
cmp -s "$out" "$source/examples/sample.inc" || fail "defmill: sample.inc differs from the expected output"
"$bin/defmill" <"$doc/examples/sample.h" >"$scratch/work/stdout.inc" || fail "defmill as a filter: exit $?"
cmp -s "$scratch/work/stdout.inc" "$source/examples/sample.inc" || fail "defmill as a filter: output differs"

# ------------------------------------------------------------ VOKRCPP
if [ "$with_vokrcpp" = 1 ]; then
    [ "$(readlink "$bin/vokrcpp")" = VOKRCPP ] || fail "vokrcpp is not a link to VOKRCPP"
    [ "$(readlink "$man1/vokrcpp.1")" = VOKRCPP.1 ] || fail "vokrcpp.1 is not a link to VOKRCPP.1"
    grep -q "$version" "$man1/VOKRCPP.1" || fail "VOKRCPP.1 does not show $version"
    for name in VOKRCPP vokrcpp; do
        dir=$scratch/work/$name
        mkdir -p "$dir"
        cp "$doc/examples/dialog.rc" "$dir/dialog.rc"
        (cd "$dir" && "$bin/$name" dialog.rc >stdout 2>stderr)
        status=$?
        [ $status -eq 0 ] || fail "$name: exit $status: $(cat "$dir/stderr")"
        [ -s "$dir/stderr" ] && fail "$name wrote: $(cat "$dir/stderr")"
        crlf "VOK RC Post-processor v1.0 by Ostrik" "" "........S.N..." >"$dir/stdout.expected"
        cmp -s "$dir/stdout" "$dir/stdout.expected" || fail "$name: standard output differs"
        cmp -s "$dir/dialog.rc" "$source/examples/dialog.rc.expected" ||
            fail "$name: dialog.rc differs from dialog.rc.expected"
        for left in "$dir"/ASTF.*; do
            [ -e "$left" ] && fail "$name left its work file behind: $left"
        done
    done
fi

# ------------------------------------------------------------ tarball
tar -xzf "$tarball" -C "$scratch/tarball" || fail "tar -x"
set -- "$scratch"/tarball/*
[ $# -eq 1 ] && [ -d "$1" ] || fail "the tarball has not one top directory"
diff -r --no-dereference "$root/usr" "$1" >"$scratch/tarball.diff" ||
    fail "the tarball differs from the package: $(cat "$scratch/tarball.diff")"

# ------------------------------------------------------------ prefix and DESTDIR
DESTDIR=$scratch/destdir "$cmake" --install "$build" --prefix /opt/dt >/dev/null ||
    fail "cmake --install with a prefix and DESTDIR"
diff -r --no-dereference "$root/usr" "$scratch/destdir/opt/dt" >"$scratch/destdir.diff" ||
    fail "the DESTDIR install differs from the package: $(cat "$scratch/destdir.diff")"

[ $failed -eq 0 ] && echo "package $(basename "$deb") and $(basename "$tarball"): all checks passed"
exit $failed
