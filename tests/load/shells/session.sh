#!/bin/sh
# Stands in for a shell in the load and fault runs. The line discipline is taken out of the
# way first (no echo, no line editing, no CR/NL mapping, no signal keys), so that what the
# client sends is exactly what the workload reads. The client's first line then picks the
# workload: "cat", "flood", "idle", "store COUNT FILE", "sequence COUNT" or "job".
stty raw -echo || exit 1
printf '[ready]'
read -r mode count file || exit 1
printf '[go]'
case "$mode" in
cat)
    exec cat ;;
flood)
    exec yes 'flood flood flood flood flood flood flood flood flood flood flood flood' ;;
idle)
    # Reads nothing: input fills the terminal and then waits in the server.
    exec sleep 1000 ;;
store)
    head -c "$count" >"$file"
    printf '[stored]'
    exec cat >/dev/null ;;
sequence)
    seq 1 "$count"
    printf '[end]'
    exec cat >/dev/null ;;
job)
    # A job that outlives the shell and keeps the terminal open, as a nohup'd one would. It
    # names itself only once it ignores the hangup that the shell's death sends.
    sh -c 'trap "" HUP; printf "[job %s]" "$$"; exec sleep 1000' &
    exec cat >/dev/null ;;
esac
printf 'unknown workload: %s' "$mode"
exec cat >/dev/null
