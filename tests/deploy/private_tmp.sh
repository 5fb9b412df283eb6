#!/bin/sh
# Runs "$@" in the mount namespace it was started in (unshare -m) with a /tmp of its own
# (tmpfs, mode 1777); KEEP, a directory under the old /tmp, stays reachable at its path.
set -eu
KEEP=$1
shift
mount --make-rprivate /
fresh="$KEEP/private-tmp"
mkdir -p "$fresh"
mount -t tmpfs -o mode=1777 tmpfs "$fresh"
case "$KEEP" in
  /tmp/*) mkdir -p "$fresh${KEEP#/tmp}" && mount --bind "$KEEP" "$fresh${KEEP#/tmp}" ;;
esac
mount --move "$fresh" /tmp
exec "$@"
