#!/usr/bin/env bash
# Side-by-side throughput, latency and memory on loopback; prints a table with ratios
# to the raw TCP copy and to OpenSSH's `ssh -D`. Every process it starts is stopped by pid.
set -euo pipefail
build=${1:-build-bench}
bench=$build/kvn_bench
kvn=$build/kestovarn
bytes=${BENCH_BYTES:-268435456}     # one-stream download, bytes
streams=${BENCH_STREAMS:-16}
small=${BENCH_SMALL:-1000}          # sequential small requests
idle=${BENCH_IDLE:-1000}            # concurrent idle tunnels
par_clients=${BENCH_PAR_CLIENTS:-64}  # parallel small requests: clients at once
par_count=${BENCH_PAR_COUNT:-100}     # sequential small requests per client
runs=${BENCH_RUNS:-3}

work=$(mktemp -d)
pids=()
impaired_ns=
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -z "$impaired_ns" ] || ip netns del "$impaired_ns" 2>/dev/null || true  # takes its veth end along
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "port $1 never opened" >&2; return 1
}
# User+system clock ticks of the given processes and of every live descendant (sshd
# serves each connection in a child of its own).
tree_ticks() {
  local total=0 p kids
  for p in "$@"; do
    [ -r /proc/"$p"/stat ] || continue
    total=$((total + $(sed 's/^.*) //' /proc/"$p"/stat | awk '{print $12 + $13}')))
    kids=$(pgrep -P "$p" | tr '\n' ' ') || true
    [ -n "$kids" ] && total=$((total + $(tree_ticks $kids)))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

median() { sort -g | awk '{a[NR]=$1} END {print (NR ? a[int((NR+1)/2)] : "-")}'; }
spread() { sort -g | awk 'NR==1{lo=$1} {hi=$1} END {print (NR ? lo "-" hi : "-")}'; }

"$bench" origin "$work/origin.port" & pids+=($!)
for _ in $(seq 100); do [ -s "$work/origin.port" ] && break; sleep 0.05; done
target=127.0.0.1:$(cat "$work/origin.port")

# Each start_* function starts its processes in this shell (never in a $(...) subshell,
# whose exit would run the cleanup) and leaves the SOCKS endpoint in a variable.

# OpenSSH reference: a private sshd and `ssh -D` to it.
start_ssh_d() {
  local d=$work/ssh port socks
  mkdir -p "$d" /run/sshd
  ssh-keygen -q -t ed25519 -N '' -f "$d/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$d/id"
  cp "$d/id.pub" "$d/authorized_keys"
  port=$(free_port)
  cat >"$d/sshd_config" <<CFG
ListenAddress 127.0.0.1
Port $port
HostKey $d/host_key
AuthorizedKeysFile $d/authorized_keys
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
PidFile none
CFG
  /usr/sbin/sshd -D -e -f "$d/sshd_config" 2>"$d/sshd.log" & pids+=($!)
  sshd_pid=$!
  wait_port "$port"
  socks=$(free_port)
  ssh -N -D 127.0.0.1:"$socks" -p "$port" -i "$d/id" -o StrictHostKeyChecking=no \
      -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR "$(id -un)"@127.0.0.1 & pids+=($!)
  wait_port "$socks"
  ssh_d_pid=${pids[-1]}
  ssh_d_socks=127.0.0.1:$socks
}

# kestovarn over plain TCP with $1 links (default 1): `remote` with a framed TCP listener and `proxy` in front.
start_kvn_plain_tcp() {
  local rport socks token
  token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  rport=$(free_port); socks=$(free_port)
  "$kvn" remote --tcp-listen 127.0.0.1:"$rport" --token "$token" 2>"$work/remote.log" & pids+=($!)
  kvn_remote_pid=$!
  wait_port "$rport" || return 1
  "$kvn" proxy 127.0.0.1 --listen 127.0.0.1:"$socks" --remote-transport plain-tcp \
      --remote-tcp 127.0.0.1:"$rport" --remote-token "$token" --transport-pool-size "${1:-1}" \
      2>"$work/proxy.log" & pids+=($!)
  kvn_proxy_pid=$!
  wait_port "$socks" || return 1
  sleep 0.5
  kvn_socks=127.0.0.1:$socks
}

# kestovarn ssh-native: one direct-tcpip channel per stream, on the sshd of `ssh -D`.
start_kvn_ssh_native() {
  local d=$work/ssh port socks
  port=$(awk '$1 == "Port" {print $2}' "$d/sshd_config")
  socks=$(free_port)
  "$kvn" proxy "$(id -un)"@127.0.0.1 --port "$port" -i "$d/id" --insecure-ignore-host-key \
      --listen 127.0.0.1:"$socks" --remote-transport ssh-native 2>"$work/native.log" & pids+=($!)
  kvn_native_pid=$!
  wait_port "$socks" || return 1
  kvn_native_socks=127.0.0.1:$socks
}

# kestovarn over the sshd of `ssh -D` with the transport options of row $1: ssh-native-p4 (four
# sessions), exec (the program's stdio helper run by sshd, already in place: no upload) or
# ssh-direct (direct-tcpip channels to a `remote` TCP listener beside sshd). Leaves
# kvn_ssh_socks, kvn_ssh_pid and kvn_ssh_far (the far-side pids besides sshd).
start_kvn_over_ssh() {
  local row=$1 d=$work/ssh port socks rport token
  port=$(awk '$1 == "Port" {print $2}' "$d/sshd_config")
  socks=$(free_port)
  kvn_ssh_far=()
  case $row in
    ssh-native-p4) set -- --remote-transport ssh-native --ssh-session-pool-size 4 ;;
    exec) set -- --remote-transport exec --deploy never --remote-path "$(realpath "$kvn")" ;;
    ssh-direct)
      token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
      rport=$(free_port)
      "$kvn" remote --tcp-listen 127.0.0.1:"$rport" --token "$token" 2>"$work/remote-$row.log" & pids+=($!)
      kvn_ssh_far=($!)
      wait_port "$rport" || return 1
      set -- --remote-transport tcp --remote-tcp 127.0.0.1:"$rport" --remote-token "$token" ;;
  esac
  "$kvn" proxy "$(id -un)"@127.0.0.1 --port "$port" -i "$d/id" --insecure-ignore-host-key \
      --listen 127.0.0.1:"$socks" "$@" 2>"$work/proxy-$row.log" & pids+=($!)
  kvn_ssh_pid=$!
  wait_port "$socks" || return 1
  sleep 0.5
  kvn_ssh_socks=127.0.0.1:$socks
}

# A throw-away CA and a P-256 server certificate for localhost, for the tls-tcp and quic rows.
make_link_certs() {
  local d=$work/pki
  mkdir -p "$d"
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$d/server.ext"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" \
      -days 2 -subj /CN=bench-ca 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/server.key" -out "$d/server.csr" \
      -subj /CN=localhost 2>/dev/null
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -out "$d/server.pem" \
      -days 2 -extfile "$d/server.ext" 2>/dev/null
}

# kestovarn over tls-tcp or quic ($1) with $2 links (default 1): the bench link server (a node listener serving the
# remote helper's frame loop) and `proxy` in front. Leaves kvn_link_socks and kvn_link_pid.
start_kvn_link() {
  local mode=$1 pool=${2:-1} rport socks d=$work/pki
  rport=$(free_port); socks=$(free_port)
  "$build/kvn_link_server" "$mode" 127.0.0.1:"$rport" "$d/server.pem" "$d/server.key" 2>"$work/link-$mode.log" &
  pids+=($!)
  kvn_link_server_pid=$!
  if [ "$mode" = tls ]; then
    wait_port "$rport" || return 1
    set -- --remote-transport tls-tcp --remote-tls 127.0.0.1:"$rport"
  else
    sleep 0.5
    set -- --remote-transport quic --remote-quic 127.0.0.1:"$rport"
  fi
  set -- "$@" --transport-pool-size "$pool"
  "$kvn" proxy 127.0.0.1 --listen 127.0.0.1:"$socks" "$@" --remote-ca "$d/ca.pem" --remote-name localhost \
      2>"$work/proxy-$mode.log" & pids+=($!)
  kvn_link_pid=$!
  wait_port "$socks" || return 1
  sleep 0.5
  kvn_link_socks=127.0.0.1:$socks
}

# A node daemon ($1: a name) with TLS and QUIC peer listeners on $2 (an address), its own
# KESTOVARN_HOME and control socket; run through the rest of the arguments (a command
# prefix, e.g. a namespace) when given. The QUIC listener takes the idle tunnels' streams.
# With daemon_token set its peers must give that token (listeners off loopback require one).
# Leaves daemon_tls, daemon_quic and daemon_pid.
start_kvn_daemon() {
  local name=$1 addr=$2 tport qport d=$work/pki home=$work/home-$1 token=()
  shift 2
  tport=$(free_port); qport=$(free_port)
  mkdir -p "$home"
  [ -z "${daemon_token:-}" ] || token=(--token "$daemon_token")
  KESTOVARN_HOME=$home "$@" "$kvn" node daemon --control "unix://$home/control.sock" --name "$name" \
      --tls-transport "$addr:$tport" --quic-transport "$addr:$qport" --tls-cert "$d/server.pem" \
      --tls-key "$d/server.key" --quic-max-bidi-streams $((idle * 2)) "${token[@]}" \
      2>"$work/daemon-$name.log" & pids+=($!)
  daemon_pid=$!
  for _ in $(seq 100); do [ -S "$home/control.sock" ] && break; sleep 0.05; done
  [ -S "$home/control.sock" ] || return 1
  sleep 0.3
  daemon_tls=$addr:$tport
  daemon_quic=$addr:$qport
}

# `proxy` in front of a node daemon peer listener: $1 the row, then the transport
# options. Leaves kvn_daemon_socks and kvn_daemon_proxy_pid.
start_kvn_daemon_link() {
  local row=$1 socks d=$work/pki
  shift
  socks=$(free_port)
  "$kvn" proxy 127.0.0.1 --listen 127.0.0.1:"$socks" "$@" --remote-ca "$d/ca.pem" --remote-name localhost \
      2>"$work/proxy-$row.log" & pids+=($!)
  kvn_daemon_proxy_pid=$!
  wait_port "$socks" || return 1
  sleep 0.5
  kvn_daemon_socks=127.0.0.1:$socks
}

# The transport options of a daemon-served row: $1 the row, $2 the daemon's TLS peer, $3
# its QUIC peer.
link_options() {
  case $1 in
    tls-tcp*) echo --remote-transport tls-tcp --remote-tls "$2" ;;
    quic-native-p4) echo --remote-transport quic-native --remote-quic "$3" --transport-pool-size 4 ;;
    quic-native*) echo --remote-transport quic-native --remote-quic "$3" --transport-pool-size 1 ;;
    quic*) echo --remote-transport quic --remote-quic "$3" ;;
  esac
}

# Bare TLS reference ("bare-tls"): the bench's TLS origin and a TLS client straight to it, no proxy, with
# tls-tcp's certificate (make_link_certs) and OpenSSL's defaults, so the same TLS 1.3 suite. Its CPU column
# counts both processes: the TLS work that the proxy and the far side share in a tls-tcp row.
measure_bare_tls() {
  wanted bare-tls || return 0
  measure_bare_tls_row || echo "bare-tls: a measurement failed; row left out" >&2
}

measure_bare_tls_row() {
  local d=$work/pki one=() many=() out ticks client=0 origin_pid tls_target cpu
  "$bench" tls-origin "$work/tls-origin.port" "$d/server.pem" "$d/server.key" 2>"$work/tls-origin.log" & pids+=($!)
  origin_pid=$!
  for _ in $(seq 100); do [ -s "$work/tls-origin.port" ] && break; sleep 0.05; done
  tls_target=127.0.0.1:$(cat "$work/tls-origin.port")
  "$bench" tls-download "$tls_target" "$d/ca.pem" 16777216 1 >/dev/null 2>"$work/bare-tls.suite" || return 1
  ticks=$(tree_ticks "$origin_pid")
  for _ in $(seq "$runs"); do
    out=$("$bench" tls-download "$tls_target" "$d/ca.pem" "$bytes" 1 2>/dev/null) || return 1
    one+=("${out%% *}"); client=$(awk -v a="$client" -v b="${out##* }" 'BEGIN {print a + b}')
  done
  for _ in $(seq "$runs"); do
    out=$("$bench" tls-download "$tls_target" "$d/ca.pem" $((bytes / streams)) "$streams" 2>/dev/null) || return 1
    many+=("${out%% *}"); client=$(awk -v a="$client" -v b="${out##* }" 'BEGIN {print a + b}')
  done
  cpu=$(awk -v t=$(($(tree_ticks "$origin_pid") - ticks)) -v c="$client" -v hz="$hz" \
        -v b=$((runs * bytes + runs * (bytes / streams) * streams)) 'BEGIN {printf "%.2f", (t / hz + c) / (b / 1e9)}')
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' bare-tls \
    "$(printf '%s\n' "${one[@]}" | median)" "$(printf '%s\n' "${one[@]}" | spread)" \
    "$(printf '%s\n' "${many[@]}" | median)" "$(printf '%s\n' "${many[@]}" | spread)" "- -" - "$cpu" - >>"$work/rows"
  kill "$origin_pid" 2>/dev/null || true
}

# BENCH_ROWS (row names, blank- or comma-separated; "impaired" for the lossy rows) measures only those rows besides the
# raw TCP copy and `ssh -D`, which every ratio needs.
wanted() {
  [ -z "${BENCH_ROWS:-}" ] || [ "$1" = raw-tcp ] || [ "$1" = ssh-D ] || [[ " ${BENCH_ROWS//,/ } " == *" $1 "* ]]
}

# A row that fails is reported and left out of the table; the other rows still run.
measure() {
  wanted "$1" || return 0
  measure_row "$@" || echo "$1: a measurement failed; row left out" >&2
}

measure_row() {  # name proxy-endpoint pid-for-rss [pids whose CPU time counts]
  local name=$1 proxy=$2 pid=${3:-} one=() many=() lat par ticks cpu=-
  shift 3 || shift $#
  "$bench" download "$proxy" "$target" 16777216 1 >/dev/null || return 1  # warm-up
  ticks=$(tree_ticks "$@")
  for _ in $(seq "$runs"); do one+=("$("$bench" download "$proxy" "$target" "$bytes" 1)") || return 1; done
  for _ in $(seq "$runs"); do
    many+=("$("$bench" download "$proxy" "$target" $((bytes / streams)) "$streams")") || return 1
  done
  if [ $# -gt 0 ]; then  # CPU seconds of proxy and far side per GB moved
    cpu=$(awk -v t=$(($(tree_ticks "$@") - ticks)) -v hz="$hz" -v b=$((2 * runs * (bytes / streams) * streams)) \
          'BEGIN {printf "%.2f", t / hz / (b / 1e9)}')
  fi
  lat=$("$bench" latency "$proxy" "$target" "$small") || return 1
  # Many clients at once, each with its own sequential small requests.
  par=$("$bench" parallel "$proxy" "$target" "$par_clients" "$par_count") || return 1
  echo "$name $par" >>"$work/parallel"
  # Each step of a small request on its own (greeting and CONNECT not pipelined).
  "$bench" stages "$proxy" "$target" "$small" | sed "s/^/$name /" >>"$work/stages" || return 1
  local rss=- per=- before after holder
  if [ -n "$pid" ]; then
    # Resident growth while the idle tunnels are all open, per tunnel, apart from the
    # peak, which also holds what the throughput runs left behind.
    before=$(awk '/VmRSS/ {print $2}' /proc/"$pid"/status)
    "$bench" idle "$proxy" "$target" "$idle" 3 >"$work/idle.out" & pids+=($!)
    holder=$!
    for _ in $(seq 600); do grep -q '^open' "$work/idle.out" && break; sleep 0.1; done
    after=$(awk '/VmRSS/ {print $2}' /proc/"$pid"/status)
    wait "$holder" || return 1
    rss=$(awk '/VmHWM/ {print $2}' /proc/"$pid"/status)
    per=$(awk -v a="$after" -v b="$before" -v n="$idle" 'BEGIN {printf "%.1f", (a - b) / n}')
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" \
    "$(printf '%s\n' "${one[@]}" | median)" "$(printf '%s\n' "${one[@]}" | spread)" \
    "$(printf '%s\n' "${many[@]}" | median)" "$(printf '%s\n' "${many[@]}" | spread)" "$lat" "$rss" "$cpu" "$per" >>"$work/rows"
}

: >"$work/rows"
: >"$work/stages"
: >"$work/parallel"
measure raw-tcp -
start_ssh_d
measure ssh-D "$ssh_d_socks" "$ssh_d_pid" "$ssh_d_pid" "$sshd_pid"
# Framed rows at the default pool size and at 4 links.
for pool in 1 4; do
  row=plain-tcp$([ "$pool" = 1 ] || echo "-p$pool")
  wanted "$row" || continue
  if start_kvn_plain_tcp "$pool"; then
    measure "$row" "$kvn_socks" "$kvn_proxy_pid" "$kvn_proxy_pid" "$kvn_remote_pid"
  else
    echo "$row: kestovarn proxy/remote did not start (see logs below)" >&2
    tail -n 5 "$work/remote.log" "$work/proxy.log" >&2 || true
  fi
done

if ! wanted ssh-native; then
  :
elif start_kvn_ssh_native; then
  measure ssh-native "$kvn_native_socks" "$kvn_native_pid" "$kvn_native_pid" "$sshd_pid"
else
  echo "ssh-native: kestovarn proxy did not start (see log below)" >&2
  tail -n 5 "$work/native.log" >&2 || true
fi

for row in ssh-native-p4 exec ssh-direct; do
  wanted "$row" || continue
  if start_kvn_over_ssh "$row"; then
    measure "$row" "$kvn_ssh_socks" "$kvn_ssh_pid" "$kvn_ssh_pid" "$sshd_pid" "${kvn_ssh_far[@]}"
  else
    echo "$row: kestovarn proxy did not start (see log below)" >&2
    tail -n 5 "$work/proxy-$row.log" >&2 || true
  fi
  kill "$kvn_ssh_pid" "${kvn_ssh_far[@]}" 2>/dev/null || true
done

make_link_certs
measure_bare_tls
for pool in 1 4; do
  for link in tls quic; do
    row=$([ "$link" = tls ] && echo tls-tcp || echo quic)$([ "$pool" = 1 ] || echo "-p$pool")
    wanted "$row" || continue
    if start_kvn_link "$link" "$pool"; then
      measure "$row" "$kvn_link_socks" "$kvn_link_pid" "$kvn_link_pid" "$kvn_link_server_pid"
    else
      echo "$row: kestovarn proxy or link server did not start (see logs below)" >&2
      tail -n 5 "$work/link-$link.log" "$work/proxy-$link.log" >&2 || true
    fi
  done
done

# quic-native against a real node daemon, at the default pool size and at 4 connections.
if ! wanted quic-native && ! wanted quic-native-p4; then
  :
elif start_kvn_daemon bench 127.0.0.1; then
  for row in quic-native quic-native-p4; do
    wanted "$row" || continue
    # shellcheck disable=SC2046 # the options are words
    if start_kvn_daemon_link "$row" $(link_options "$row" "$daemon_tls" "$daemon_quic"); then
      measure "$row" "$kvn_daemon_socks" "$kvn_daemon_proxy_pid" "$kvn_daemon_proxy_pid" "$daemon_pid"
    else
      echo "$row: kestovarn proxy did not start (see log below)" >&2
      tail -n 5 "$work/proxy-$row.log" >&2 || true
    fi
    kill "$kvn_daemon_proxy_pid" 2>/dev/null || true
  done
else
  echo "node daemon did not start (see log below)" >&2
  tail -n 5 "$work/daemon-bench.log" >&2 || true
fi

awk -F'\t' '
  NR==FNR { one[$1]=$2; many[$1]=$4; next }
  FNR==1 {
    printf "%-14s %10s %13s %8s %8s %10s %13s %8s %8s %8s %8s %10s %11s %9s\n", "row", "1-stream", "spread", "x raw",
           "x ssh-D", streams "-stream", "spread", "x raw", "x ssh-D", "p50 ms", "p99 ms", "peak KiB", "KiB/tunnel",
           "cpu s/GB"
  }
  {
    split($6, l, " ")
    printf "%-14s %10s %13s %8.2f %8.2f %10s %13s %8.2f %8.2f %8s %8s %10s %11s %9s\n", $1, $2, $3,
           $2 / one["raw-tcp"], $2 / one["ssh-D"], $4, $5, $4 / many["raw-tcp"], $4 / many["ssh-D"], l[1], l[2], $7,
           $9, $8
  }' streams="$streams" "$work/rows" "$work/rows"
echo "(MB/s; medians of $runs runs; ${bytes} bytes one stream, $streams streams; latency over $small requests; peak RSS after $idle idle tunnels;"
echo " KiB/tunnel: resident growth of the proxy while the $idle idle tunnels are open, per tunnel;"
echo " cpu: user+system seconds of the proxy and its far side, with their children, per GB moved)"
# tls-tcp against the bare TLS copy of the same suite.
awk -F'\t' '
  { one[$1]=$2; many[$1]=$4 }
  END {
    if (!("bare-tls" in one)) exit
    for (i = 1; i <= 2; ++i) {
      r = i == 1 ? "tls-tcp" : "tls-tcp-p4"
      if (r in one) printf "%s x bare-tls: 1-stream %.2f, %s-stream %.2f\n", r, one[r] / one["bare-tls"], streams,
                           many[r] / many["bare-tls"]
    }
  }' streams="$streams" "$work/rows"
[ ! -s "$work/bare-tls.suite" ] || echo "(bare-tls $(cat "$work/bare-tls.suite"); cpu counts its origin and client)"

echo
awk '
  FNR==1 { printf "%-14s %-10s %9s %9s %10s\n", "row", "step", "p50 ms", "p99 ms", "p50 x raw" }
  { if ($1 == "raw-tcp") raw[$2]=$3
    printf "%-14s %-10s %9s %9s %10s\n", $1, $2, $3, $4, ($2 in raw && raw[$2] > 0) ? sprintf("%.2f", $3 / raw[$2]) : "-" }
' "$work/stages"
echo "(each step of $small sequential small requests, greeting and CONNECT each awaited: TCP connect, SOCKS5"
echo " greeting, CONNECT reply, request to first reply byte, whole request; raw-tcp is the direct request, no proxy)"

echo
awk '
  NR==FNR { if ($1 == "ssh-D") { rps=$2; p99=$4 } next }
  FNR==1 { printf "%-14s %10s %8s %9s %9s %9s\n", "row", "req/s", "x ssh-D", "p50 ms", "p99 ms", "p99 x ssh-D" }
  { x = "-"; y = "-"
    if (rps > 0) x = sprintf("%.2f", $2 / rps)
    if (p99 > 0) y = sprintf("%.2f", $4 / p99)
    printf "%-14s %10s %8s %9s %9s %9s\n", $1, $2, x, $3, $4, y }
' "$work/parallel" "$work/parallel"
echo "(parallel small requests: $par_clients clients at once, each doing $par_count sequential requests (connect through"
echo " the proxy, send a request, read the whole short reply); raw-tcp is direct, no proxy)"

# Impaired rows: the daemon and an origin in a namespace of their own behind a veth pair,
# with nftables dropping a share of the packets that enter the namespace.
loss=${BENCH_LOSS_PERCENT:-1}
impaired_bytes=${BENCH_IMPAIRED_BYTES:-33554432}
impaired_row() {  # row peer-tls peer-quic target (every lossy row runs once "impaired" is wanted)
  local row=$1 one many
  # shellcheck disable=SC2046 # the options are words
  start_kvn_daemon_link "$row" $(link_options "$row" "$2" "$3") --remote-token "$daemon_token" || return 1
  one=$("$bench" download "$kvn_daemon_socks" "$4" "$impaired_bytes" 1) || return 1
  many=$("$bench" download "$kvn_daemon_socks" "$4" $((impaired_bytes / streams)) "$streams") || return 1
  kill "$kvn_daemon_proxy_pid" 2>/dev/null || true
  printf '%-14s %10s %10s\n' "$row" "$one" "$many"
}

impaired() {
  if [ "$(id -u)" != 0 ] || ! command -v nft >/dev/null || ! command -v ip >/dev/null; then
    echo "impaired rows: skipped (they need root, ip and nft)"
    return 0
  fi
  local ns=kvnbench$$ near=kvb0$$ far=kvb1$$ port
  ip netns add "$ns" || return 1
  impaired_ns=$ns
  ip link add "$near" type veth peer name "$far" || return 1
  ip link set "$far" netns "$ns"
  ip addr add 10.201.0.1/24 dev "$near"
  ip link set "$near" up
  ip netns exec "$ns" ip addr add 10.201.0.2/24 dev "$far"
  ip netns exec "$ns" ip link set "$far" up
  ip netns exec "$ns" ip link set lo up
  ip netns exec "$ns" nft -f - <<NFT || return 1
table inet kvnbench {
  chain input {
    type filter hook input priority 0; policy accept;
    iifname "$far" numgen random mod 100 < $loss drop
  }
}
NFT
  ip netns exec "$ns" "$bench" origin "$work/origin-far.port" & pids+=($!)
  for _ in $(seq 100); do [ -s "$work/origin-far.port" ] && break; sleep 0.05; done
  port=$(cat "$work/origin-far.port")
  daemon_token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  start_kvn_daemon far 10.201.0.2 ip netns exec "$ns" || return 1
  echo
  printf '%-14s %10s %10s\n' "lossy path" "1-stream" "$streams-stream"
  for row in quic-native quic tls-tcp; do
    if ! impaired_row "$row" "$daemon_tls" "$daemon_quic" 127.0.0.1:"$port"; then
      echo "$row: a measurement over the lossy path failed; row left out (its proxy's and the daemon's logs end:)" >&2
      tail -n 5 "$work/proxy-$row.log" "$work/daemon-far.log" >&2 || true
    fi
  done
  echo "(MB/s; ${loss}% of the packets into the daemon's namespace dropped; ${impaired_bytes} bytes one stream, the same split over $streams streams)"
}
if ! wanted impaired; then
  :
else
  impaired || echo "impaired rows: the namespace pair could not be set up" >&2
fi
