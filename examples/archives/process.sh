#!/bin/sh
# process.sh: multiplies every value of data/values.txt (unpacked from input.zip) by the
# factor in params.txt; writes table.csv, a summary on standard output and a scratch file.
read -r factor < params.txt
count=$(wc -l < data/values.txt)
total=0
i=0
echo "value,scaled" > table.csv
while read -r value; do
  i=$((i + 1))
  scaled=$((value * factor))
  total=$((total + scaled))
  echo "$value,$scaled" >> table.csv
  echo "row $i" >> scratch.tmp
  printf '%d.%03d\n' $((i / count)) $((i * 1000 / count % 1000)) > fraction.txt
  sleep 1
done < data/values.txt
echo "rows $i factor $factor total $total"
