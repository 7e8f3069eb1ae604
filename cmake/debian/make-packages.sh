#!/bin/sh
# Builds the Debian packages and the tarball of SOURCE_DIR into OUTPUT_DIR,
# as a Debian build would, in a fresh build tree under WORK_DIR:
#
#   defmill-tools_V_ARCH.deb          the programs, stripped
#   defmill-tools-dbgsym_V_ARCH.deb   their debug information, one file per
#                                     program under /usr/lib/debug/.build-id/
#   defmill-tools-V-Linux.tar.gz      the same tree as the first package
#
# The compiler and linker flags are dpkg-buildflags' (hardening=+all unless
# DEB_BUILD_MAINT_OPTIONS says otherwise); CMake adds the project's own
# hardening flags to them.  The result depends on the sources alone: every
# time stamp is SOURCE_DATE_EPOCH (the time of the newest NEWS entry unless
# the environment sets it), paths in the debug
# information are fixed (-ffile-prefix-map), and every archive lists its
# members sorted, with owner root and normalised modes.
#
# Usage: make-packages.sh SOURCE_DIR OUTPUT_DIR WORK_DIR
set -eu
umask 022
export LC_ALL=C TZ=UTC
source=$(cd "$1" && pwd)
mkdir -p "$2" "$3"
out=$(cd "$2" && pwd)
work=$(cd "$3" && pwd)
build=$work/build
stage=$work/stage
debug_stage=$work/stage-dbgsym

package=defmill-tools
version=$(sed -n 's/^project(defmill-tools VERSION \([0-9.]*\).*/\1/p' "$source/CMakeLists.txt")
news_version=$(dpkg-parsechangelog -l "$source/NEWS" -S Version)
if [ "$version" != "$news_version" ]; then
    echo "make-packages: the newest NEWS entry is $news_version, the project is $version" >&2
    exit 1
fi
maintainer=$(dpkg-parsechangelog -l "$source/NEWS" -S Maintainer)
arch=$(dpkg --print-architecture)

# The time of the newest NEWS entry, as dpkg-buildpackage takes it from
# debian/changelog: the same for a git checkout and for its tarball.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l "$source/NEWS" -S Timestamp)}
export SOURCE_DATE_EPOCH

# ------------------------------------------------------------ building
rm -rf "$build" "$stage" "$debug_stage"
# In the debug information the sources are /usr/src/<package>-<version>/...
# and the build tree its obj-<arch> (the later of two maps wins where both
# match; dpkg-buildflags' own maps the current directory to ".").
cd "$source"
eval "$(DEB_BUILD_MAINT_OPTIONS=${DEB_BUILD_MAINT_OPTIONS:-hardening=+all} dpkg-buildflags --export=sh)"
sources_as=/usr/src/$package-$version
CXXFLAGS="$CXXFLAGS -ffile-prefix-map=$source=$sources_as -ffile-prefix-map=$build=$sources_as/obj-$arch"
export CXXFLAGS
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF \
    -DCMAKE_INSTALL_PREFIX=/usr >"$work/configure.log" 2>&1 ||
    { cat "$work/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$jobs" >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; exit 1; }
DESTDIR=$stage cmake --install "$build" >"$work/install.log" 2>&1 || { cat "$work/install.log" >&2; exit 1; }

# ------------------------------------------------ stripping, debug files
# As dh_strip does: the debug information goes to a file named by the
# program's build-id; the program keeps its allocated sections (among them
# defmill's .linetab) and loses its symbols and debug sections.
build_ids=""
for program in "$stage"/usr/bin/*; do
    [ -L "$program" ] && continue
    id=$(readelf -n "$program" | sed -n 's/^ *Build ID: *//p')
    [ -n "$id" ] || { echo "make-packages: $program has no build-id" >&2; exit 1; }
    dir=$debug_stage/usr/lib/debug/.build-id/$(printf '%s' "$id" | cut -c1-2)
    mkdir -p "$dir"
    objcopy --only-keep-debug --compress-debug-sections "$program" "$dir/$(printf '%s' "$id" | cut -c3-).debug"
    strip --remove-section=.comment --remove-section=.note "$program"
    build_ids="$build_ids $id"
done
build_ids=${build_ids# }
# The overrides as written, each line that names @PROGRAM@ once for every
# program in usr/bin with the program's name in its place.
overrides=$source/cmake/debian/lintian-overrides
mkdir -p "$stage/usr/share/lintian/overrides"
{
    grep -v '@PROGRAM@' "$overrides" || true
    for program in "$stage"/usr/bin/*; do
        [ -L "$program" ] && continue
        sed -n "s|@PROGRAM@|${program##*/}|p" "$overrides"
    done
} >"$stage/usr/share/lintian/overrides/$package"
mkdir -p "$debug_stage/usr/share/doc"
ln -s "$package" "$debug_stage/usr/share/doc/$package-dbgsym"

# ------------------------------------------------------------ packages
# Same modes and times whatever the umask and the clock of the build.
normalise() {
    find "$1" -type d -exec chmod 0755 {} +
    find "$1" -type f -exec chmod 0644 {} +
    if [ -d "$1/usr/bin" ]; then
        find "$1/usr/bin" -type f -exec chmod 0755 {} +
    fi
    find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# Installed-Size as dpkg-gencontrol counts it: each file in KiB rounded up,
# one for each directory and link.
installed_size() {
    find "$1" -path "$1/DEBIAN" -prune -o ! -path "$1" -printf '%y %s\n' |
        awk '$1 == "f" { n += int(($2 + 1023) / 1024); next } { n += 1 } END { print n }'
}

md5sums() {
    (cd "$1" && find usr -type f | sort | xargs md5sum) >"$1/DEBIAN/md5sums"
}

# dpkg-shlibdeps wants a debian/control to look at.
mkdir -p "$work/shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$package" "$package" >"$work/shlibs/debian/control"
depends=$(cd "$work/shlibs" && find "$stage/usr/bin" -type f -exec printf -- '-e%s\n' {} + |
    xargs dpkg-shlibdeps -O 2>"$work/shlibdeps.log" | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { cat "$work/shlibdeps.log" >&2; exit 1; }

mkdir -p "$stage/DEBIAN" "$debug_stage/DEBIAN"
normalise "$stage"
normalise "$debug_stage"
md5sums "$stage"
md5sums "$debug_stage"
{
    sed -n '1p' "$source/cmake/debian/control"
    printf 'Version: %s\nArchitecture: %s\nMaintainer: %s\nInstalled-Size: %s\nDepends: %s\n' \
        "$version" "$arch" "$maintainer" "$(installed_size "$stage")" "$depends"
    sed '1d' "$source/cmake/debian/control"
} >"$stage/DEBIAN/control"
cat >"$debug_stage/DEBIAN/control" <<END
Package: $package-dbgsym
Source: $package
Version: $version
Auto-Built-Package: debug-symbols
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(installed_size "$debug_stage")
Depends: $package (= $version)
Section: debug
Priority: optional
Description: debug symbols for $package
Build-Ids: $build_ids
END
for dir in "$stage/DEBIAN" "$debug_stage/DEBIAN"; do
    chmod 0644 "$dir"/*
    touch -h -d "@$SOURCE_DATE_EPOCH" "$dir" "$dir"/*
done

rm -f "$out/${package}_${version}_$arch.deb" "$out/$package-dbgsym_${version}_$arch.deb" \
    "$out/$package-$version-Linux.tar.gz"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$out/${package}_${version}_$arch.deb" >/dev/null
dpkg-deb --root-owner-group -Zxz --build "$debug_stage" "$out/$package-dbgsym_${version}_$arch.deb" >/dev/null

top=$package-$version-Linux
tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner --format=gnu \
    --transform="s,^usr,$top," -C "$stage" -cf - usr | gzip -9n >"$out/$top.tar.gz"

ls "$out/${package}_${version}_$arch.deb" "$out/$package-dbgsym_${version}_$arch.deb" "$out/$top.tar.gz"
