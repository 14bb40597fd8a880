#!/bin/sh
# The README's command-line example, run by CTest in an empty folder with
# vorn and tracegen on PATH.
set -eu
tracegen 8 100 20000 base.txt S                # 20,000 vectors of 8 numbers, in clusters of ten
head -n 5 base.txt > queries.txt
printf 'dimension=8\ncells=128\n' > index.conf  # text says no dimension: give it, and cells
vorn build --config index.conf --data base.txt --out base.vorn
vorn search base.vorn queries.txt --k 3 --nprobe 4   # "id:distance" per neighbour
vorn search base.vorn queries.txt --k 3 --nprobe 4 --out answers.ivecs
vorn info base.vorn
