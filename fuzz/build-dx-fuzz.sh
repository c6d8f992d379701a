#!/usr/bin/env bash
# Builds the libFuzzer target for DXtrade frame decoding (parse_atmosphere_frame and everything
# behind it) with clang, outside the CMake build; with "run" fuzzes for a while.
#
#   fuzz/build-dx-fuzz.sh              build into build-dx-fuzz/
#   fuzz/build-dx-fuzz.sh run [N]      build, then N executions (default 4000000) on all cores
#
# FUZZ_FLAGS adds libFuzzer options to the run, e.g. FUZZ_FLAGS="-len_control=0 -timeout=2" for
# long inputs under a tight time limit; QUILLTERM_DEBUG=off runs the decoder without its
# debug lines. Crashes land in build-dx-fuzz/findings/. Minimise one with
#   build-dx-fuzz/dx_frame_fuzz -minimize_crash=1 -runs=100000 <file>
# and keep it as a case of the hostile-frame regression table in core/tests/dxtrade/dx_frame_test.cpp.
set -euo pipefail
cd "$(dirname "$0")/.."

OUT=${OUT:-build-dx-fuzz}
RUNS=${2:-4000000}

# The decoding uses std::expected, and libstdc++ 12 offers it only to a compiler that claims
# C++20 concepts in full; clang 16 handles the header but still reports the older concepts
# level, so the macro is raised for it. clang 14 cannot compile the header at all.
find_clang() {
  for c in clang++-19 clang++-18 clang++-17 clang++-16; do
    if command -v "$c" >/dev/null; then echo "$c"; return; fi
  done
}
CXX=${CXX:-$(find_clang)}
if [ -z "$CXX" ]; then
  echo "installing clang 16 and its libFuzzer runtime (clang-16, libclang-rt-16-dev)"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev
  CXX=clang++-16
fi
ver=$("$CXX" -dumpversion | cut -d. -f1)
if ! ls /usr/lib/llvm-"$ver"/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "installing the libFuzzer runtime (libclang-rt-$ver-dev)"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get install -y -qq --no-install-recommends "libclang-rt-$ver-dev"
fi
CONCEPTS=""
if [ "$ver" -lt 19 ]; then CONCEPTS="-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L"; fi

mkdir -p "$OUT/corpus" "$OUT/findings"
# shellcheck disable=SC2086
"$CXX" -std=c++2b -O1 -g -fno-omit-frame-pointer $CONCEPTS \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I core/src -I . \
  fuzz/dx_frame_fuzz.cpp \
  core/src/dxtrade/types/wire.cpp core/src/dxtrade/types/short_locate.cpp \
  core/src/dxtrade/types/message.cpp core/src/dxtrade/types/frame.cpp \
  core/src/json.cpp core/src/types.cpp core/src/diag.cpp core/src/number_format.cpp \
  core/src/debug_form.cpp \
  -lfmt -o "$OUT/dx_frame_fuzz"
cp fuzz/dx_frame_seeds/* "$OUT/corpus/"
echo "built $OUT/dx_frame_fuzz with $CXX"

if [ "${1:-}" = "run" ]; then
  jobs=$(nproc)
  per_job=$(( (RUNS + jobs - 1) / jobs ))
  root=$(pwd)
  # -close_fd_mask=2 keeps the decoder's debug lines out of the logs (libFuzzer keeps its own
  # output). -malloc_limit_mb makes any single allocation above it a finding: a frame must not
  # make the decoder allocate far beyond its own size. Each job writes fuzz-<n>.log in $OUT.
  # shellcheck disable=SC2086
  (cd "$OUT" && ./dx_frame_fuzz corpus \
    -dict="$root/fuzz/dx_frame.dict" -runs="$per_job" -max_len=20000 -malloc_limit_mb=512 \
    -rss_limit_mb=2048 -timeout=10 -close_fd_mask=2 -jobs="$jobs" -workers="$jobs" \
    -artifact_prefix=findings/ ${FUZZ_FLAGS:-} >/dev/null 2>&1) || true
  grep -h "Done .* runs" "$OUT"/fuzz-*.log || true
  grep -hA3 "ERROR\|dx_frame_fuzz:\|invariant" "$OUT"/fuzz-*.log | head -n 40 || true
  ls -l "$OUT/findings"
fi
