#!/bin/sh
# Stands in for a shell that leaves a job behind holding the terminal, then waits for input.
# The job ignores the hangup that the shell's death sends, as a nohup'd job would.
(trap '' HUP; exec sleep 1000) &
echo "[job $!]"
exec cat >/dev/null
