#!/bin/sh
# Builds the packages as scripts/package does (dpkg-buildpackage -us -uc in
# a copy of the sources) and checks them as a Debian maintainer would:
#
#   - the results: the source package (.dsc and its tarball), .buildinfo,
#     .changes, the package and its -dbgsym package; the control fields of
#     both;
#   - the build ran the test suite (dh_auto_test), in which the two package
#     tests skipped, saying that they were inside a package build;
#   - lintian --pedantic on the .dsc, the .changes and both packages: no E:
#     and no W: tag (the I: and P: tags that remain are shown, and
#     overridden only with a reason);
#   - hardening-check on every program: each line "yes" (see below for the
#     two lines that this system may not let say yes);
#   - the programs are stripped, their debug files are found by build-id in
#     the -dbgsym package and give addr2line the same source lines as the
#     unstripped build (obj-<triple>/ of the copy), and defmill's line table
#     survived the stripping;
#   - the package holds every program that the build defines (PROGRAM...,
#     from add_program: tests/packaging.cmake) with its alias, manual page
#     and examples, and nothing else in bin/ and man1/; each program tells
#     its version;
#   - the copyright, changelog and examples are the sources' own, and the
#     unpacked programs run on the unpacked examples
#     (debian/tests/installed-programs, the autopkgtest, on the unpacked
#     tree);
#   - an install of BUILD_DIR with a prefix and DESTDIR has the package's
#     files (README.md there as the build installs it, in the package as
#     debhelper compresses it).
#
# It skips, naming what is missing, without the tools or the build
# dependencies, and inside a package build (PACKAGE_BUILD=1).
#
# Usage: check_package.sh SOURCE_DIR BUILD_DIR SCRATCH_DIR VERSION PROGRAM...
# where each PROGRAM is NAME:ALIAS:MAN_PAGE:EXAMPLE,EXAMPLE... (a field
# empty where the program has none; the examples by their file names).
# (CMAKE names cmake when it is not the one on the PATH.)
set -u
cmake=${CMAKE:-cmake}
source=$(cd "$1" && pwd)
build=$2
scratch=$3
version=$4
shift 4
programs="$*"
[ -n "$programs" ] || { echo "FAIL: no programs given (usage: $0 SOURCE BUILD SCRATCH VERSION PROGRAM...)" >&2; exit 1; }

failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}

. "$(dirname "$0")/require.sh"
[ "${PACKAGE_BUILD:-0}" = 1 ] && skip "inside a package build: these are the packages being built"
require dpkg-buildpackage:dpkg-dev dpkg-checkbuilddeps:dpkg-dev dh:debhelper lintian:lintian \
    hardening-check:devscripts dpkg-deb:dpkg readelf:binutils objcopy:binutils objdump:binutils \
    addr2line:binutils g++:g++ gzip:gzip tar:tar
unmet=$(dpkg-checkbuilddeps "$source/debian/control" 2>&1 >/dev/null | sed -n 's/.*Unmet build dependencies: //p')
[ -z "$unmet" ] || skip "build dependencies not installed: $unmet"

rm -rf "$scratch"
mkdir -p "$scratch/root" "$scratch/dbgsym" "$scratch/run"
scratch=$(cd "$scratch" && pwd)

# ------------------------------------------------------------ building
PACKAGE_SETUP=no "$source/scripts/package" "$scratch/packages" "$scratch/work" >"$scratch/package.log" 2>&1 ||
    { cat "$scratch/package.log" >&2; echo "FAIL: scripts/package" >&2; exit 1; }
arch=$(dpkg --print-architecture)
packages=$scratch/packages
deb=$packages/defmill-tools_${version}_$arch.deb
dbgsym=$packages/defmill-tools-dbgsym_${version}_$arch.deb
dsc=$packages/defmill-tools_$version.dsc
changes=$packages/defmill-tools_${version}_$arch.changes
log=$packages/defmill-tools_${version}_$arch.build
for file in "$deb" "$dbgsym" "$dsc" "$packages/defmill-tools_$version.tar.xz" \
    "$packages/defmill-tools_${version}_$arch.buildinfo" "$changes" "$log"; do
    [ -f "$file" ] || { echo "FAIL: no $(basename "$file") (scripts/package made: $(ls "$packages"))" >&2; exit 1; }
done
set -- "$scratch"/work/defmill-tools-"$version"/obj-*/
[ $# -eq 1 ] && [ -d "$1" ] || { echo "FAIL: no obj-<triple>/ in the package build's copy" >&2; exit 1; }
unstripped=${1%/}

# The suite ran in the build; its package tests skipped, with the reason.
grep -Eq '^[0-9]+% tests passed' "$log" || fail "the package build ran no tests (dh_auto_test)"
for test in package package_reproducible; do
    grep -Eq "Test +#[0-9]+: $test \.+ *\*\*\*Skipped" "$log" || fail "the package build did not skip the test $test"
done
[ "$(grep -c 'SKIP: inside a package build' "$log")" -eq 2 ] ||
    fail "the package tests did not say that they were inside a package build"

# ------------------------------------------------------------ metadata
field() { dpkg-deb -f "$1" "$2"; }
[ "$(field "$deb" Package)" = defmill-tools ] || fail "Package: $(field "$deb" Package)"
[ "$(field "$deb" Version)" = "$version" ] || fail "Version: $(field "$deb" Version), not $version"
[ "$(field "$deb" Architecture)" = "$arch" ] || fail "Architecture: $(field "$deb" Architecture)"
field "$deb" Maintainer | grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' || fail "Maintainer: $(field "$deb" Maintainer)"
field "$deb" Depends | grep -Eq '(^|, )libc6 \(>= [0-9.]+\)' || fail "Depends lacks libc6: $(field "$deb" Depends)"
field "$deb" Depends | grep -q 'libstdc++' && fail "Depends on libstdc++: $(field "$deb" Depends)"
[ "$(field "$deb" Description | wc -l)" -ge 3 ] || fail "Description without a long text"
[ "$(field "$dbgsym" Package)" = defmill-tools-dbgsym ] || fail "dbgsym Package: $(field "$dbgsym" Package)"
[ "$(field "$dbgsym" Depends)" = "defmill-tools (= $version)" ] || fail "dbgsym Depends: $(field "$dbgsym" Depends)"
grep -q '^Format: 3.0 (native)$' "$dsc" || fail "the source package is not 3.0 (native): $(grep '^Format' "$dsc")"

# ------------------------------------------------------------ lintian
# Exit status 0, or 1 when it found something to fail on; 2 and above: it
# could not check.
lintian --pedantic -I -E --show-overrides "$dsc" "$changes" "$deb" "$dbgsym" >"$scratch/lintian.log" 2>&1
status=$?
grep -v '^running with root privileges' "$scratch/lintian.log" | sed 's/^/lintian: /'
[ $status -le 1 ] || fail "lintian could not check the packages (exit $status)"
grep -Eq '^(E|W): ' "$scratch/lintian.log" && fail "lintian found errors or warnings"

# ------------------------------------------------------------ unpacking
dpkg -x "$deb" "$scratch/root" || fail "dpkg -x"
dpkg -x "$dbgsym" "$scratch/dbgsym" || fail "dpkg -x dbgsym"
root=$scratch/root
bin=$root/usr/bin
doc=$root/usr/share/doc/defmill-tools
man1=$root/usr/share/man/man1
for file in usr/share/doc/defmill-tools/README.md.gz usr/share/doc/defmill-tools/copyright \
    usr/share/doc/defmill-tools/changelog.gz usr/share/lintian/overrides/defmill-tools; do
    [ -f "$root/$file" ] || fail "the package lacks /$file"
done
# Each program: the executable, its alias as a link to it, its manual page
# (and the alias's as a link to that), its examples, its version.  What
# bin/ and man1/ hold besides is no program's.
: >"$scratch/expected.bin"
: >"$scratch/expected.man1"
for program in $programs; do
    IFS=: read -r name alias page examples <<END
$program
END
    [ -f "$bin/$name" ] && [ ! -L "$bin/$name" ] || fail "the package lacks the program /usr/bin/$name"
    echo "$name" >>"$scratch/expected.bin"
    "$bin/$name" --version 2>/dev/null | head -n 1 | grep -qx "$name (defmill-tools) $version" ||
        fail "$name --version does not begin with '$name (defmill-tools) $version'"
    if [ -n "$alias" ]; then
        [ "$(readlink "$bin/$alias")" = "$name" ] || fail "/usr/bin/$alias is not a link to $name"
        echo "$alias" >>"$scratch/expected.bin"
    fi
    if [ -n "$page" ]; then
        section=${page##*.}
        pages=$root/usr/share/man/man$section
        [ -f "$pages/$page.gz" ] && [ ! -L "$pages/$page.gz" ] ||
            fail "the package lacks $name's manual page /usr/share/man/man$section/$page.gz"
        [ "$section" = 1 ] && echo "$page.gz" >>"$scratch/expected.man1"
        if [ -n "$alias" ]; then
            [ "$(readlink "$pages/$alias.$section.gz")" = "$page.gz" ] ||
                fail "/usr/share/man/man$section/$alias.$section.gz is not a link to $page.gz"
            [ "$section" = 1 ] && echo "$alias.$section.gz" >>"$scratch/expected.man1"
        fi
    else
        fail "$name has no manual page (add_program's MAN_PAGE)"
    fi
    for example in $(printf '%s' "$examples" | tr ',' ' '); do
        [ -f "$doc/examples/$example" ] || fail "the package lacks $name's example $example"
    done
done
ls -A "$bin" | sort >"$scratch/package.bin"
sort "$scratch/expected.bin" | diff - "$scratch/package.bin" >"$scratch/bin.diff" ||
    fail "/usr/bin holds other files than the programs and their aliases (> not a program's, < missing): $(cat "$scratch/bin.diff")"
ls -A "$man1" | sort >"$scratch/package.man1"
sort "$scratch/expected.man1" | diff - "$scratch/package.man1" >"$scratch/man1.diff" ||
    fail "/usr/share/man/man1 holds other pages than the programs' (> not a program's, < missing): $(cat "$scratch/man1.diff")"
for page in "$man1"/*.1.gz; do
    gzip -dc "$page" | grep -q "$version" || fail "$(basename "$page") does not show $version"
done
head -n 1 "$doc/copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "copyright is not in the machine-readable format"
cmp -s "$doc/copyright" "$source/debian/copyright" || fail "copyright is not debian/copyright"
# NEWS is a link to debian/changelog (an edit that replaced the link by a
# file would part the two).
cmp -s "$source/NEWS" "$source/debian/changelog" ||
    fail "NEWS and debian/changelog differ: NEWS must stay a link to debian/changelog"
gzip -dc "$doc/changelog.gz" | cmp -s - "$source/debian/changelog" || fail "changelog.gz is not debian/changelog"
gzip -dc "$doc/changelog.gz" | head -n 1 | grep -q "^defmill-tools ($version) " ||
    fail "changelog.gz does not begin with $version"
for example in "$source"/examples/*; do
    cmp -s "$example" "$doc/examples/${example##*/}" || fail "the package's examples/${example##*/} is not the sources'"
done

# The start files of the C library, for the control-flow line below.
start_files_marked() {
    file=$(g++ -print-file-name=Scrt1.o)
    readelf -n "$file" 2>/dev/null | grep -q 'x86 feature: IBT, SHSTK'
}
# Every compilation unit of a debug file was compiled with FLAG.
# The link-time optimiser's own units ("GNU GIMPLE") list only some of the
# flags of the units they were made from, and are left out.
every_unit_with() {
    readelf --debug-dump=info "$1" 2>/dev/null | grep 'DW_AT_producer' | grep -v 'GNU GIMPLE' >"$scratch/producers"
    [ -s "$scratch/producers" ] && ! grep -v -- "$2" "$scratch/producers" >/dev/null
}

for program in "$bin"/*; do
    [ -L "$program" ] && continue
    name=$(basename "$program")
    # ------------------------------------------- stripped, with a debug file
    readelf -S "$program" | grep -Eq '\.(symtab|debug_info)\b' && fail "$name is not stripped"
    id=$(readelf -n "$program" | sed -n 's/^ *Build ID: *//p')
    debug=$scratch/dbgsym/usr/lib/debug/.build-id/$(printf '%s' "$id" | cut -c1-2)/$(printf '%s' "$id" | cut -c3-).debug
    if [ -z "$id" ] || [ ! -f "$debug" ]; then
        fail "$name: no debug file for build-id '$id'"
        continue
    fi
    field "$dbgsym" Build-Ids | tr ' ' '\n' | grep -qx "$id" || fail "$name: the dbgsym's Build-Ids lack $id"
    readelf -S "$debug" | grep -q '\.debug_line' || fail "$name: the debug file has no line table"

    # ------------------------------------------------------ hardening-check
    hardening-check "$program" >"$scratch/hardening-$name.log" 2>&1
    sed "s/^/hardening-check: /" "$scratch/hardening-$name.log"
    tail -n +2 "$scratch/hardening-$name.log" | while IFS= read -r line; do
        case $line in
            *": yes"*) ;;
            # No frame of the programs is larger than a page, so there is
            # nothing to probe: the flag is checked in the debug information.
            " Stack clash protection: unknown, no -fstack-clash-protection instructions found")
                every_unit_with "$debug" -fstack-clash-protection ||
                    echo "$name: not every unit built with -fstack-clash-protection" ;;
            # The linker marks the program only when every object is marked,
            # and the C library's start files (Scrt1.o, crti.o) of Debian 12
            # are not; the programs' own units are built for it.
            " Control flow integrity: no, not found!")
                if start_files_marked; then
                    echo "$name: $line"
                else
                    every_unit_with "$debug" -fcf-protection ||
                        echo "$name: not every unit built with -fcf-protection"
                fi ;;
            *) echo "$name: $line" ;;
        esac
    done >"$scratch/hardening-$name.failed"
    [ -s "$scratch/hardening-$name.failed" ] && fail "hardening-check: $(cat "$scratch/hardening-$name.failed")"

    # ----------------------------------------------------- the line table
    # The addresses of the line table's rows (or of a sample of code
    # addresses): the debug file names the same places as the unstripped
    # build did.
    built=$(find "$unstripped" -type f -name "$name" -perm -u+x | head -n 1)
    [ -n "$built" ] || { fail "$name: no unstripped build in $unstripped"; continue; }
    readelf -n "$built" | grep -q "Build ID: $id" || fail "$name: the unstripped build has another build-id"
    table=$scratch/$name.linetab
    if objcopy -O binary --only-section=.linetab "$built" "$table" 2>/dev/null && [ -s "$table" ]; then
        objcopy -O binary --only-section=.linetab "$program" "$table.shipped"
        cmp -s "$table" "$table.shipped" || fail "$name: the line table changed in stripping"
        # shellcheck disable=SC2046
        set -- $(od -An -tu4 -j8 -N12 "$table")
        rows_at=$((20 + ($2 + 3) / 4 * 4))
        od -An -tu4 -v -j"$rows_at" -N$(($3 * 8)) "$table" | tr -s ' ' '\n' | sed '/^$/d' | paste - - |
            awk '$2 != 0 { printf "0x%x %d\n", $1, $2 }' >"$scratch/$name.rows"
        [ -s "$scratch/$name.rows" ] || fail "$name: the line table has no rows"
    else
        objdump -d "$built" | sed -n 's/^ *\([0-9a-f][0-9a-f]*\):.*/0x\1 0/p' | awk 'NR % 50 == 1' \
            >"$scratch/$name.rows"
    fi
    # shellcheck disable=SC2046
    addr2line -e "$debug" $(cut -d' ' -f1 "$scratch/$name.rows") >"$scratch/$name.from-debug"
    # shellcheck disable=SC2046
    addr2line -e "$built" $(cut -d' ' -f1 "$scratch/$name.rows") >"$scratch/$name.from-build"
    cmp -s "$scratch/$name.from-debug" "$scratch/$name.from-build" ||
        fail "$name: addr2line finds other lines in the debug file than in the build"
    # Where the line table names a line of the program's source, addr2line
    # on the debug file names the same line for most rows, in the chain of
    # inlined calls at the row's address (-i: the inlined routine's line
    # first, then the lines that called it): link-time optimisation inlines
    # the runtime's small routines into the program's loop, and the table
    # names the program's line that called them.  In a small program those
    # routines begin at a third of the rows.
    if grep -qv ' 0$' "$scratch/$name.rows"; then
        # shellcheck disable=SC2046
        same=$(addr2line -i -a -e "$debug" $(cut -d' ' -f1 "$scratch/$name.rows") |
            awk -v rows="$scratch/$name.rows" '
                BEGIN { while ((getline row < rows) > 0) { split(row, f, " "); want[++n] = f[2] } }
                /^0x/ { i++; next }
                { sub(/ \(discriminator.*/, ""); line = $0; sub(/.*:/, "", line); if (line == want[i]) found[i] = 1 }
                END { for (j = 1; j <= n; j++) k += found[j]; print (k * 4 >= n * 3) ? "yes" : k "/" n }')
        [ "$same" = yes ] || fail "$name: addr2line on the debug file agrees with the line table in $same rows"
        grep -q "/usr/src/defmill-tools-$version/.*\.cpp:[0-9]" "$scratch/$name.from-debug" ||
            fail "$name: addr2line names no source file: $(head -n 1 "$scratch/$name.from-debug")"
    fi
done

# ------------------------------------------------------------ running
# The autopkgtest's script, on the unpacked package.
PACKAGE_ROOT=$root AUTOPKGTEST_TMP=$scratch/run sh "$source/debian/tests/installed-programs" \
    >"$scratch/run.log" 2>&1 || fail "the programs on the examples: $(cat "$scratch/run.log")"

# ------------------------------------------------------------ prefix and DESTDIR
# The same files as the package (the programs unstripped, README.md not
# compressed, and without the package's lintian overrides).
DESTDIR=$scratch/destdir "$cmake" --install "$build" --prefix /opt/dt >/dev/null ||
    fail "cmake --install with a prefix and DESTDIR"
staged=$scratch/destdir/opt/dt
files_of() { (cd "$1" && find . ! -type d | grep -v '^\./share/lintian/' | sort); }
files_of "$root/usr" | sed 's|^\./share/doc/defmill-tools/README\.md\.gz$|./share/doc/defmill-tools/README.md|' \
    >"$scratch/package.files"
files_of "$staged" >"$scratch/destdir.files"
diff "$scratch/package.files" "$scratch/destdir.files" >"$scratch/destdir.diff" ||
    fail "the DESTDIR install has other files than the package: $(cat "$scratch/destdir.diff")"
diff -r --no-dereference -x lintian -x README.md -x README.md.gz "$root/usr/share" "$staged/share" >/dev/null ||
    fail "the DESTDIR install's documents and manual pages differ from the package's"
gzip -dc "$doc/README.md.gz" | cmp -s - "$staged/share/doc/defmill-tools/README.md" ||
    fail "the package's README.md.gz is not the README.md installed"

[ $failed -eq 0 ] && echo "packages $(cd "$packages" && ls | tr '\n' ' '): all checks passed"
exit $failed
