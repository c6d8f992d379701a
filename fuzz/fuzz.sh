#!/usr/bin/env bash
# Builds and runs the libFuzzer targets (with clang, outside the CMake build).
#
#   fuzz/fuzz.sh build [TARGET...]           build into build-fuzz/ (default: every target)
#   fuzz/fuzz.sh run SECONDS [TARGET...]     build, then fuzz each target for SECONDS
#   fuzz/fuzz.sh merge [TARGET...]           minimise the grown corpus into fuzz/corpus/TARGET
#
# Targets: dx_frame dx_body tws config keys csrf (see fuzz/README.md).
# RUNS=N stops a target after N executions instead of at the time limit (whichever
# comes first); PARALLEL=N fuzzes N targets at once (default 1), one process each;
# FUZZ_FLAGS adds libFuzzer options. Each target grows its own corpus in
# build-fuzz/TARGET/corpus, starting from the seeds kept in fuzz/corpus/TARGET, which a
# run never changes. Crashes land in build-fuzz/TARGET/findings/; minimise one with
#   build-fuzz/TARGET/TARGET_fuzz -minimize_crash=1 -runs=100000 FILE
# and keep it as a case of the target's regression table (fuzz/README.md says where).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
OUT=${OUT:-$ROOT/build-fuzz}
ALL="dx_frame dx_body tws config keys csrf"

# The decoding uses std::expected, and libstdc++ 12 offers it only to a compiler that claims
# C++20 concepts in full; clang 16 to 18 handle the header but report the older concepts
# level, so the macro is raised for them. clang 14 cannot compile the header at all.
find_clang() {
  for c in clang++-19 clang++-18 clang++-17 clang++-16; do
    if command -v "$c" >/dev/null; then
      echo "$c"
      return
    fi
  done
}
setup_compiler() {
  CXX=${CXX:-$(find_clang)}
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  if [ -z "$CXX" ]; then
    echo "installing clang 16 and its libFuzzer runtime (clang-16, libclang-rt-16-dev)"
    $sudo apt-get install -y -qq --no-install-recommends clang-16 libclang-rt-16-dev
    CXX=clang++-16
  fi
  VER=$("$CXX" -dumpversion | cut -d. -f1)
  # Stack traces with names in the logs.
  if [ -x "/usr/lib/llvm-$VER/bin/llvm-symbolizer" ]; then
    export ASAN_SYMBOLIZER_PATH="/usr/lib/llvm-$VER/bin/llvm-symbolizer"
  fi
  if ! ls /usr/lib/llvm-"$VER"/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    echo "installing the libFuzzer runtime (libclang-rt-$VER-dev)"
    $sudo apt-get install -y -qq --no-install-recommends "libclang-rt-$VER-dev"
  fi
  CXXFLAGS=(-std=c++2b -O1 -g -fno-omit-frame-pointer -I core/src -I tui/src -I .
    -fsanitize=address,undefined -fno-sanitize-recover=undefined)
  # toml++ is compiled from its headers as the packaged library is built: its assertions
  # off (with them on, the target would stop at checks that the program's build does not
  # make); what it then does is checked by the sanitizers.
  CXXFLAGS+=("-DTOML_ASSERT(expr)=static_cast<void>(0)")
  if [ "$VER" -lt 19 ]; then
    CXXFLAGS+=(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
  fi
}

DX_DECODE="core/src/dxtrade/types/wire.cpp core/src/dxtrade/types/short_locate.cpp
  core/src/dxtrade/types/message.cpp core/src/dxtrade/types/frame.cpp core/src/json.cpp
  core/src/types.cpp core/src/diag.cpp core/src/number_format.cpp core/src/debug_form.cpp"

# The sources of a target after its harness, and what it links.
sources() {
  case $1 in
    dx_frame) echo "fuzz/dx_frame_fuzz.cpp $DX_DECODE" ;;
    dx_body) echo "fuzz/dx_body_fuzz.cpp $DX_DECODE" ;;
    tws) echo "fuzz/tws_fuzz.cpp core/src/ibkr/tws/wire.cpp core/src/ibkr/tws/messages.cpp
      core/src/ibkr/tws/records.cpp" ;;
    # toml++ from its headers (not the packaged library), so that the sanitizers see it.
    config) echo "fuzz/config_fuzz.cpp core/src/config/config.cpp core/src/config/config_read.cpp
      core/src/config/config_write.cpp core/src/config/toml_guard.cpp core/src/diag.cpp
      core/src/number_format.cpp core/src/error.cpp" ;;
    keys) echo "fuzz/keys_fuzz.cpp tui/src/term/keys.cpp" ;;
    csrf) echo "fuzz/csrf_fuzz.cpp core/src/dxtrade/session.cpp core/src/dxtrade/http.cpp
      core/src/dxtrade/trust_store.cpp
      core/src/dxtrade/auth.cpp core/src/json.cpp core/src/error.cpp core/src/diag.cpp
      core/src/number_format.cpp" ;;
    *)
      echo "unknown target $1 (targets: $ALL)" >&2
      exit 2
      ;;
  esac
}
libs() {
  case $1 in
    tws) ;;
    csrf) echo "-lfmt -lcurl -lssl -lcrypto -luuid" ;;
    *) echo "-lfmt" ;;
  esac
}

# libFuzzer options of a target's run, with the directories it reads seeds from.
run_options() {
  local t=$1
  # -malloc_limit_mb makes any single allocation above it a finding: no input may make a
  # parser allocate far beyond its own size.
  local common="-malloc_limit_mb=512 -rss_limit_mb=2048 -timeout=10 -print_final_stats=1"
  case $t in
    # -close_fd_mask=2 drops the decoder's debug lines (libFuzzer keeps its own output).
    dx_frame) echo "$common -dict=$ROOT/fuzz/dx_frame.dict -max_len=20000 -close_fd_mask=2" ;;
    dx_body) echo "$common -dict=$ROOT/fuzz/dx_frame.dict -max_len=20000" ;;
    tws) echo "$common -dict=$ROOT/fuzz/tws.dict -max_len=70000" ;;
    config) echo "$common -dict=$ROOT/fuzz/config.dict -max_len=4096" ;;
    keys) echo "$common -dict=$ROOT/fuzz/keys.dict -max_len=1024" ;;
    csrf) echo "$common -dict=$ROOT/fuzz/csrf.dict -max_len=8192" ;;
  esac
}
seed_dirs() {
  local t=$1
  echo "$ROOT/fuzz/corpus/$t"
  if [ "$t" = tws ]; then echo "$OUT/tws/generated $ROOT/core/tests/tws/fuzz_regressions"; fi
}

# Compiles each source once into build-fuzz/obj; again when it or any header changed.
compile() {
  local src=$1 obj=$2 extra=$3
  if [ -f "$obj" ] && [ "$obj" -nt "$src" ] && [ "$obj" -nt "$0" ] &&
    [ -z "$(find core/src tui/src fuzz -name '*.hpp' -newer "$obj" -print -quit)" ]; then
    return
  fi
  # shellcheck disable=SC2086
  "$CXX" "${CXXFLAGS[@]}" $extra -c "$src" -o "$obj"
}

build() {
  local t=$1
  mkdir -p "$OUT/obj" "$OUT/$t/corpus" "$OUT/$t/findings"
  local objs=() first=1
  for src in $(sources "$t"); do
    # The harness is linked with libFuzzer's main, the code under test only instrumented.
    local flag="-fsanitize=fuzzer-no-link" obj
    obj="$OUT/obj/$(echo "$src" | tr / _).o"
    if [ $first = 1 ]; then flag="-fsanitize=fuzzer"; fi
    first=0
    objs+=("$obj")
    compile "$src" "$obj" "$flag" &
  done
  wait
  # shellcheck disable=SC2046
  "$CXX" "${CXXFLAGS[@]}" -fsanitize=fuzzer "${objs[@]}" $(libs "$t") -o "$OUT/$t/${t}_fuzz"
  if [ "$t" = tws ]; then
    "$CXX" -std=c++2b -O1 -I . -pthread fuzz/make_tws_seeds.cpp tests/fakes/fake_tws_messages.cpp \
      tests/fakes/fake_tws.cpp -o "$OUT/tws/make_tws_seeds"
    mkdir -p "$OUT/tws/generated"
    "$OUT/tws/make_tws_seeds" "$OUT/tws/generated"
  fi
  echo "built $OUT/$t/${t}_fuzz with $CXX"
}

run_one() {
  local t=$1 seconds=$2 dir="$OUT/$1"
  local runs=""
  if [ -n "${RUNS:-}" ]; then runs="-runs=$RUNS"; fi
  # shellcheck disable=SC2046,SC2086
  (cd "$dir" && "./${t}_fuzz" corpus $(seed_dirs "$t") $(run_options "$t") -max_total_time="$seconds" \
    $runs -artifact_prefix=findings/ ${FUZZ_FLAGS:-} >fuzz.log 2>&1) || true
  local n rate
  n=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/fuzz.log" | grep -o '[0-9]*$' || echo "?")
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$dir/fuzz.log" | grep -o '[0-9]*$' || echo "?")
  echo "$t: $n executions, $rate a second, $(find "$dir/findings" -type f | wc -l) findings"
  grep -A12 "ERROR\|invariant broken\|Assertion\|runtime error" "$dir/fuzz.log" | head -n 30 || true
}

# The smallest set of inputs of the kept and the grown corpus that reaches every edge they
# reach (hit counts aside, which would keep thousands).
merge_one() {
  local t=$1 dir="$OUT/$1" fresh
  fresh=$(mktemp -d "$OUT/merge.XXXXXX")
  # shellcheck disable=SC2046
  "$dir/${t}_fuzz" -set_cover_merge=1 -use_counters=0 $(run_options "$t") "$fresh" "$ROOT/fuzz/corpus/$t" "$dir/corpus" \
    >"$dir/merge.log" 2>&1
  rm -rf "$ROOT/fuzz/corpus/$t"
  mv "$fresh" "$ROOT/fuzz/corpus/$t"
  echo "$t: $(find "$ROOT/fuzz/corpus/$t" -type f | wc -l) inputs," \
    "$(du -sk "$ROOT/fuzz/corpus/$t" | cut -f1) KiB in fuzz/corpus/$t"
}

cmd=${1:-}
shift || true
case $cmd in
  build)
    setup_compiler
    for t in ${*:-$ALL}; do build "$t"; done
    ;;
  run)
    seconds=${1:?"usage: fuzz/fuzz.sh run SECONDS [TARGET...]"}
    shift
    setup_compiler
    targets=${*:-$ALL}
    for t in $targets; do build "$t"; done
    parallel=${PARALLEL:-1}
    for t in $targets; do
      while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
      run_one "$t" "$seconds" &
    done
    wait
    ;;
  merge)
    for t in ${*:-$ALL}; do merge_one "$t"; done
    ;;
  *)
    sed -n '2,16p' "$0"
    exit 2
    ;;
esac
