#!/bin/sh
# A session of a shared host, told by its first key what it is: "f" floods (the data file,
# over and over, as a build log or a cat of a large file does), "m" redraws about 2 KB every
# 100 ms (as top does), anything else echoes each keystroke straight back, as echo.sh does.
stty raw -echo
printf R
key=$(dd bs=1 count=1 2>/dev/null)
case "$key" in
f) while :; do cat "$BREVALO_BENCH_DATA"; done ;;
m) exec perl -e '$| = 1; my $screen = ("x" x 79 . "\r\n") x 25; while (1) { print $screen; select(undef, undef, undef, 0.1) }' ;;
esac
exec cat
