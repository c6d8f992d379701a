#!/usr/bin/env bash
# Builds the libFuzzer target for the TWS frame splitter and message decoder with clang (it is
# not part of the CMake build), writes its seed corpus, and with "run" fuzzes for a while.
#
#   fuzz/build-tws-fuzz.sh              build into build-tws-fuzz/
#   fuzz/build-tws-fuzz.sh run [N]      build, then N executions (default 3000000) on all cores
#
# Crashes land in build-tws-fuzz/findings/. Minimise one with
#   build-tws-fuzz/tws_fuzz -minimize_crash=1 -runs=100000 <file>
# and keep it in core/tests/tws/fuzz_regressions/, which tws_fuzz_regression_test replays.
set -euo pipefail
cd "$(dirname "$0")/.."

CXX=${CXX:-clang++}
OUT=${OUT:-build-tws-fuzz}
RUNS=${2:-3000000}

if ! command -v "$CXX" >/dev/null; then
  echo "need clang++ (Debian package clang)" >&2
  exit 1
fi
if ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "installing the libFuzzer runtime (libclang-rt-14-dev)"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get install -y -qq --no-install-recommends libclang-rt-14-dev
fi

mkdir -p "$OUT/corpus" "$OUT/findings"
SRC=core/src/ibkr/tws
# The codec has no <expected> in it, which clang 14 cannot use with libstdc++ 12.
"$CXX" -std=c++2b -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I core/src -I . \
  fuzz/tws_fuzz.cpp "$SRC/wire.cpp" "$SRC/messages.cpp" "$SRC/records.cpp" \
  -o "$OUT/tws_fuzz"
"$CXX" -std=c++2b -O1 -I . -pthread \
  fuzz/make_tws_seeds.cpp tests/fakes/fake_tws_messages.cpp tests/fakes/fake_tws.cpp \
  -o "$OUT/make_tws_seeds"
"$OUT/make_tws_seeds" "$OUT/corpus"
echo "built $OUT/tws_fuzz"

if [ "${1:-}" = "run" ]; then
  jobs=$(nproc)
  per_job=$(( (RUNS + jobs - 1) / jobs ))
  root=$(pwd)
  # -malloc_limit_mb makes any single allocation above it a finding: no frame may make the
  # decoder allocate far beyond its own size. Each job writes fuzz-<n>.log in $OUT.
  (cd "$OUT" && ./tws_fuzz corpus "$root/core/tests/tws/fuzz_regressions" \
    -dict="$root/fuzz/tws.dict" -runs="$per_job" -max_len=70000 -malloc_limit_mb=512 \
    -rss_limit_mb=2048 -jobs="$jobs" -workers="$jobs" -artifact_prefix=findings/ >/dev/null 2>&1) || true
  grep -h "Done .* runs" "$OUT"/fuzz-*.log || true
  grep -hA3 "ERROR\|tws_fuzz:" "$OUT"/fuzz-*.log | head -n 40 || true
  ls -l "$OUT/findings"
fi
