#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix and checks that the installed GdkPixbuf loader finds the installed
# filter modules and kernel library by itself: a loader cache written for it, then a thumbnail of a sample.
# Usage: install_check.sh BUILD_DIR SOURCE_DIR QUERY_LOADERS THUMBNAILER
set -euo pipefail
build=$1
source=$2
query=$3
thumbnailer=$4
[ -x "$thumbnailer" ] || { echo "gdk-pixbuf-thumbnailer is not installed"; exit 77; }
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
cmake --install "$build" --prefix "$t/prefix" >"$t/install.log"
loader=$(find "$t/prefix" -name libpixbufloader-ilbm.so)
case "$loader" in
"$t"/prefix/lib*/gdk-pixbuf-2.0/*/loaders/libpixbufloader-ilbm.so) ;;
*) echo "loader installed at '$loader'"; exit 1 ;;
esac
test -f "$t/prefix/share/thumbnailers/ilbm.thumbnailer"
test -f "$(dirname "$loader")/../../../libilbmfilter.so"
test -f "$(dirname "$loader")/../../../libilbmfamily.so"
readelf -d "$loader" | grep -q 'R.*PATH.*\[\$ORIGIN/../../..\]'

unset ILBM_MODULE ILBM_FAMILY_MODULE
# The closing message's command writes a cache of the system's loaders and the installed one.
command=$(sed -n "s/.*A loader cache of the system's loaders and this one: '\(.*\) > FILE'.*/\1/p" "$t/install.log")
case "$command" in
"$query "*) ;;
*) cat "$t/install.log"; echo "no cache command by $query in the closing message"; exit 1 ;;
esac
eval "$command" >"$t/loaders.cache"
grep -q "^\"$loader\"" "$t/loaders.cache"
# The system's own loaders stay in it (the PNG loader, when it is not built into GdkPixbuf).
system_dir=$(pkg-config --variable=gdk_pixbuf_moduledir gdk-pixbuf-2.0)
for system_loader in "$system_dir"/*.so; do
    [ -e "$system_loader" ] || continue
    grep -q "^\"$system_loader\"" "$t/loaders.cache" || { echo "the cache lacks $system_loader"; exit 1; }
done
GDK_PIXBUF_MODULE_FILE="$t/loaders.cache" "$thumbnailer" -s 32 "file://$source/samples/testcard.iff" "$t/thumb.png"
head -c 8 "$t/thumb.png" | od -An -c | grep -q 'P   N   G'
# A FORM PBM of 2 x 2 pixels, read by the installed family module.
printf 'FORM\x00\x00\x00\x2cPBM BMHD\x00\x00\x00\x14\x00\x02\x00\x02\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00\x0a\x0b\x00\x02\x00\x02BODY\x00\x00\x00\x04\x01\x02\x03\x04' >"$t/chunky.iff"
GDK_PIXBUF_MODULE_FILE="$t/loaders.cache" "$thumbnailer" -s 32 "file://$t/chunky.iff" "$t/chunky.png"
head -c 8 "$t/chunky.png" | od -An -c | grep -q 'P   N   G'
echo "the installed loader decodes a sample and a FORM PBM"
