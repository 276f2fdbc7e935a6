#!/bin/sh
# Each keystroke comes straight back from cat: no line editing, no echo by the terminal.
stty raw -echo
printf R
exec cat
