#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds the example host against it twice (CMake
# package and pkg-config) and runs both on a sample picture.
set -euo pipefail
build=$1
source=$2
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
cmake --install "$build" --prefix "$t/prefix" >/dev/null
libdir=$(ls -d "$t"/prefix/lib*/ | head -n 1)
test -x "$t/prefix/bin/ilbm"
"$t/prefix/bin/ilbm" info "$source/samples/testcard.iff" | grep -q "ILBM 160x120"
file -m "$t/prefix/share/ilbm/ilbm.magic" "$source/samples/testcard.iff" | grep -q "IFF ILBM picture, 160 x 120, 4 planes"

cmake -S "$source/examples" -B "$t/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$t/prefix" >/dev/null
cmake --build "$t/with-cmake" >/dev/null
module=$(find "$t/prefix" -name libilbmfilter.so | head -n 1)

export PKG_CONFIG_PATH="${libdir}pkgconfig"
mkdir -p "$t/with-pc"
cc -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags ilbm) "$source/examples/host.c" -o "$t/with-pc/ilbm_example" \
    $(pkg-config --libs ilbm) -Wl,-rpath,"$libdir"
test "$(realpath "$(pkg-config --variable=module ilbm)")" = "$(realpath "$module")"

for exe in "$t/with-cmake/ilbm_example" "$t/with-pc/ilbm_example"; do
    LD_LIBRARY_PATH="$libdir" "$exe" "$module" "$source/samples/testcard.iff" "$t/out.ppm" "$t/out.iff" "$t/book.iff" >"$t/log"
    grep -q 'testcard.iff: 160x120, 4 bits, "Run Length", page 1 of 1' "$t/log"
    grep -q "added a page to .*: 1 pages" "$t/log"
    head -c 15 "$t/out.ppm" | grep -q "P6"
    test "$(stat -c %s "$t/out.ppm")" = $((15 + 160 * 120 * 3))
    rm -f "$t/book.iff"
done
echo "installed package works with CMake and pkg-config"
