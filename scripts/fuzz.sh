#!/usr/bin/env bash
# Builds the libFuzzer targets in fuzz/ with clang and runs each for a bounded time. The
# readers they drive (wire codecs, request readers, JSON, JSONC, Git config and TOML) are
# free of Asio and I/O, so they compile alone: the sources listed below go into one
# instrumented archive and each target takes from it what it needs.
# FUZZ_SECONDS (default 20) per target; FUZZ_TARGETS (names, default all) to run fewer;
# FUZZ_BUILD (default build-fuzz) for binaries, working corpora and artifacts. A target
# may name extra libFuzzer flags in a "// libFuzzer flags:" line. Seeds are fuzz/corpus/NAME.
# Not part of CI.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-20}
cxx=${FUZZ_CXX:-clang++-14}
command -v "$cxx" >/dev/null || cxx=clang++
launcher=()
command -v ccache >/dev/null && launcher=(ccache)

# Everything of these areas that needs no Asio; a target links only what it uses.
sources=()
for f in "$root"/src/{common,protocol,config,records}/*.cpp; do
  case "$(basename "$f")" in
    async.cpp | workers.cpp | channel.cpp | deadline.cpp | endpoint.cpp) ;;
    *) sources+=("$f") ;;
  esac
done
sources+=("$root"/src/daemon/protocol.cpp "$root"/src/proxy/{socks5,http,text}.cpp
  "$root/src/native/quic_codec.cpp" "$root/src/session/jsonc.cpp" "$root/src/remote/git_config.cpp")

# toml++ is the library the program links (Debian's release build): compiled in with
# sanitizers, its debug assertions and unreachable points fire on inputs the release
# build refuses with a parse error.
flags=(-std=c++20 -g -O1 -fno-sanitize-recover=undefined -DTOML_HEADER_ONLY=0 -DTOML_SHARED_LIB=1 -I "$root/src")
sanitize=address,undefined

mkdir -p "$out/obj"
echo "== building the readers" >&2
printf '%s\n' "${sources[@]}" | xargs -P "${FUZZ_JOBS:-8}" -I{} sh -c \
  'o="$0/obj/$(echo "{}" | sed "s|.*/src/||; s|/|_|g").o"; exec "$@" -c "{}" -o "$o"' \
  "$out" "${launcher[@]}" "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link,$sanitize
rm -f "$out/readers.a"
ar rcs "$out/readers.a" "$out"/obj/*.o

targets=("$root"/fuzz/*_fuzz.cpp)
if [ -n "${FUZZ_TARGETS:-}" ]; then
  targets=()
  for name in $FUZZ_TARGETS; do targets+=("$root/fuzz/$name.cpp"); done
fi

status=0
for target in "${targets[@]}"; do
  name=$(basename "$target" .cpp)
  echo "== $name: building" >&2
  "${launcher[@]}" "$cxx" "${flags[@]}" -fsanitize=fuzzer,$sanitize "$target" "$out/readers.a" \
    -ltomlplusplus -lfmt -lcrypto -o "$out/$name"
  corpus="$out/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "$root/fuzz/corpus/$name" ] && seeds=("$root/fuzz/corpus/$name")
  read -r -a extra <<<"$(sed -n 's|^// libFuzzer flags: ||p' "$target")"
  echo "== $name: running ${seconds}s" >&2
  if ! "$out/$name" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2048 "${extra[@]}" \
      -artifact_prefix="$out/$name-" "$corpus" "${seeds[@]}"; then
    echo "== $name: FAILED (artifacts in $out)" >&2
    status=1
  fi
done
exit $status
