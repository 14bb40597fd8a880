#!/usr/bin/env bash
# Writes the seed corpus of each fuzz target into corpus/<target>/: the edge
# cases of the configuration file, the vector trace and tracegen's command
# line. Run it from anywhere after adding a case; existing seeds are
# overwritten, regression inputs that a fuzz run found (named crash-*,
# leak-*, timeout-*) are left alone.
set -euo pipefail
mkdir -p "$(dirname "$0")/corpus"
cd "$(dirname "$0")/corpus"
mkdir -p config trace tracegen

# --- configuration file text ---------------------------------------------
seed() { printf "$2" >"config/$1"; }
base='r=1\nw=4\nk=4\nl=4\nsize=64\ndimension=5\noffset=1\nmax_steps=20\np=1\nlsh_type=e\noptimize_kickout=off\n'
seed base "$base"
seed golden_e2lsh 'r=1\nw=8\nk=6\nl=6\nsize=520\ndimension=5\noffset=1\nmax_steps=10\np=1\nlsh_type=e\noptimize_kickout=on\n'
seed golden_hamming 'r=10\nw=2\nk=5\nl=6\nsize=600\ndimension=5\noffset=1\nmax_steps=60\np=1.5\nlsh_type=h\noptimize_kickout=off\n'
seed comments_only '# vorn\n\n#k=5\n\n'
seed blanks_in_key 'k = 5\nK=5\n k=5\n'
seed empty_count 'k=\n'
seed empty_offset 'offset=3\noffset=\n'
seed number_then_text 'dimension=5 extra\nl= 7=8\n'
seed type_trailing_blank 'lsh_type=h\nlsh_type=e \n'
seed type_by_name 'lsh_type=E2LSH\n'
seed optimize_case 'optimize_kickout=on\noptimize_kickout=On\n'
seed offset_negative 'offset=-1\n'
seed offset_zero 'offset=0\n'
seed size_zero 'size=0\n'
seed counts_saturate 'size=99999999999\nmax_steps=-99999999999\n'
seed r_underflow 'r=2\nr=1e-46\n'
seed w_nan 'w=nan\n'
seed w_inf 'w=inf\n'
seed w_beyond_float 'w=1e39\n'
seed p_infinity 'p=infinity\n'
seed p_tiny_hamming 'r=1\nk=3\nl=2\nsize=8\ndimension=3\noffset=1\nmax_steps=4\np=1e-30\nlsh_type=h\n'
seed r_tiny "${base}r=1e-38\n"
seed w_huge "${base}w=3e38\n"
seed last_line_no_newline 'size=1000'
seed last_line_newline 'size=1000\n'
seed blanks_only_line 'k=2\n   \nl=3\n'
seed hamming_width 'lsh_type=h\nw=3\n'
seed last_value_stands 'l=4\nl=8\n'
seed first_failure_stops 'l=4\nl=0\nk=3\n'
seed equals_alone '=\nk=2\n'
seed crlf 'r=1\r\nw=4\r\nk=4\r\nl=2\r\nsize=32\r\ndimension=5\r\noffset=1\r\nmax_steps=9\r\n'
seed missing_l 'r=1\nw=4\nk=4\nsize=8\ndimension=5\n'
seed missing_size 'r=1\nw=4\nk=4\nl=2\ndimension=5\n'
seed missing_dimension 'r=1\nw=4\nk=4\nl=2\nsize=8\n'
seed missing_k_hamming 'lsh_type=h\nl=2\nsize=8\ndimension=3\np=1\n'
seed missing_k_e2lsh 'r=1\nw=4\nl=2\nsize=8\ndimension=3\nmax_steps=3\n'
seed missing_r_w "k=2\nl=2\nsize=8\ndimension=5\noffset=1\nmax_steps=3\n"
seed huge_size "${base}size=2147483647\n"
seed huge_offset "${base}offset=1500000000\n"
seed dimension_one "${base}dimension=1\n"
seed dimension_large "${base}dimension=200\nk=2\nl=2\n"
seed max_steps_one "${base}max_steps=1\nsize=2\nl=1\n"
printf 'k=2\n\0l=3\n' >config/nul_line_start
printf 'k=2\nl=\0003\n' >config/nul_in_value
head -c 1100 /dev/zero | tr '\0' 'a' | { cat; printf '=1\nsize=9\n'; } >config/long_line_tail_key
{ printf 'size='; head -c 1100 /dev/zero | tr '\0' '7'; printf '\n'; } >config/long_line_split_value
{ printf '#'; head -c 1100 /dev/zero | tr '\0' 'x'; printf '\nk=2\n'; } >config/long_comment
{ head -c 1030 /dev/zero | tr '\0' 'b'; printf ' 9\n'; } >config/long_line_no_equals
printf '\x7fELF\x02\x01\x01\x00\x00\x00\xff\xfe=\x80\x81\n\x00\x01\x02=\n' >config/binary_garbage

# --- vector traces: the first byte picks the configuration (bits 0-1: 0 tight
# E2LSH, 1 roomy Hamming, 2 dimension 1, 3 dimension 9) and the read size
# (bits 2-4: the program's own, 1, 2, 3, 4, 7, 16 or 64 bytes); the digits 0
# to 3 read 4 bytes at a time ----------------------------------------------
trace() { printf "$2" >"trace/$1"; }
# The selector byte for configuration $1 and read size number $2.
selector() { printf "\\$(printf '%03o' $((64 + $2 * 4 + $1)))"; }
for c in 0 1 2 3; do
  trace "twelve_numbers_$c" "$c"'1 2 3 4 5 \n6 7 8 9 10 \n11 12 \n'
  trace "one_line_$c" "$c"'1 2 3 4 5 6 7 8 9 10 11 12'
  trace "one_per_line_$c" "$c"'1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n'
done
trace mixed_blanks '0  1\t2 3\n\n4 5 6 7\r\n8 9 10 11 12'
trace tracegen_r '084.0188 39.4383 78.3099 79.8440 91.1647 \n33.5223 76.8230 27.7775 55.3970 47.7397 \n62.8871 36.4784 51.3401 95.2230 91.6195 \n'
trace tracegen_s_negative '1-0.5000 2.0000 -3.0000 4.0000 1.0000 \n-1.5000 1.0000 -2.0000 3.0000 0.0000 \n'
trace not_a_number '01 2 3 4 5\n6 7 8 9 10\n11 x 13 14 15\n'
trace partial_vector '11 2 3 4 5\n6 7\n'
trace unusual_tokens '1nan inf -inf infinity NAN(abc) -nan 1e39 -1e39 1e-46 -0 +5 0x1p3 0X1.8P-2 .5 -.5 5. 1e+2 '
trace bad_exponent '11 2 3 4 5 6 7 8 9 1e 2 3 4 5\n'
trace bad_exponent_sign '11 2 3 4 5 1e+ 7 8 9 10\n'
trace lone_signs '1- + . -. +.e5 1 2 3 4 5\n'
trace hex_partial '10x 0xg 0x1p 1 2 3\n'
trace huge_exponent '11e99999999999 1e-99999999999 3 4 5 6 7 8 9 10\n'
# Tokens longer than the reader's 1 MiB batches (the selector ' ' keeps the
# program's own read size): digits that overflow to infinity, and zeros.
trace long_token_digits " 1 2 3 4 $(head -c 1100000 /dev/zero | tr '\0' '7') 5 6 7 8 9 10\n"
trace long_token_zeros " 0.$(head -c 1100000 /dev/zero | tr '\0' '0')1 2 3 4 5\n"
trace other_white_space '11\v2\f3\r4\t5\n6 7 8 9 10'
printf '1' >trace/long_digits; head -c 600 /dev/zero | tr '\0' '9' >>trace/long_digits; printf ' 1 2 3 4\n' >>trace/long_digits
printf '0.' >trace/long_fraction; head -c 600 /dev/zero | tr '\0' '3' >>trace/long_fraction; printf '1 2 3 4 5\n' >>trace/long_fraction
printf '11 2 3\0004 5 6 7 8 9 10\n' >trace/nul_byte
printf '\x00\xff\xfe\x80 1 2 3 4 5 \x01\x02\x03' >trace/binary_garbage
# Many copies of one vector: the same buckets every time, so the window
# fills up and an insertion fails half way through the file.
for c in 0 1 3; do
  { printf "$c"; for _ in $(seq 40); do printf '7 7 7 7 7 7 7 7 7 \n'; done; printf '1 2 3 4 5 6 7 8 9\n'; } >"trace/duplicates_$c"
done
{ printf '0'; for i in $(seq 60); do printf '%d.5 %d 3 %d 1 \n' "$i" "$((i * 7 % 13))" "$((i % 5))"; done; } >trace/kick_outs
# The same tokens through every read size, so that each kind of token
# straddles two reads somewhere.
for size in 0 1 2 3 5 6 7; do
  tokens='nan inf -inf infinity NAN(abc) -nan 1e39 1e-46 -0 +5 0x1p3 0X1.8P-2 .5 -.5 5. 1e+2 1e 2 1e+ 3 - 4 0x 5 0xg 6 12345678901234567890123 0.000000000000000000000000000000000000000000001 3.4028235e38 '
  trace "tokens_read_size_$size" "$(selector 1 "$size")$tokens"
  trace "tracegen_read_size_$size" "$(selector 0 "$size")"'84.0188 39.4383 78.3099 79.8440 91.1647 \n-0.5000 2.0000 -3.0000 4.0000 1.0000 \n'
done

# --- tracegen command lines: arguments separated by NUL bytes; the first
# byte of trace_file picks (modulo 4) 1 a missing directory, 2 /dev/full,
# otherwise the file in the private temporary directory ---------------------
args() {
  local name=$1
  shift
  local first=1
  : >"tracegen/$name"
  for arg in "$@"; do
    ((first)) || printf '\0' >>"tracegen/$name"
    printf '%s' "$arg" >>"tracegen/$name"
    first=0
  done
}
args random 5 100 10 o R
args similar 5 100 25 o S
args similar_below_ten 5 100 9 o S
args negative_points_s 5 100 -10 o S
args negative_points_r 5 100 -1 o R
args saturating_points 5 100 -4294967286 o R
args mode_word_random 3 50 20 o random
args mode_word_similar 3 50 20 o Similar
args mode_x 5 100 10 o x
args mode_empty 5 100 10 o ''
args max_zero 5 0 10 o R
args max_negative 5 -5 10 o R
args max_text 5 abc 10 o R
args max_nan 5 nan 10 o R
args max_tiny 5 1e-50 10 o R
args max_inf 5 inf 10 o R
args max_beyond_float 5 1e39 10 o S
args dimension_zero_r 0 100 3 o R
args dimension_zero_s 0 100 25 o S
args dimension_negative -1 100 10 o R
args dimension_wraps -4294967291 100 10 o S
args dimension_huge 2147483647 100 0 o R
args missing_directory 5 100 10 '!' R
args dev_full 5 100 10 '"' R
args dev_full_nothing_written 5 100 0 '"' R
args four_arguments 5 100 10 o
args six_arguments 5 100 10 o R extra
args one_argument 5
args no_argument ''
args order_mode_first -1 abc 10 '!' x
args order_memory_first -1 0 10 '!' R
args order_max_first 5 0 10 '!' R

# --- vorn_eval's data set readers: each target stores the bytes under one
# name (fuzz/CMakeLists.txt), which picks the reader; the HDF5 target reads
# its bytes as a description of the file to write ---------------------------
mkdir -p read_text read_fvecs read_ivecs read_bvecs read_idx read_gzip read_hdf5
python3 - <<'PY'
import gzip, struct

def put(folder, name, data):
    with open(f"{folder}/{name}", "wb") as f:
        f.write(data)

def texmex(rows, code):
    out = b""
    for row in rows:
        out += struct.pack("<i", len(row)) + b"".join(struct.pack(code, v) for v in row)
    return out

put("read_text", "two_vectors", b"1 2.5 -3\n4e1\t5 6\n")
put("read_text", "partial", b"1 2 3 4\n")
put("read_text", "unusual", b"nan inf -0 0x1p3 1e39 .5 5. +5 1e-46")
put("read_text", "word", b"1 2 x\n")
fv = texmex([[0.5, -1, 2], [3, 4, 5]], "<f")
put("read_fvecs", "two", fv)
put("read_fvecs", "cut", fv[:-3])
put("read_fvecs", "mixed", texmex([[1, 2], [3, 4, 5]], "<f"))
put("read_fvecs", "negative", struct.pack("<i", -4) + bytes(16))
put("read_ivecs", "two", texmex([[7, -8, 9], [1, 2, 3]], "<i"))
put("read_ivecs", "huge_dimension", struct.pack("<i", 1 << 21) + bytes(8))
put("read_bvecs", "two", texmex([[0, 255], [17, 3]], "<B"))
put("read_bvecs", "short", texmex([[1, 2, 3]], "<B")[:5])

def idx(count, rows, cols, pixels):
    return struct.pack(">IIII", 0x803, count, rows, cols) + bytes(pixels)

put("read_idx", "two", idx(2, 2, 2, [1, 2, 3, 4, 250, 251, 252, 253]))
put("read_idx", "cut", idx(2, 2, 2, [1, 2, 3, 4, 5]))
put("read_idx", "long", idx(1, 1, 2, [1, 2, 3]))
put("read_idx", "labels", struct.pack(">II", 0x801, 3) + b"\1\1\1")
put("read_idx", "announces_a_million", idx(1 << 20, 32, 32, [0] * 64))
put("read_gzip", "two", gzip.compress(fv, mtime=0))
put("read_gzip", "two_members", gzip.compress(fv[:16], mtime=0) + gzip.compress(fv[16:], mtime=0))
put("read_gzip", "cut", gzip.compress(fv, mtime=0)[:-6])
put("read_gzip", "zeros", gzip.compress(struct.pack("<i", 1) + bytes(4) + (struct.pack("<i", 1) + bytes(4)) * 200, mtime=0))
# which, then per dataset: form (rank, type, layout) and three sizes, values.
put("read_hdf5", "train_and_test", bytes([0x06, 0x01, 4, 3, 0]) + bytes(range(12)) + bytes([0x05, 2, 3, 0]) + bytes(6))
put("read_hdf5", "all_four_chunked", bytes([0x1f, 0x21, 5, 2, 0]) + bytes(range(10)) + bytes([0x21, 2, 2, 0]) + bytes(4) +
    bytes([0x09, 2, 10, 0]) + bytes(20) + bytes([0x05, 2, 10, 0]) + bytes(20))
put("read_hdf5", "rank_three", bytes([0x02, 0x03, 2, 2, 2]) + bytes(8))
put("read_hdf5", "limited_doubles", bytes([0x42, 0x05, 9, 2, 0]) + bytes([0x80, 1] * 9) + bytes([3]))
PY
