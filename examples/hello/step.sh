#!/bin/sh
# step.sh NAME STEPS FRACTION_FILE: STEPS one-second steps; after each one the fraction done
# goes into FRACTION_FILE as a single line, the way the wrapper reads it.
name=$1
steps=$2
fraction_file=$3
i=0
while [ "$i" -lt "$steps" ]; do
  i=$((i + 1))
  sleep 1
  echo "$name: step $i of $steps"
  permille=$((i * 1000 / steps))
  printf '%d.%03d\n' $((permille / 1000)) $((permille % 1000)) > "$fraction_file"
done
