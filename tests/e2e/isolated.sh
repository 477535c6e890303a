#!/usr/bin/env bash
# Runs an end-to-end script in a PID namespace of its own where the machine allows it (root, or
# unprivileged user namespaces): the real Updater ends every "Korvanta.exe" it can see, and inside
# the namespace it sees only the ones the script started, never another suite's. Elsewhere the
# script runs as it is, and the tests that run it are marked to run alone.
# Usage: isolated.sh COMMAND [ARGUMENTS...]
if unshare --pid --fork --mount-proc true 2>/dev/null; then
  exec unshare --pid --fork --mount-proc "$@"
fi
exec "$@"
