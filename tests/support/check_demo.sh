#!/bin/sh
# The demo runs to its end and leaves no shared-memory object behind.
#   check_demo.sh <zil_demo>
"$1" > /dev/null &
pid=$!
wait $pid || { echo "the demo failed: exit status $?" >&2; exit 1; }
left=$(ls /dev/shm | grep "^zil-demo\.$pid\.")
[ -z "$left" ] || { echo "the demo left behind: $left" >&2; exit 1; }
