#!/bin/sh
# prepare.sh: the quick first task; it appends one line per run to prepare_log.txt.
sleep 1
echo "prepared" >> prepare_log.txt
