#!/bin/sh
# The README's command-line example, run by CTest in an empty folder with
# vorn and tracegen on PATH.
set -eu
tracegen 8 100 2000 base.txt S                 # 2,000 clustered vectors of 8 numbers
head -n 5 base.txt > queries.txt
printf 'r=1\nw=8\nk=4\nl=8\nsize=1024\ndimension=8\noffset=2\nmax_steps=100\n' > index.conf
vorn build --config index.conf --data base.txt --out base.vorn
vorn search base.vorn queries.txt --k 3 --probes 2   # "id:distance" per neighbour
vorn search base.vorn queries.txt --k 3 --out answers.ivecs
vorn info base.vorn
