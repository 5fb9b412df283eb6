#!/usr/bin/env bash
# `make run`: a `remote` framed TCP listener with a fresh token and a `proxy` on
# 127.0.0.1:1080 in front of it, both on loopback; Ctrl-C stops both. The far side is
# listening before the proxy starts, so the proxy's first bridge attempt succeeds.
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
# Wait (10 s at most) for the far side's listening socket; ss looks without connecting,
# so the far side sees no half-made link.
remote_port=${remote##*:}
for _ in $(seq 100); do
  kill -0 "${pids[0]}" 2>/dev/null || { echo "the far side (remote) exited" >&2; exit 1; }
  [ -n "$(ss -Hltn "sport = :$remote_port")" ] && break
  sleep 0.1
done
[ -n "$(ss -Hltn "sport = :$remote_port")" ] || { echo "the far side (remote) is not listening on $remote" >&2; exit 1; }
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
