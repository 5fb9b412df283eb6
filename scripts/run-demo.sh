#!/usr/bin/env bash
# `make run`: a `remote` framed TCP listener with a fresh token and a `proxy` on
# 127.0.0.1:1080 in front of it, both on loopback; Ctrl-C stops both.
set -euo pipefail
bin=${1:-build/kestovarn}
listen=${KVN_LISTEN:-127.0.0.1:1080}
remote=${KVN_REMOTE:-127.0.0.1:19080}
control=${KVN_CONTROL:-127.0.0.1:1081}
home=$(mktemp -d)
token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

KESTOVARN_HOME=$home/remote "$bin" remote --tcp-listen "$remote" --token "$token" & pids+=($!)
KESTOVARN_HOME=$home/local "$bin" proxy 127.0.0.1 --listen "$listen" --remote-transport plain-tcp \
  --remote-tcp "$remote" --remote-token "$token" --control-listen "$control" & pids+=($!)
sleep 1
cat <<MSG

kestovarn is running on loopback:
  SOCKS5H and HTTP proxy  $listen
  far side (remote)       $remote  (framed TCP, token-protected)
  control endpoint        $control

Try:
  curl -x socks5h://$listen http://example.com/
  curl -x http://$listen http://example.com/
  $bin control --addr $control status

Ctrl-C stops both.
MSG
wait -n "${pids[@]}"
