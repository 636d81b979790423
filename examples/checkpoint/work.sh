#!/bin/sh
# work.sh STEPS: STEPS one-second steps that survive a kill. After each step the number of
# steps done is written to state.txt (through a temporary file and a rename, so a kill never
# leaves half a number); a new start continues after the last step recorded there.
steps=$1
done_steps=0
if [ -f state.txt ]; then
  read -r done_steps < state.txt
  echo "resuming after step $done_steps" >> work_log.txt
fi
i=$done_steps
while [ "$i" -lt "$steps" ]; do
  sleep 1
  i=$((i + 1))
  echo "step $i" >> work_log.txt
  echo "$i" > state.tmp
  mv state.tmp state.txt
  printf '%d.%03d\n' $((i / steps)) $((i * 1000 / steps % 1000)) > fraction.txt
done
echo "completed $steps steps" > result.txt
