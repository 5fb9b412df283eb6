#!/bin/sh
# Inside the system namespace of tests/support/system_namespace.sh. MODE "elevate": a
# sudoers drop-in lets USER run the install worker, and USER installs the system daemon
# with --elevate; "refused": the same without the drop-in; "root": root follows the same
# next action, after a --no-copy install of a program the user owns. Outputs go to DIR.
set -u
DIR=$1 USER_NAME=$2 BINARY=$3 MODE=$4
if [ "$MODE" = elevate ]; then
  printf '%s ALL=(root) NOPASSWD: %s daemon-install-worker *\n' "$USER_NAME" "$BINARY" > /etc/sudoers.d/kvn-test
  chmod 0440 /etc/sudoers.d/kvn-test
fi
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
exit 0
