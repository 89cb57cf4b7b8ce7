#!/usr/bin/env bash
# stream_memory.sh BUILD [BASELINE_PROGRAM]
#
# Peak memory (GNU time's maximum resident set) and wall time of whole runs,
# side by side in one run:
#   - the program on blob volumes of 256^3, 256 x 256 x 2048 and 512^3 from a
#     volume description (and the same runs of BASELINE_PROGRAM, an earlier
#     build, when given);
#   - the library (bench/stream_depth --file: open_volume and detect, the
#     file read plane by plane) on the 512^3 volume and on 512 x 512 x 4096,
#     that volume's samples eight times over.
# BUILD is a build folder configured with -DQUORVEX_BUILD_BENCHMARKS=ON.
# Needs about 5.5 GB of scratch space for the volumes (TMPDIR).
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD [BASELINE_PROGRAM]" >&2; exit 2; }
build=$(realpath "$1")
baseline=${2:+$(realpath "$2")}
work=$(mktemp -d -t quorvex-stream.XXXXXX)
trap 'rm -rf "$work"' EXIT

measure() {  # label, then the command; prints label, seconds, peak MB
    local label=$1
    shift
    (cd "$work" && /usr/bin/time -f "%e %M" -o time.txt "$@" > out.txt 2>&1) || true
    read -r seconds kb < "$work/time.txt"
    printf "%-44s %8.2f s %8d MB\n" "$label" "$seconds" $((kb / 1024))
}

for size in "256 256 256" "256 256 2048" "512 512 512"; do
    set -- $size
    name="v_$1x$2x$3"
    "$build/make_volume" blobs "$1" "$2" "$3" "$work/$name" --seed 7 --count $(($1 * $2 * $3 / 6554)) > /dev/null
done
printf "%-44s %10s %11s\n" run time "peak RSS"
for name in v_256x256x256 v_256x256x2048 v_512x512x512; do
    measure "quorvex $name" "$build/quorvex" "$name.txt" keys.txt
    if [ -n "$baseline" ]; then measure "baseline $name" "$baseline" "$name.txt" keys_baseline.txt; fi
    rm -f "$work"/v_*.pgm "$work"/*.pgm
done
for copy in 1 2 3 4 5 6 7 8; do cat "$work/v_512x512x512.bin"; done > "$work/deep.bin"
printf 'Features: 1\nx: 512\ny: 512\nz: 4096\ndata: deep.bin\n' > "$work/deep.txt"
measure "library 512 x 512 x 512" "$build/bench/stream_depth" --file v_512x512x512.txt
measure "library 512 x 512 x 4096" "$build/bench/stream_depth" --file deep.txt
