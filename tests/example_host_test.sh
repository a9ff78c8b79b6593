#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The example C host opens the files the tool opens and decodes them to the same PPM bytes; with "-" it
# finds the module beside the kernel library, ILBM_MODULE overriding, and else beside the program.
set -euo pipefail
example=$1 tool=$2 module=$3 kernel=$4 source=$5
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Runs the example on a file and compares its PPM with the tool's; $2 is a line its output must hold.
same_as_tool() {
    local input=$1 expect=${2:-}
    rm -f "$t/book.iff"
    if ! "$example" "$module" "$input" "$t/example.ppm" "$t/out.iff" "$t/book.iff" >"$t/log" 2>"$t/err"; then
        fail "$input: the example failed: $(cat "$t/err")"
        return
    fi
    "$tool" convert "$input" "$t/tool.ppm" 2>/dev/null || {
        fail "$input: the tool failed"
        return
    }
    cmp -s "$t/example.ppm" "$t/tool.ppm" || fail "$input: the example's PPM differs from the tool's"
    if [ -n "$expect" ] && ! grep -qF -- "$expect" "$t/log" "$t/err"; then
        fail "$input: no line '$expect' in: $(cat "$t/log" "$t/err")"
    fi
}

# Pictures the tool writes: a single ILBM, a chunky PBM, one with a transparent colour, and a CAT whose
# first page needs the family module.
cp "$source/samples/testcard.iff" "$t/plain.iff"
same_as_tool "$t/plain.iff" 'plain.iff: 160x120, 4 bits, "Run Length", page 1 of 1'
"$tool" convert --form pbm "$source/samples/testcard.iff" "$t/chunky.iff"
same_as_tool "$t/chunky.iff" "read by the family module: FORM PBM "
{
    printf 'P7\nWIDTH 4\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n'
    printf '\377\0\0\377\0\377\0\377\0\0\377\377\0\0\0\0'
    printf '\0\0\0\0\377\377\0\377\0\377\377\377\377\0\377\377'
} >"$t/alpha.pam"
"$tool" convert "$t/alpha.pam" "$t/alpha.iff"
same_as_tool "$t/alpha.iff" "read by the family module: FORM ILBM"
"$tool" join "$t/book-in.iff" "$t/alpha.iff" "$source/samples/testcard.iff"
same_as_tool "$t/book-in.iff" "page 1 of 2"

# Stray bytes after the last chunk, and an outer size too small: read through the forgiving view.
cp "$source/samples/testcard.iff" "$t/stray.iff"
printf 'stray bytes' >>"$t/stray.iff"
same_as_tool "$t/stray.iff" "warning: the outer size does not match the file"
cp "$source/samples/testcard.iff" "$t/small.iff"
printf '\0\0\0\10' | dd of="$t/small.iff" bs=1 seek=4 conv=notrunc status=none
same_as_tool "$t/small.iff" "warning: the outer size does not match the file"

# Bodies whose runs cross row ends, which the ILBM module stops at: the family module reads them.
same_as_tool "$source/tests/data/invalid/run_past_row.iff" "the ILBM module stopped (StatusBadFormat)"

# The hostile fixtures: the example reads the ones the tool reads, to the same bytes, and refuses the rest.
for f in "$source"/tests/data/invalid/*.iff; do
    if "$tool" convert "$f" "$t/probe.ppm" 2>/dev/null; then
        same_as_tool "$f"
    else
        rm -f "$t/xb.iff"
        "$example" "$module" "$f" "$t/x.ppm" "$t/x.iff" "$t/xb.iff" >/dev/null 2>&1 &&
            fail "$f: the tool refuses it, the example decoded it"
    fi
done

# What neither can read is refused by both.
printf 'not a picture at all' >"$t/text.iff"
"$example" "$module" "$t/text.iff" "$t/x.ppm" "$t/x.iff" "$t/xb.iff" >/dev/null 2>"$t/err" &&
    fail "a text file was decoded"
grep -q "StatusBadFormat" "$t/err" || fail "a text file: $(cat "$t/err")"

# Every picture of the shared corpus the tool decodes, where it is there.
corpus="$source/../shared/corpus"
if [ -d "$corpus" ]; then
    for f in "$corpus"/*/*; do
        case "$f" in *.png | *.txt | *.md | *.json) continue ;; esac
        "$tool" convert "$f" "$t/probe.ppm" 2>/dev/null && same_as_tool "$f"
    done
fi

# Finding the module with "-": a copy of the kernel library in a folder of its own, the program elsewhere.
mkdir -p "$t/k" "$t/bin" "$t/lib"
cp -P "$(dirname "$kernel")"/libilbmkernel.so* "$t/k/"
cp "$example" "$t/bin/example"
run_default() { LD_LIBRARY_PATH="$t/k" "$t/bin/example" - "$t/plain.iff" "$t/d.ppm" "$t/d.iff" "$t/db.iff" 2>&1; }
rm -f "$t/db.iff"
run_default >"$t/log" && fail "no module beside the kernel library or the program, yet one loaded"
grep -q "StatusOpenReadFailed" "$t/log" || fail "no module anywhere: $(cat "$t/log")"
cp "$module" "$t/lib/libilbmfilter.so"
rm -f "$t/db.iff"
run_default >"$t/log" || fail "beside the program: $(cat "$t/log")"
grep -qx "module $t/bin/../lib/libilbmfilter.so" "$t/log" || fail "beside the program: $(cat "$t/log")"
cp "$module" "$t/k/libilbmfilter.so"
cp "$(dirname "$module")/libilbmfamily.so" "$t/k/libilbmfamily.so"
rm -f "$t/db.iff"
run_default >"$t/log" || fail "beside the kernel library: $(cat "$t/log")"
grep -qx "module $t/k/libilbmfilter.so" "$t/log" || fail "beside the kernel library: $(cat "$t/log")"
rm -f "$t/db.iff"
LD_LIBRARY_PATH="$t/k" "$t/bin/example" - "$t/chunky.iff" "$t/d.ppm" "$t/d.iff" "$t/db.iff" >"$t/log" 2>&1 ||
    fail "the family module beside the kernel library: $(cat "$t/log")"
rm -f "$t/db.iff"
ILBM_MODULE=$t/none.so run_default >"$t/log" && fail "ILBM_MODULE names no file, yet a module loaded"
grep -q "^$t/none.so: StatusOpenReadFailed" "$t/log" || fail "ILBM_MODULE: $(cat "$t/log")"
rm -f "$t/db.iff"
ILBM_MODULE=$module run_default >"$t/log" || fail "ILBM_MODULE: $(cat "$t/log")"
grep -qx "module $module" "$t/log" || fail "ILBM_MODULE: $(cat "$t/log")"

[ "$failures" = 0 ] || exit 1
echo "the example host reads what the tool reads and finds its module"
