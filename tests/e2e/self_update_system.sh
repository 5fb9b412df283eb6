#!/bin/sh
# Runs in the system scope of tests/support/system_namespace.sh: installs
# DIR/units/kestovarn.service as the system unit, starts the service as root, asks the
# daemon to update itself to CANDIDATE, and waits for the manager to start it a second
# time. Outputs go to DIR.
set -u
DIR=$1 CLIENT=$2 CANDIDATE=$3 ENDPOINT=$4
cp "$DIR/units/kestovarn.service" /etc/systemd/system/ || exit 91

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
exit 0
