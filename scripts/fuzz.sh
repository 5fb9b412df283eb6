#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang (the codec and handshake reader are
# free of Asio and I/O, so they compile alone) and runs each for a bounded time.
# FUZZ_SECONDS (default 60) per target; FUZZ_BUILD (default build-fuzz) for binaries
# and corpora. Not part of CI.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
cxx=${FUZZ_CXX:-clang++-14}
command -v "$cxx" >/dev/null || cxx=clang++

sources=("$root"/src/protocol/*.cpp "$root/src/common/error.cpp" "$root/src/common/io_error.cpp" "$root/src/common/json_decode.cpp" "$root/src/common/atomic_file.cpp")
flags=(-std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I "$root/src")

mkdir -p "$out"
status=0
for target in "$root"/fuzz/*_fuzz.cpp; do
  name=$(basename "$target" .cpp)
  echo "== $name: building" >&2
  "$cxx" "${flags[@]}" "$target" "${sources[@]}" -lfmt -o "$out/$name"
  corpus="$out/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/fuzz/seeds/$name" ] && seeds=("$root/fuzz/seeds/$name")
  echo "== $name: running ${seconds}s" >&2
  if ! "$out/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$out/$name-" "$corpus" "${seeds[@]}"; then
    echo "== $name: FAILED (artifacts in $out)" >&2
    status=1
  fi
done
exit $status
