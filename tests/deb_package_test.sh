#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the Debian packages with CPack, installs them with dpkg -i and checks them from an emptied
# environment, then removes them and checks that no installed file is left.
# Usage: deb_package_test.sh check BUILD_DIR SOURCE_DIR | deb_package_test.sh remove
# "remove" is the cleanup fixture: it purges the packages when a check run installed them and did not remove
# them. A package this test did not install is never touched.
set -euo pipefail
mode=$1
state=/var/lib/ilbm-package-test
marker=$state/installed

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing Debian packages needs root"
    exit 77
fi
mkdir -p "$state"
# One run at a time on this machine, whatever build it comes from.
exec 9>"$state/lock"
flock 9

installed() { # package
    dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "ok installed"
}

if [ "$mode" = remove ]; then
    if [ -f "$marker" ]; then
        dpkg -P ilbm-dev ilbm >/dev/null 2>&1 || true
        rm -f "$marker"
        echo "purged the packages a failed check left installed"
    fi
    exit 0
fi

build=$2
source=$3
if [ ! -f "$marker" ] && { installed ilbm || installed ilbm-dev; }; then
    echo "skipped: an ilbm package is installed that this test did not install"
    exit 77
fi
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
# What a user's session would not carry: only the system's own search path.
clean() {
    env -i PATH=/usr/bin:/bin "$@"
}

(cd "$build" && cpack -G DEB -B "$t/packages" >"$t/cpack.log" 2>&1) || { cat "$t/cpack.log"; fail "cpack"; }
main=$(ls "$t"/packages/ilbm_*.deb)
dev=$(ls "$t"/packages/ilbm-dev_*.deb)
dpkg-deb -c "$main" >"$t/contents"
grep -q '/loaders/libpixbufloader-ilbm\.so$' "$t/contents" || {
    echo "skipped: this build has no GdkPixbuf loader for the package (libgdk-pixbuf-2.0-dev missing)"
    exit 77
}

touch "$marker"
dpkg -i "$main" "$dev" >"$t/dpkg-i.log" 2>&1 || { cat "$t/dpkg-i.log"; fail "dpkg -i"; }
dpkg-query -L ilbm ilbm-dev | sort -u >"$t/listed"
while read -r f; do
    if [ -L "$f" ] || [ -f "$f" ]; then echo "$f"; fi
done <"$t/listed" >"$t/files"
test -s "$t/files" || fail "dpkg lists no installed file"

# The tool, its modules and kernel library, from /usr.
test "$(clean sh -c 'command -v ilbm')" = /usr/bin/ilbm || fail "ilbm is not /usr/bin/ilbm"
clean ilbm info "$source/samples/testcard.iff" | grep -q "ILBM 160x120" || fail "ilbm info"
clean file -m /usr/share/ilbm/ilbm.magic "$source/samples/testcard.iff" | grep -q "IFF ILBM picture" ||
    fail "the installed magic"
grep -q '^License: MIT$' /usr/share/doc/ilbm/copyright || fail "copyright file"
test -f /usr/share/doc/ilbm-dev/copyright || fail "ilbm-dev's copyright file"
test -f /usr/share/thumbnailers/ilbm.thumbnailer || fail "thumbnailer entry"
test -f /usr/share/man/man1/ilbm.1 || fail "manual page"

# The loader in the system's folder, in the system's cache (written by postinst), and a thumbnail through it.
moduledir=$(clean pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
query=$(clean pkg-config --variable=gdk_pixbuf_query_loaders gdk-pixbuf-2.0)
cache=$(clean pkg-config --variable=gdk_pixbuf_cache_file gdk-pixbuf-2.0)
loader=$moduledir/libpixbufloader-ilbm.so
grep -qx "$loader" "$t/files" || fail "the package did not install $loader"
clean "$query" | grep -q "^\"$loader\"" || fail "gdk-pixbuf-query-loaders does not list $loader"
grep -q "^\"$loader\"" "$cache" || fail "the system's loader cache $cache does not list $loader"
grep -A1 "^\"$loader\"" "$cache" | grep -q '"MIT"' || fail "the loader does not declare MIT"
if command -v gdk-pixbuf-thumbnailer >/dev/null; then
    clean gdk-pixbuf-thumbnailer -s 32 "file://$source/samples/testcard.iff" "$t/thumb.png" ||
        fail "gdk-pixbuf-thumbnailer"
    head -c 8 "$t/thumb.png" | od -An -c | grep -q 'P   N   G' || fail "the thumbnail is no PNG"
fi

# The example host, built with pkg-config against ilbm-dev, run with the modules found beside the kernel
# library.
cp "$source/examples/host.c" "$t/host.c"
clean sh -c "cd '$t' && cc -std=c11 -Wall -Wextra -Werror \$(pkg-config --cflags ilbm) host.c -o host \
    \$(pkg-config --libs ilbm)" || fail "building examples/host.c with pkg-config"
clean "$t/host" - "$source/samples/testcard.iff" "$t/out.ppm" "$t/out.iff" "$t/book.iff" >"$t/host.log" ||
    { cat "$t/host.log"; fail "running examples/host.c"; }
grep -q 'testcard.iff: 160x120, 4 bits, "Run Length", page 1 of 1' "$t/host.log" || fail "the example's description"
test "$(realpath "$(sed -n 's/^module //p' "$t/host.log")")" = "$(realpath "$(clean pkg-config --variable=module ilbm)")" ||
    fail "the example did not load the installed module"
test "$(stat -c %s "$t/out.ppm")" = $((15 + 160 * 120 * 3)) || fail "the example's PPM"

# Removal takes every installed file, and the loader leaves the system's cache (written by postrm).
dpkg -r ilbm-dev ilbm >"$t/dpkg-r.log" 2>&1 || { cat "$t/dpkg-r.log"; fail "dpkg -r"; }
left=0
while read -r f; do
    if [ -L "$f" ] || [ -e "$f" ]; then
        echo "left after dpkg -r: $f" >&2
        left=1
    fi
done <"$t/files"
[ "$left" = 0 ] || fail "dpkg -r left files behind"
if grep -q "^\"$loader\"" "$cache"; then fail "the system's loader cache still lists $loader"; fi
dpkg -P ilbm-dev ilbm >/dev/null 2>&1 || true
rm -f "$marker"
echo "the packages install, work from an emptied environment and remove every file: $(wc -l <"$t/files") files"
