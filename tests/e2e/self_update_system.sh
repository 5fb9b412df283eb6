#!/bin/sh
# Runs inside a private mount namespace (unshare -m): tmpfs over /run/systemd and /run/dbus,
# a private system bus at the standard socket with the stand-in manager on it, and the
# system unit DIR/units/kestovarn.service. Starts the service as root, asks the daemon to
# update itself to CANDIDATE, and waits for the manager to start it a second time.
# Outputs go to DIR.
set -u
DIR=$1 CLIENT=$2 STANDIN=$3 CANDIDATE=$4 ENDPOINT=$5
mount --make-rprivate /
for d in /run/systemd /run/dbus; do
  mkdir -p "$d" && mount -t tmpfs -o mode=0755 tmpfs "$d" || exit 90
done
mkdir -p /run/systemd/system
cat > "$DIR/system_bus.conf" <<CONF
<busconfig><type>system</type><listen>unix:path=/run/dbus/system_bus_socket</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>
CONF
dbus-daemon --nofork --config-file="$DIR/system_bus.conf" > "$DIR/system_bus.log" 2>&1 &
BUS=$!
i=0; while [ ! -S /run/dbus/system_bus_socket ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
# A background job of a script ignores SIGINT, and so would the daemons the manager stops
# with it: the manager starts with SIGINT back to its default.
env -u DBUS_SYSTEM_BUS_ADDRESS -u DBUS_SESSION_BUS_ADDRESS /usr/bin/python3 -c \
  'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.executable, [sys.executable] + sys.argv[1:])' \
  "$STANDIN" \
  --address unix:path=/run/dbus/system_bus_socket --log "$DIR/calls.jsonl" --ready "$DIR/ready" \
  --unit-dir "$DIR/units" > "$DIR/standin.log" 2>&1 &
MANAGER=$!
i=0; while [ ! -f "$DIR/ready" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done

starts() { n=$(grep -c "node daemon started" "$DIR/calls.jsonl.unit.log" 2>/dev/null); echo "${n:-0}"; }
wait_starts() {
  i=0; while [ "$(starts)" -lt "$1" ] && [ $i -lt 200 ]; do sleep 0.1; i=$((i+1)); done
}
client() { env -u DBUS_SYSTEM_BUS_ADDRESS KESTOVARN_HOME="$DIR/home" "$CLIENT" "$@"; }
env -u DBUS_SYSTEM_BUS_ADDRESS systemctl start kestovarn > "$DIR/start.out" 2>&1
wait_starts 1
client daemon --json update --source "$CANDIDATE" > "$DIR/update.out" 2> "$DIR/update.err"
wait_starts 2
client node control --endpoint "$ENDPOINT" jobs > "$DIR/jobs.out" 2> "$DIR/jobs.err"
client node control --endpoint "$ENDPOINT" shutdown > /dev/null 2>&1

kill "$MANAGER"; wait "$MANAGER"
kill "$BUS"; wait "$BUS"
exit 0
