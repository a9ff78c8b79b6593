#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix and checks that the installed Qt plugin, found through Qt's
# plugin path alone by a program that links nothing of ours, finds the installed modules and kernel library
# by itself: a palette sample, a true-colour sample and a FORM PBM (the family module's).
# Usage: install_check.sh BUILD_DIR SOURCE_DIR READ_CHECK PLUGIN_DIR
set -euo pipefail
build=$1
source=$2
check=$3
plugin_dir=$4
case "$plugin_dir" in
/*) echo "the plugin installs outside the prefix ($plugin_dir): not installed by this check"; exit 77 ;;
esac
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
cmake --install "$build" --prefix "$t/prefix" >"$t/install.log"
grep -q "Qt ILBM image plugin installed" "$t/install.log"
plugin="$t/prefix/$plugin_dir/libqilbm.so"
test -f "$plugin"
printf 'FORM\x00\x00\x00\x2cPBM BMHD\x00\x00\x00\x14\x00\x02\x00\x02\x00\x00\x00\x00\x08\x00\x00\x00\x00\x00\x0a\x0b\x00\x02\x00\x02BODY\x00\x00\x00\x04\x01\x02\x03\x04' >"$t/chunky.iff"
# Qt's Format_Indexed8 is 3 and Format_RGB32 4.
env -i PATH=/usr/bin:/bin QT_PLUGIN_PATH="$(dirname "$(dirname "$plugin")")" "$check" \
    "$source/samples/testcard.iff" "$source/samples/gradient24.iff" "$t/chunky.iff" >"$t/read.txt"
cat "$t/read.txt"
grep -q 'testcard.iff: 160x120 format 3, 1 images$' "$t/read.txt"
grep -q 'gradient24.iff: 160x120 format 4, 1 images$' "$t/read.txt"
grep -q 'chunky.iff: 2x2 format 3, 1 images$' "$t/read.txt"
echo "the installed Qt plugin reads two samples and a FORM PBM"
