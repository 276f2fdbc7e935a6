#!/bin/sh
# Shows the open-files limit this shell was started with, then waits to be killed.
echo "open files [$(ulimit -n)]"
exec sleep 60
