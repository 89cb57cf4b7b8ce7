#!/bin/bash
# The README's GNU parallel recipe under load: 200 small NIfTI volumes.
# Every keypoint file, console output and diagnostic image must equal that
# of a single run by hand; then a batch killed (SIGKILL to all its
# processes) after about a quarter of the volumes, run again, must keep what
# was done, make the rest, and end with the same outputs. Prints the wall
# times of the single runs one after the other and of the whole batch.
#
#   batch_load_test.sh BUILD_DIR SOURCE_DIR [VOLUMES]
set -u
build=$(realpath "$1")
source=$(realpath "$2")
count=${3:-200}
. "$(dirname "$0")/test_lib.sh"

require_parallel

scratch=$(mktemp -d)
batch_pid=""
# Kills the batch started with setsid as session $1: the recipe's shell,
# parallel and the jobs, which parallel puts into process groups of their
# own, all in the one session. Waits until none is left.
kill_batch() {
    local _
    for _ in $(seq 100); do
        pkill -KILL -s "$1" 2> /dev/null || break
        sleep 0.05
    done
    wait "$1" 2> /dev/null
}
cleanup() {
    [ -n "$batch_pid" ] && kill_batch "$batch_pid"
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
cd "$scratch" || exit 1
export PATH="$build:$PATH"

# Sizes from 24 to 40 voxels per axis, a seed each.
mkdir scans
for i in $(seq "$count"); do
    name=$(printf 'v%03d' "$i")
    (cd scans && make_volume blobs $((24 + i % 9 * 2)) $((24 + i % 7 * 2)) $((24 + i % 5 * 4)) "$name" \
        --seed "$i" --count $((6 + i % 10)) --nifti > /dev/null) || exit 1
done

# Single runs, one after the other, laid out as the recipe lays out its results.
# Seconds since START (an $EPOCHREALTIME reading), to the millisecond.
seconds_since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'; }

start=$EPOCHREALTIME
mkdir -p by_hand/keys
for path in "$scratch"/scans/*.nii.gz; do
    name=$(basename "$path" .nii.gz)
    mkdir -p "by_hand/work/$name"
    (cd "by_hand/work/$name" && OMP_NUM_THREADS=1 quorvex "$path" "$scratch/by_hand/keys/$name.key" > console.txt) ||
        fail "$name: the single run failed"
done
single_seconds=$(seconds_since "$start")

extract_recipe "$source/README.md" recipe.sh

# compare WHAT RESULTS: the batch's outputs are those of the single runs.
compare() {
    local what=$1 results=$2
    [ "$(ls "$results/keys" | wc -l)" -eq "$count" ] || fail "$what: $(ls "$results/keys" | wc -l) keypoint files, not $count"
    [ ! -s "$results/failed.txt" ] || fail "$what: failed.txt lists $(wc -l < "$results/failed.txt") volume(s)"
    diff -r -q by_hand/keys "$results/keys" > /dev/null || fail "$what: keypoint files differ: $(diff -r -q by_hand/keys "$results/keys" | head -n 3)"
    diff -r -q by_hand/work "$results/work" > /dev/null || fail "$what: console output or images differ: $(diff -r -q by_hand/work "$results/work" | head -n 3)"
    grep -q '^Features: [1-9]' by_hand/keys/v001.key || fail "$what: v001 has no keypoints"
}

# The whole batch at once.
sed 's|^IN=scans OUT=results|IN=scans OUT=whole|' recipe.sh > whole.sh
start=$EPOCHREALTIME
bash whole.sh > whole.log 2>&1 || fail "the batch ended with status $?"
batch_seconds=$(seconds_since "$start")
[ "$(grep -c '^ok     ' whole.log)" -eq "$count" ] || fail "the batch did not report $count ok lines"
compare "whole batch" whole

# A batch killed part-way, then run again.
setsid bash recipe.sh > killed.log 2>&1 &
batch_pid=$!
quarter=$((count / 4))
for _ in $(seq 3000); do
    [ "$(ls results/keys 2> /dev/null | wc -l)" -ge "$quarter" ] && break
    sleep 0.01
done
kill_batch "$batch_pid"
batch_pid=""
done_before=$(ls results/keys | wc -l)
[ "$done_before" -ge "$quarter" ] && [ "$done_before" -lt "$count" ] ||
    fail "the batch was not stopped part-way ($done_before of $count done)"
bash recipe.sh > resumed.log 2>&1 || fail "the resumed batch ended with status $?"
kept=$(grep -c '^kept   ' resumed.log)
made=$(grep -c '^ok     ' resumed.log)
[ "$kept" -eq "$done_before" ] || fail "the resumed batch kept $kept volumes, $done_before were done"
[ "$made" -eq $((count - done_before)) ] || fail "the resumed batch made $made volumes, not $((count - done_before))"
# The killed runs may have left their temporaries, never a keypoint file.
strays=$(find results -name '.*' -type f | wc -l)
find results -name '.*' -type f -delete
compare "killed and resumed batch" results

echo "$count volumes: single runs one after the other ${single_seconds} s, the batch on $(nproc) cores ${batch_seconds} s;" \
    "killed after $done_before, resumed: $kept kept, $made made, $strays temporaries of killed runs"
if [ "$failures" -ne 0 ]; then exit 1; fi
echo "batch load: ok"
