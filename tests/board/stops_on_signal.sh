#!/usr/bin/env bash
# The host program ends cleanly, with status 0, on SIGINT, SIGTERM and SIGHUP,
# in real time and in virtual time (where it never sleeps).
set -u
# Job control: without it a script's background jobs start with SIGINT
# ignored, and korvane leaves a signal that came in ignored as it is (what
# nohup and such a shell ask for).
set -m
korvane=$1
fail=0
for mode in "" "--fast"; do
  for sig in INT TERM HUP; do
    # shellcheck disable=SC2086
    "$korvane" $mode >/dev/null 2>&1 &
    pid=$!
    sleep 0.3
    kill -"$sig" "$pid"
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then
      echo "korvane $mode did not stop on SIG$sig"; kill -KILL "$pid"; fail=1
    fi
    wait "$pid"; status=$?
    if [ "$status" -ne 0 ]; then echo "korvane $mode exited $status on SIG$sig"; fail=1; fi
  done
done
exit $fail
