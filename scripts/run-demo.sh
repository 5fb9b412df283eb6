#!/usr/bin/env bash
# The main job on a loopback default.
set -euo pipefail
bin=${1:-build/kestovarn}
"$bin" --version
