#!/usr/bin/env bash
# speed.sh BUILD [--runs N] [--big-runs M] [--skip-512] [--skip-big] [--small]
#
# How far the whole run is from the arithmetic its smoothing must do, in one
# run on the machine at hand:
#   - the mul+add throughput of every instruction set the build and the
#     processor support (bench/speed_bound: independent accumulators,
#     separate multiply and add, no FMA), and the arithmetic bound of each
#     run's smoothing on one thread at the widest set's rate;
#   - the program on a 256^3 blob volume, on 1 and 2 threads
#     (OMP_NUM_THREADS), N alternating runs of each (default 5): the medians,
#     the speed-up of 2 threads, voxels per second and run / bound;
#   - the same on 512^3 (3 runs, each followed by a run of 256^3 on 1 and
#     2 threads, whose voxels per second it is compared with; --skip-512
#     leaves it out);
#   - 1024 x 1024 x 384 through the library (bench/stream_depth --file: the
#     volume opened by open_volume and read plane by plane, as a program of
#     one's own would) with the default memory budget and with a 256 MiB
#     budget, M alternating runs of each (default 3) with a run of the
#     program on 256^3 on two threads after each pair: medians of the
#     seconds, the largest peak memory (GNU time), the budgets' ratio and
#     voxels per second against 256^3's in those runs (--skip-big leaves
#     it out). Its blobs are as
#     dense as the cubes' (one per 40000 voxels), so that every size has
#     about as many keypoints a voxel, and it is made before the runs, so
#     that making it is not timed.
# --small runs the same on 64^3, 96^3 and 128 x 128 x 48 instead, to try the
# script in seconds. Volumes are made in a temporary folder under TMPDIR
# (512^3 needs 512 MiB of disk, 1024 x 1024 x 384 1.5 GiB) and removed at
# the end. BUILD is a build
# folder configured with -DQUORVEX_BUILD_BENCHMARKS=ON (make bench makes
# build-bench).
set -euo pipefail
usage() { echo "usage: $0 BUILD [--runs N] [--big-runs M] [--skip-512] [--skip-big] [--small]" >&2; exit 2; }
[ $# -ge 1 ] || usage
build=$(realpath "$1")
shift
runs=5
big_runs=3
skip_512=0
skip_big=0
small=0
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) [ $# -ge 2 ] || usage; runs=$2; shift 2 ;;
    --big-runs) [ $# -ge 2 ] || usage; big_runs=$2; shift 2 ;;
    --skip-512) skip_512=1; shift ;;
    --skip-big) skip_big=1; shift ;;
    --small) small=1; shift ;;
    *) usage ;;
    esac
done
for tool in quorvex make_volume bench/speed_bound bench/stream_depth; do
    [ -x "$build/$tool" ] || { echo "$build/$tool is missing: build with -DQUORVEX_BUILD_BENCHMARKS=ON" >&2; exit 1; }
done

if [ "$small" = 1 ]; then
    cube=64; large=96; big="128 128 48"
else
    cube=256; large=512; big="1024 1024 384"
fi
work=$(mktemp -d -t quorvex-speed.XXXXXX)
trap 'rm -rf "$work"' EXIT

# shellcheck source=bench/timing.sh
. "$(dirname "$0")/timing.sh"

# The arithmetic bound of the smoothing of an X Y Z run, in seconds.
bound_of() { awk -v x="$1" -v y="$2" -v z="$3" '$1 == "bound" && $2 == x && $3 == y && $4 == z { print $5 }' "$work/bounds"; }

sizes="$cube $cube $cube"
[ "$skip_512" = 1 ] || sizes="$sizes $large $large $large"
[ "$skip_big" = 1 ] || sizes="$sizes $big"
# shellcheck disable=SC2086
"$build/bench/speed_bound" $sizes > "$work/bounds"
grep -v '^bound ' "$work/bounds"
echo

# program N RUNS: the program on an N^3 blob volume, 1 and 2 threads in
# alternation, RUNS times each; beside a larger N than the cube's, a run of
# the cube on 1 and 2 threads after each, whose medians it is compared with.
program() {
    local n=$1 count=$2
    "$build/make_volume" blobs "$n" "$n" "$n" "$work/v$n" --seed 7 --count $((n * n * n / 40000 + 1)) > /dev/null
    if [ "$n" = "$cube" ]; then
        alternate_runs "$build/quorvex" "$work" "v$n" "$count"
    else
        : > "$work/n1"; : > "$work/n2"; : > "$work/c1"; : > "$work/c2"
        for _ in $(seq "$count"); do
            alternate_runs "$build/quorvex" "$work" "v$n" 1
            echo "$one" >> "$work/n1"; echo "$two" >> "$work/n2"
            alternate_runs "$build/quorvex" "$work" "v$cube" 1
            echo "$one" >> "$work/c1"; echo "$two" >> "$work/c2"
        done
        one=$(median < "$work/n1"); two=$(median < "$work/n2")
        local c1 c2
        c1=$(median < "$work/c1"); c2=$(median < "$work/c2")
    fi
    local bound
    bound=$(bound_of "$n" "$n" "$n")
    awk -v n="$n" -v one="$one" -v two="$two" -v bound="$bound" -v runs="$count" 'BEGIN {
        voxels = n * n * n
        printf "%d^3, the program, medians of %d alternating runs:\n", n, runs
        printf "  1 thread  %7.3f s  %6.1f Mvoxel/s  run / bound %5.1f\n", one, voxels / one / 1e6, one / bound
        printf "  2 threads %7.3f s  %6.1f Mvoxel/s  run / bound %5.1f (bound halved)  speed-up %.2f\n",
               two, voxels / two / 1e6, two / (bound / 2), one / two
        printf "  arithmetic bound of its smoothing on one thread: %.3f s\n", bound
    }'
    if [ "$n" != "$cube" ]; then
        awk -v n="$n" -v one="$one" -v two="$two" -v cube="$cube" -v c1="$c1" -v c2="$c2" 'BEGIN {
            r1 = (n * n * n / one) / (cube * cube * cube / c1); r2 = (n * n * n / two) / (cube * cube * cube / c2)
            printf "  %d^3 between them: 1 thread %.1f Mvoxel/s (%d^3 / %d^3: %.2f), 2 threads %.1f (%.2f)\n",
                   cube, cube * cube * cube / c1 / 1e6, n, cube, r1, cube * cube * cube / c2 / 1e6, r2
        }'
        rm -f "$work/v$n.bin"
    fi
}

program "$cube" "$runs"
[ "$skip_512" = 1 ] || program "$large" 3

if [ "$skip_big" = 0 ]; then
    # shellcheck disable=SC2086
    set -- $big
    "$build/make_volume" blobs "$1" "$2" "$3" "$work/big" --seed 7 --count $(($1 * $2 * $3 / 40000 + 1)) > /dev/null
    echo "$1 x $2 x $3 through the library (read plane by plane from a file), two threads, $big_runs alternating runs"
    echo "of the default budget, a 256 MiB budget and the program on $cube^3 on two threads (medians):"
    small_budget=$((256 << 20))
    : > "$work/t_cube"
    for _ in $(seq "$big_runs"); do
        for budget in default "$small_budget"; do
            flags=()
            [ "$budget" = default ] || flags=(--budget "$budget")
            OMP_NUM_THREADS=2 /usr/bin/time -f "%e %M" -o "$work/time" "$build/bench/stream_depth" --file "$work/big.txt" \
                "${flags[@]}" > "$work/out_$budget"
            read -r seconds kilobytes < "$work/time"
            echo "$seconds" >> "$work/seconds_$budget"
            echo "$kilobytes" >> "$work/kilobytes_$budget"
        done
        start=$(now)
        (cd "$work" && OMP_NUM_THREADS=2 "$build/quorvex" "v$cube.txt" "v$cube.key" > /dev/null)
        end=$(now)
        awk -v a="$end" -v b="$start" 'BEGIN { print a - b }' >> "$work/t_cube"
    done
    for budget in default "$small_budget"; do
        printf "  budget %-10s %s; wall %s s (median; runs %s), peak memory %d MiB (largest)\n" "$budget" \
            "$(sed 's|.*/||' "$work/out_$budget")" "$(median < "$work/seconds_$budget")" \
            "$(tr '\n' ' ' < "$work/seconds_$budget" | sed 's/ $//')" \
            $(($(sort -n "$work/kilobytes_$budget" | tail -1) / 1024))
    done
    awk -v a="$(median < "$work/seconds_default")" -v b="$(median < "$work/seconds_$small_budget")" \
        -v bound="$(bound_of "$1" "$2" "$3")" -v voxels="$(($1 * $2 * $3))" -v cube="$cube" \
        -v cube_two="$(median < "$work/t_cube")" 'BEGIN {
        printf "  256 MiB budget / default budget: %.2f; default budget: %.1f Mvoxel/s, %d^3 on two threads between them: %.1f (ratio %.2f); run / bound %.1f (bound halved)\n",
               b / a, voxels / a / 1e6, cube, cube * cube * cube / cube_two / 1e6, (voxels / a) / (cube * cube * cube / cube_two), a / (bound / 2)
    }'
    rm -f "$work/big.bin"
fi
