#!/bin/sh
# Stands in for a shell: a program it starts reports its signal mask and dispositions, then
# the shell waits for input.
stty -echo
echo '[status]'
grep '^Sig' /proc/self/status
echo '[done]'
exec cat >/dev/null
