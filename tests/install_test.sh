#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the build into a temporary prefix, checks the shell completion it installs, then builds the
# example host against it twice (CMake package and pkg-config) and runs both on sample pictures, with the
# module named and found beside the installed kernel library.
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

bash_completion="$t/prefix/share/bash-completion/completions/ilbm"
zsh_completion="$t/prefix/share/zsh/vendor-completions/_ilbm"
test -f "$bash_completion"
head -n 1 "$zsh_completion" | grep -qx "#compdef ilbm"
bash --norc -c "source '$bash_completion' && complete -p ilbm" | grep -q -- "-F _ilbm ilbm"
if command -v zsh >/dev/null; then zsh -n "$zsh_completion"; fi

cmake -S "$source/examples" -B "$t/with-cmake" -G Ninja -DCMAKE_PREFIX_PATH="$t/prefix" >/dev/null
cmake --build "$t/with-cmake" >/dev/null
module=$(find "$t/prefix" -name libilbmfilter.so | head -n 1)

export PKG_CONFIG_PATH="${libdir}pkgconfig"
mkdir -p "$t/with-pc"
# As docs/c-interface.md builds it: the kernel library's folder, outside the standard prefix, goes into the
# program.
cc -std=c11 -Wall -Wextra -Werror $(pkg-config --cflags ilbm) "$source/examples/host.c" -o "$t/with-pc/ilbm_example" \
    $(pkg-config --libs ilbm) -Wl,-rpath,"$(pkg-config --variable=libdir ilbm)"
test "$(realpath "$(pkg-config --variable=module ilbm)")" = "$(realpath "$module")"

"$t/prefix/bin/ilbm" convert --form pbm "$source/samples/testcard.iff" "$t/chunky.iff"
"$t/prefix/bin/ilbm" convert "$t/chunky.iff" "$t/chunky.ppm"
for exe in "$t/with-cmake/ilbm_example" "$t/with-pc/ilbm_example"; do
    LD_LIBRARY_PATH="$libdir" "$exe" "$module" "$source/samples/testcard.iff" "$t/out.ppm" "$t/out.iff" "$t/book.iff" >"$t/log"
    grep -q 'testcard.iff: 160x120, 4 bits, "Run Length", page 1 of 1' "$t/log"
    grep -q "added a page to .*: 1 pages" "$t/log"
    head -c 15 "$t/out.ppm" | grep -q "P6"
    test "$(stat -c %s "$t/out.ppm")" = $((15 + 160 * 120 * 3))
    rm -f "$t/book.iff"
    # No module named and no variable set: the module and the family module beside the kernel library.
    env -u LD_LIBRARY_PATH -u ILBM_MODULE -u ILBM_FAMILY_MODULE "$exe" - "$t/chunky.iff" "$t/out.ppm" "$t/out.iff" "$t/book.iff" >"$t/log"
    test "$(realpath "$(sed -n 's/^module //p' "$t/log")")" = "$(realpath "$module")"
    grep -q "read by the family module: FORM PBM " "$t/log"
    cmp "$t/out.ppm" "$t/chunky.ppm"
    rm -f "$t/book.iff"
done
echo "installed package works with CMake and pkg-config"
