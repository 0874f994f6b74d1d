#!/bin/sh
# Builds the fuzz targets (clang, ASan+UBSan, libFuzzer) and runs each for
# its share of SECONDS (default 60).  New inputs go to a scratch corpus; the
# corpus in the repository is only read.  Exits non-zero when a target
# finds a fault; its reproducer is kept under the build's fuzz-artifacts/.
set -eu
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${TAMVEX_FUZZ_BUILD:-$root/build-fuzz}
targets="frame_reader server_text profile_file"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTAMVEX_FUZZ=ON -DTAMVEX_SANITIZE=address -DTAMVEX_TESTS=OFF -DTAMVEX_BENCH=OFF >/dev/null
set --
for t in $targets; do set -- "$@" "fuzz_$t"; done
cmake --build "$build" -j"$(nproc)" --target "$@"

count=$(echo $targets | wc -w)
each=$((seconds / count))
[ "$each" -ge 1 ] || each=1
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failed=0
passed=0
for t in $targets; do
  mkdir -p "$scratch/$t"
  echo "fuzz_$t: ${each}s"
  if "$build/bin/fuzz_$t" -max_total_time="$each" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$scratch/$t" "$here/corpus/$t" \
      >"$scratch/$t.log" 2>&1; then
    passed=$((passed + 1))
    grep -E '^stat::number_of_executed_units|^Done ' "$scratch/$t.log" || true
  else
    failed=$((failed + 1))
    echo "fuzz_$t found a fault:"
    tail -n 60 "$scratch/$t.log"
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
