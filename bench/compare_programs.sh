#!/usr/bin/env bash
# compare_programs.sh BASELINE CANDIDATE [SIZE] [RUNS]
#
# Times two builds of the quorvex program side by side on the same
# generated blob volume of SIZE^3 voxels (default 256): RUNS runs of each
# (default 7), taken in turn so that both see the same machine, on one
# thread and on two. Prints the median wall time and peak memory of each,
# and the ratio of medians (baseline / candidate: above 1 means the
# candidate is faster). Both must write the same keypoint file.
#
# The baseline is typically a build of an earlier commit:
#   git worktree add /tmp/quorvex-before COMMIT
#   cmake -S /tmp/quorvex-before -B /tmp/quorvex-before/build -DQUORVEX_BUILD_TESTS=OFF
#   cmake --build /tmp/quorvex-before/build --target quorvex
#   bench/compare_programs.sh /tmp/quorvex-before/build/quorvex build/quorvex
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BASELINE CANDIDATE [SIZE] [RUNS]" >&2; exit 2; }
baseline=$(realpath "$1")
candidate=$(realpath "$2")
size=${3:-256}
runs=${4:-7}
make_volume=${MAKE_VOLUME:-$(dirname "$candidate")/make_volume}

work=$(mktemp -d -t quorvex-compare.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$make_volume" blobs "$size" "$size" "$size" "$work/vol" --seed 7 --count $((size * size * size / 40000)) > /dev/null

# One run: wall seconds (to the microsecond: GNU time's %e has only
# hundredths, too coarse for differences of a few per cent) and peak
# resident kilobytes (GNU time's %M).
one_run() {
    local binary=$1 threads=$2 dir=$3 start end
    mkdir -p "$dir"
    start=$(date +%s.%N)
    (cd "$dir" && OMP_NUM_THREADS=$threads /usr/bin/time -f "%M" -o time.txt "$binary" "$work/vol.txt" keys.txt > console.txt)
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" -v kb="$(cat "$dir/time.txt")" 'BEGIN { printf "%.6f %s\n", b - a, kb }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf "%s^3, %s runs each, taken in turn\n" "$size" "$runs"
printf "%-8s %14s %14s %10s %12s %12s\n" threads "baseline s" "candidate s" ratio "baseline MB" "candidate MB"
for threads in 1 2; do
    : > "$work/b.txt"
    : > "$work/c.txt"
    for ((i = 0; i < runs; i++)); do
        one_run "$baseline" "$threads" "$work/b" >> "$work/b.txt"
        one_run "$candidate" "$threads" "$work/c" >> "$work/c.txt"
        cmp -s "$work/b/keys.txt" "$work/c/keys.txt" || { echo "the two builds wrote different keypoints" >&2; exit 1; }
        cmp -s "$work/b/console.txt" "$work/c/console.txt" || { echo "the two builds printed differently" >&2; exit 1; }
    done
    bt=$(cut -d' ' -f1 "$work/b.txt" | median)
    ct=$(cut -d' ' -f1 "$work/c.txt" | median)
    bm=$(cut -d' ' -f2 "$work/b.txt" | median)
    cm=$(cut -d' ' -f2 "$work/c.txt" | median)
    awk -v t="$threads" -v bt="$bt" -v ct="$ct" -v bm="$bm" -v cm="$cm" \
        'BEGIN { printf "%-8s %14.3f %14.3f %10.3f %12.0f %12.0f\n", t, bt, ct, bt / ct, bm / 1024, cm / 1024 }'
done
