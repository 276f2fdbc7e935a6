#!/bin/sh
# Stands in for a shell: writes $SHOW_FILE to the terminal unchanged between two markers,
# then waits for input.
stty raw -echo || exit 1
printf '[begin]'
cat "$SHOW_FILE"
printf '[end]'
exec cat >/dev/null
