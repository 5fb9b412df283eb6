#!/bin/sh
# Runs inside a private mount namespace (unshare -m): tmpfs over the system unit directory,
# /run/systemd, /run/dbus, /etc/sudoers.d and root's home, a private system bus at the
# standard socket with the stand-in manager on it, and a sudoers drop-in that lets USER run
# the install worker (MODE "elevate"; "refused" writes none). Then USER installs the system
# daemon with --elevate; MODE "root" has root follow the same next action instead, after a
# --no-copy install of a program the user owns. Outputs go to DIR.
set -u
DIR=$1 USER_NAME=$2 BINARY=$3 STANDIN=$4 MODE=$5
mount --make-rprivate /
for d in /run/systemd /run/dbus /etc/systemd/system /etc/sudoers.d /root; do
  mkdir -p "$d" && mount -t tmpfs -o mode=0755 tmpfs "$d" || exit 90
done
chmod 0700 /root
mkdir -p /run/systemd/system
if [ "$MODE" = elevate ]; then
  printf '%s ALL=(root) NOPASSWD: %s daemon-install-worker *\n' "$USER_NAME" "$BINARY" > /etc/sudoers.d/kvn-test
  chmod 0440 /etc/sudoers.d/kvn-test
fi
cat > "$DIR/system_bus.conf" <<CONF
<busconfig><type>system</type><listen>unix:path=/run/dbus/system_bus_socket</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy></busconfig>
CONF
dbus-daemon --nofork --config-file="$DIR/system_bus.conf" > "$DIR/system_bus.log" 2>&1 &
BUS=$!
i=0; while [ ! -S /run/dbus/system_bus_socket ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
env -u DBUS_SYSTEM_BUS_ADDRESS -u DBUS_SESSION_BUS_ADDRESS HOME=/root /usr/bin/python3 "$STANDIN" \
  --address unix:path=/run/dbus/system_bus_socket --log "$DIR/calls.jsonl" --ready "$DIR/ready" \
  --unit-dir /etc/systemd/system --logind > "$DIR/standin.log" 2>&1 &
MANAGER=$!
i=0; while [ ! -f "$DIR/ready" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done

as_user() { runuser -u "$USER_NAME" -- env -u DBUS_SYSTEM_BUS_ADDRESS -u KESTOVARN_HOME HOME="$DIR/home" "$@"; }
as_root() { env -u KESTOVARN_HOME -u DBUS_SYSTEM_BUS_ADDRESS HOME=/root "$@"; }
if [ "$MODE" = root ]; then
  mkdir -p "$DIR/userbin" && cp "$BINARY" "$DIR/userbin/kestovarn" && chown -R "$USER_NAME" "$DIR/userbin"
  as_root "$DIR/userbin/kestovarn" service --scope system --no-copy --json install > "$DIR/nocopy.out" 2> "$DIR/nocopy.err"
  echo $? > "$DIR/nocopy.rc"
  ls /etc/systemd/system > "$DIR/nocopy.units"
  as_root "$BINARY" daemon --scope system --json install --elevate < /dev/null > "$DIR/install.out" 2> "$DIR/install.err"
else
  as_user "$BINARY" daemon --scope system --json install --elevate < /dev/null > "$DIR/install.out" 2> "$DIR/install.err"
fi
echo $? > "$DIR/install.rc"
i=0; while [ ! -S /root/.kestovarn/control.sock ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
as_user "$BINARY" service --scope system --json status > "$DIR/user_status.out" 2> "$DIR/user_status.err"
as_root "$BINARY" service --scope system --json status > "$DIR/root_status.out" 2> "$DIR/root_status.err"
cp /etc/systemd/system/kestovarn.service "$DIR/unit.txt" 2>/dev/null

kill "$MANAGER"; wait "$MANAGER"
kill "$BUS"; wait "$BUS"
exit 0
