#!/bin/sh
# An interactive shell as users have one, with a prompt that no flood prints, so that its
# return after a Ctrl-C can be seen. No start-up files, and no history written anywhere.
export PS1='~$ ' HISTFILE=
exec bash --noprofile --norc -i
