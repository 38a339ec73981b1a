#!/usr/bin/env bash
# Runs every check: format, the full build with all tests (browser tests under Xvfb),
# one short run of every benchmark, the AddressSanitizer/UBSan build of the tests that do
# not start the browser, and a short run of each fuzz target.
#
#   scripts/test.sh           every test but those labelled "slow"
#   scripts/test.sh --slow    also the slow ones (the reader-heat test: some seven minutes)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Tests labelled "slow" wait minutes for an outside model (libfprint's reader heat); the
# same behaviour is covered on the test's clock by a fast test that always runs.
slow=no
case "${1:-}" in
--slow) slow=yes ;;
"") ;;
*)
    echo "usage: $0 [--slow]" >&2
    exit 2
    ;;
esac

echo "== format check"
find src tests tools bench fuzz \( -name '*.cpp' -o -name '*.h' \) -print0 |
    xargs -0 -r clang-format --dry-run --Werror

echo "== build"
scripts/build.sh

echo "== tests"
export QTWEBENGINE_DISABLE_SANDBOX=1
# With --slow, one test more than there are processors at a time: the reader-heat test
# (test_finger_libfprint_hot) mostly waits, for some seven minutes, and its cost makes ctest
# start it first, so it runs beside the others without taking a processor from them.
if [ "$slow" = yes ]; then
    xvfb-run -a -s '-screen 0 1920x1080x24' \
        ctest --test-dir build --output-on-failure -j "$((jobs + 1))" --timeout 900
else
    xvfb-run -a -s '-screen 0 1920x1080x24' \
        ctest --test-dir build --output-on-failure -j "$jobs" --timeout 900 -LE slow
fi

echo "== installed package (an ordinary user, the engine's sandbox on)"
# Builds the Debian packages, installs them, runs the installed program as an ordinary user
# and purges everything again; it needs root, which CI is. It also runs bench_installed once.
if [ "$(id -u)" = 0 ]; then
    (unset QTWEBENGINE_DISABLE_SANDBOX && scripts/package-test.sh)
else
    echo "skipped: needs root"
fi

echo "== benchmarks (one short run each: they must still run; figures are not judged)"
cmake --build build --target bench
for b in build/bin/bench_*; do
    [ -x "$b" ] || continue
    # bench_installed needs the installed package: scripts/package-test.sh ran it above.
    [ "$(basename "$b")" = bench_installed ] && continue
    echo "-- $b --short"
    if ! timeout 900 xvfb-run -a -s '-screen 0 1920x1080x24' "$b" --short; then
        echo "benchmark $b failed" >&2
        exit 1
    fi
done

echo "== sanitizer build (tests without the browser)"
asan_skip=browser
[ "$slow" = yes ] || asan_skip='browser|slow'
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSHOPSHELL_GUI=OFF \
    -DSHOPSHELL_SANITIZE=ON -DSHOPSHELL_WERROR=ON -DSHOPSHELL_BENCH=OFF
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE "$asan_skip" --timeout 900

echo "== fuzz (short runs)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSHOPSHELL_GUI=OFF \
    -DSHOPSHELL_TESTS=OFF -DSHOPSHELL_BENCH=OFF -DSHOPSHELL_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build-fuzz
for f in build-fuzz/bin/fuzz_*; do
    [ -x "$f" ] || continue
    echo "-- $f"
    corpus=$(mktemp -d)
    seeds="fuzz/corpus/$(basename "$f" | sed 's/^fuzz_//')"
    if [ -d "$seeds" ]; then cp -r "$seeds"/. "$corpus"/; fi
    "$f" -max_total_time=20 -rss_limit_mb=2048 "$corpus" 2>&1 | tail -n 3
    rm -rf "$corpus"
done
echo "== all checks passed"
