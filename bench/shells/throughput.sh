#!/bin/sh
# Told to go, prints the data file, then a mark the data never holds. Input is not echoed,
# so the count of what the terminal prints is known exactly.
stty -echo
printf R
read -r go
cat "$BREVALO_BENCH_DATA"
printf '~end~'
exec cat
