#!/bin/sh
# Prints COUNT numbered lines of CJK, Hangul, emoji and box drawing (2-, 3- and 4-byte UTF-8),
# so that terminal reads end inside characters, then a closing line.
count=${1:-3000}
i=1
while [ "$i" -le "$count" ]; do
  echo "$i 漢字かなカナ 한글 🙂🎉🚀 ┌─┬─┐│╳│└─┴─┘ ünï"
  i=$((i + 1))
done
echo "stream ended"
