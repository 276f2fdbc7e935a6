#!/bin/sh
# One byte as soon as it runs, then it waits for input like an idle shell.
printf S
exec cat
