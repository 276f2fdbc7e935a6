#!/bin/sh
# Stands in for a shell: copies every byte that reaches the terminal into $DUMP_FILE, with
# the line discipline out of the way (no echo, no line editing, no signal keys, no CR/NL
# mapping), so the file holds exactly what the session wrote.
stty raw -echo || exit 1
printf '[raw]'
exec cat >"$DUMP_FILE"
