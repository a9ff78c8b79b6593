#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# One script for developers and CI: deps, build, test, asan, tsan, plain, python, fuzz-smoke, sample.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

packages=(build-essential cmake ninja-build lld-14 lld clang libclang-rt-14-dev pkg-config libpng-dev
          libgtest-dev libgmock-dev googletest libbenchmark-dev netpbm ffmpeg valgrind python3
          libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin qtbase5-dev ccache file zsh licensecheck dpkg-dev
          python3-venv python3-wheel python3-setuptools python3-pil python3-pytest)

deps() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ "${#missing[@]}" -gt 0 ] || [ "${ILBM_FORCE_DEPS:-0}" = 1 ]; then
        local sudo=""
        [ "$(id -u)" -ne 0 ] && sudo=sudo
        export DEBIAN_FRONTEND=noninteractive
        $sudo apt-get update -q
        $sudo apt-get install -y -q --no-install-recommends "${packages[@]}"
    fi
}

# The wall time of each step, printed at the end of a full run.
timings=()
timed() { # label, command...
    local label=$1 start=$SECONDS
    shift
    "$@"
    timings+=("$(printf '%5d s  %s' $((SECONDS - start)) "$label")")
}

configure_build() { # dir, extra cmake args... (BUILD_TARGET limits the build to those targets)
    local dir=$1
    shift
    # The test programs compile as a few unity sources, and each GoogleTest suite runs as one CTest test
    # (one process start, which costs most under the sanitizers, for all of its tests).
    timed "configure $dir" cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DILBM_UNITY_TESTS=ON \
        -DILBM_CTEST_SUITES=ON "$@" >/dev/null
    # shellcheck disable=SC2086 # BUILD_TARGET is a list of target names
    timed "build $dir" cmake --build "$dir" -j "$jobs" ${BUILD_TARGET:+--target $BUILD_TARGET}
}

# The release and plain-table builds compile the same tests with the same flags (only the module's own
# files differ), so they share a compiler cache kept in the checkout. Paths under the checkout are hashed
# relative to the build folder, so the unity sources of both builds (one in each build folder) match.
cached=()
use_cache() { # after deps, which installs ccache
    if command -v ccache >/dev/null; then
        export CCACHE_DIR=${CCACHE_DIR:-$root/build-ccache} CCACHE_BASEDIR=$root
        cached=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
}

build() {
    use_cache
    configure_build build "${cached[@]}"
}

run_tests() { # dir, extra ctest args...
    local dir=$1
    shift
    timed "ctest $dir" ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

asan() {
    configure_build build-asan -DILBM_SANITIZE=address,undefined -DILBM_BUILD_BENCH=OFF \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_tests build-asan
}

tsan() {
    # The tests that run the tool's pipelines in process load the module itself. The concurrency tests are
    # picked by test name (some lie in suites of other tests), so CTest runs each test on its own here.
    BUILD_TARGET="ilbm_tests ilbm_filter" configure_build build-tsan -DILBM_SANITIZE=thread -DILBM_BUILD_BENCH=OFF \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DILBM_CTEST_SUITES=OFF \
        "-DILBM_TEST_FILES=concurrency_test.cpp;kernel_views_test.cpp;cli_pipeline_test.cpp"
    TSAN_OPTIONS=halt_on_error=1 run_tests build-tsan -R 'Concurrency'
}

plain() {
    # The module's own tests through the plain table of pixel loops, which x86-64 builds never choose.
    # The family module's tests too: it runs the same tables.
    local files=(codec_fast entry_info entry_load entry_save fault_sweep gather_fast hostile multipage
                 read_container read_handler read_header read_load read_row scatter_fast tool_byterun1 tool_ham
                 tool_pages write_faults write_handler write_peer write_rows
                 family_anim family_chunky family_container family_corpus family_deep family_faults
                 family_linepalette family_module family_planes family_truecolour family_vertical
                 family_ham_encode family_save family_save_peer family_save_faults)
    use_cache
    BUILD_TARGET="ilbm_tests ilbm_filter ilbm_family_tests ilbm_family" configure_build build-plain \
        "${cached[@]}" -DILBM_PLAIN_KERNELS=ON -DILBM_BUILD_BENCH=OFF \
        "-DILBM_TEST_FILES=$(printf '%s_test.cpp;' "${files[@]}")"
    run_tests build-plain -R '^([^/]*/)?(Codec|Gather|Scatter|Read|Write|Tool|Info|Load|Save|MultiPage|FaultSweep|Hostile|Family)'
}

python_tests() {
    # Debian's interpreter, which sees Debian's Pillow and pytest (another python3 may come first on PATH).
    local py=/usr/bin/python3 venv="$root/build/python-venv"
    # The package installs into a venv the way users install it, and opens a sample there.
    rm -rf "$venv"
    "$py" -m venv --system-site-packages "$venv"
    "$venv/bin/pip" install -q --no-build-isolation --no-index "$root/python"
    rm -rf "$root/python/build" "$root/python/ilbm.egg-info"
    (cd "$venv" && ILBM_LIBRARY_PATH="$root/build/lib" bin/python -c \
        'import sys, ilbm; from PIL import Image; print(Image.open(sys.argv[1]).size)' "$root/samples/testcard.iff")
    # The tests run on the source tree against the build's libraries and tool.
    (cd "$root/python/tests" && PYTHONPATH="$root/python" ILBM_LIBRARY_PATH="$root/build/lib" \
        "$py" -m pytest -q -s -p no:cacheprovider .)
}

fuzz_pids=()
fuzz_names=()
fuzz_start() { # builds the targets and starts them; returns once the last one has started
    # A minute a target, 20 seconds on a machine of fewer than 4 cores, where they queue two at a time.
    local seconds=${FUZZ_SECONDS:-$([ "$jobs" -ge 4 ] && echo 60 || echo 20)}
    # Only the targets are built (one for each fuzz/fuzz_*.cpp), not the tool and the loader.
    local targets
    targets=$(cd "$root/fuzz" && ls fuzz_*.cpp | sed 's/\.cpp$//' | tr '\n' ' ')
    BUILD_TARGET="$targets" configure_build build-fuzz -DILBM_BUILD_FUZZ=ON -DILBM_BUILD_TESTS=OFF \
        -DILBM_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
    # The targets run side by side, as many at a time as there are cores; each prints its last lines.
    local name
    for f in build-fuzz/bin/fuzz_*; do
        [ -x "$f" ] || continue
        name=$(basename "$f")
        mkdir -p "build-fuzz/corpus/$name"
        # The family module's targets also start from a picture of every kind it reads.
        local seeds=("$root/fuzz/seeds")
        case $name in fuzz_family_*) seeds+=("$root/fuzz/seeds-family") ;; esac
        while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 0.2; done
        "$f" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
            -dict="$root/fuzz/ilbm.dict" "build-fuzz/corpus/$name" "${seeds[@]}" \
            >"build-fuzz/$name.log" 2>&1 &
        fuzz_pids+=($!)
        fuzz_names+=("$name")
    done
}

fuzz_wait() {
    local failed=0 i
    for i in "${!fuzz_pids[@]}"; do
        wait "${fuzz_pids[$i]}" || failed=1
        echo "== ${fuzz_names[$i]}"
        tail -n 3 "build-fuzz/${fuzz_names[$i]}.log"
    done
    return "$failed"
}

fuzz_smoke() {
    fuzz_start
    fuzz_wait
}

sample() {
    deps
    build
    local out=${1:-build/testcard.png}
    build/bin/ilbm info samples/testcard.iff samples/gradient24.iff
    build/bin/ilbm convert samples/testcard.iff "$out"
    echo "wrote $out"
}

test_all() {
    local start=$SECONDS
    timed deps deps
    # Every source file under MIT, as licensecheck reads it.
    timed licences "$root/scripts/licences"
    build
    run_tests build
    asan
    tsan
    plain
    if [ "${ILBM_FUZZ_SMOKE:-1}" = 1 ] && [ -f fuzz/ilbm.dict ]; then
        local fuzz_begin=$SECONDS
        fuzz_start
        # The Python tests, one process at a time, take a core that the last fuzz targets leave free.
        timed python python_tests
        fuzz_wait
        timings+=("$(printf '%5d s  %s' $((SECONDS - fuzz_begin)) "fuzz smoke (and python)")")
    else
        timed python python_tests
    fi
    printf '%s\n' "${timings[@]}" "$(printf '%5d s  all, on %d cores' $((SECONDS - start)) "$jobs")"
}

case "${1:-test}" in
deps) deps ;;
build) build ;;
test) test_all ;;
unit) build && run_tests build ;;
asan) asan ;;
tsan) tsan ;;
plain) plain ;;
python) python_tests ;;
fuzz-smoke) fuzz_smoke ;;
sample) shift; sample "$@" ;;
*) echo "usage: scripts/ci.sh [deps|build|test|unit|asan|tsan|plain|python|fuzz-smoke|sample [OUT.png]]" >&2; exit 2 ;;
esac
