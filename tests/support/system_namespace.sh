#!/bin/sh
# The system scope of a test machine without systemd, inside a private mount namespace
# (run as: unshare -m -- sh system_namespace.sh DIR STANDIN SCRIPT ARGS...): tmpfs over
# /run/systemd (with system/, so systemctl sees a booted systemd), /run/dbus, the system
# unit directory, /etc/sudoers.d and root's home; a private system bus at the standard
# socket; the stand-in manager (with logind) on it, reading units from the system unit
# directory and logging its calls to DIR/calls.jsonl. Then SCRIPT runs with ARGS; its exit
# status is this script's. Nothing outside the namespace is touched.
set -u
DIR=$1 STANDIN=$2 SCRIPT=$3
shift 3
mount --make-rprivate /
for d in /run/systemd /run/dbus /etc/systemd/system /etc/sudoers.d /root; do
  mkdir -p "$d" && mount -t tmpfs -o mode=0755 tmpfs "$d" || exit 90
done
chmod 0700 /root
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
env -u DBUS_SYSTEM_BUS_ADDRESS -u DBUS_SESSION_BUS_ADDRESS HOME=/root /usr/bin/python3 -c \
  'import os, signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); os.execv(sys.executable, [sys.executable] + sys.argv[1:])' \
  "$STANDIN" \
  --address unix:path=/run/dbus/system_bus_socket --log "$DIR/calls.jsonl" --ready "$DIR/ready" \
  --unit-dir /etc/systemd/system --logind > "$DIR/standin.log" 2>&1 &
MANAGER=$!
i=0; while [ ! -f "$DIR/ready" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done

/bin/sh "$SCRIPT" "$@"
STATUS=$?

kill "$MANAGER"; wait "$MANAGER"
kill "$BUS"; wait "$BUS"
exit $STATUS
