#!/bin/sh
# Stands in for a program that never reads its input: the terminal's input buffer fills.
stty raw -echo
echo "[ready]"
exec sleep 1000
