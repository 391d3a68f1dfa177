#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a bounded time from the
# committed seed corpus. Any finding (a difference, a sanitizer report, a
# crash or a timeout) fails the run and leaves the input that caused it in
# the work directory, whose path is printed. Then fuzz/matrix_fuzz.R feeds
# the R functions Matrix objects with corrupted slots for the same time
# (NURO must be installed).
#
#   bash fuzz/run.sh [seconds per harness]      (default 90)
#
# Needs clang-14 with its fuzzer runtime (Debian: clang-14,
# libclang-rt-14-dev), installed here when missing and when run as root.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-90}
cxx=clang++-14

if ! command -v "$cxx" >/dev/null ||
   ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
     "$cxx" -x c++ -fsanitize=fuzzer - -o /dev/null 2>/dev/null; then
  echo "== installing clang-14 and its fuzzer runtime"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y clang-14 libclang-rt-14-dev >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y clang-14 libclang-rt-14-dev >/dev/null; }
fi

work=$(mktemp -d)
# The cores are R-free: each harness links its service's core files alone,
# with the thread pool.
flags=(-std=c++17 -g -O1 -ffp-contract=off -fsanitize=fuzzer,address,undefined
       -fno-sanitize-recover=undefined -pthread -I"$root/src" -I"$root/fuzz")
declare -A cores=(
  [interp]="interp/interp.cpp interp/interp_points.cpp base/parallel.cpp"
  [lsqr]="base/kernels.cpp sparse/products.cpp sparse/products_cross.cpp sparse/products_one_pass.cpp sparse/products_lanes.cpp sparse/matrix_check.cpp krylov/bidiag.cpp krylov/stop.cpp krylov/lsqr.cpp krylov/lsmr.cpp krylov/methods.cpp krylov/driver.cpp base/parallel.cpp"
)

status=0
for harness in interp lsqr; do
  echo "== fuzzing $harness for $seconds s"
  sources=()
  for f in ${cores[$harness]}; do sources+=("$root/src/$f"); done
  "$cxx" "${flags[@]}" "$root/fuzz/${harness}_fuzz.cpp" "${sources[@]}" \
    -o "$work/${harness}_fuzz"
  mkdir -p "$work/$harness-corpus"
  cp "$root/fuzz/corpus/$harness"/* "$work/$harness-corpus/"
  if (cd "$work" && ASAN_OPTIONS=detect_leaks=0 "./${harness}_fuzz" \
        -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
        "$harness-corpus" >"$harness.log" 2>&1); then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/$harness.log" | grep -o '[0-9]*$')
    echo "$harness: no finding in $runs executions ($seconds s)"
  else
    tail -n 40 "$work/$harness.log"
    echo "$harness: FINDING; inputs and log in $work"
    status=1
  fi
done

# The R functions on Matrix objects with corrupted slots, through R itself
# (needs NURO installed): a crash, a wrong result or an invalid object that
# is accepted fails the run.
echo "== fuzzing the R functions with corrupted Matrix objects for $seconds s"
if ! Rscript "$root/fuzz/matrix_fuzz.R" "$seconds"; then
  echo "matrix_fuzz: FINDING (the seed is printed above)"
  status=1
fi
[ "$status" -eq 0 ] && rm -rf "$work"
exit "$status"
