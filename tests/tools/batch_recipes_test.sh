#!/bin/bash
# Runs the README's GNU parallel recipe as it stands, and the Slurm array
# script task by task outside Slurm, on a folder of three small NIfTI volumes
# of which one is broken. Each keypoint file must equal that of a run by
# hand, each volume must have had a working folder of its own, and the broken
# volume must be reported with its message without stopping the others.
# Then each is run again: with one keypoint file deleted only that volume
# (and the broken one) runs, and with QUORVEX_RERUN=1 every volume does.
#
#   batch_recipes_test.sh BUILD_DIR SOURCE_DIR
set -u
build=$(realpath "$1")
source=$(realpath "$2")
. "$(dirname "$0")/test_lib.sh"

require_parallel

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
export PATH="$build:$PATH"

mkdir scans
(cd scans && make_volume blobs 36 36 36 alpha --seed 4 --count 20 --nifti &&
    make_volume blobs 30 34 32 beta --seed 11 --count 16 --nifti) || exit 1
printf 'not a volume\n' | gzip > scans/gamma.nii.gz

# Each good volume by hand, in a folder of its own.
for name in alpha beta; do
    mkdir -p "by_hand/$name"
    (cd "by_hand/$name" && quorvex "$scratch/scans/$name.nii.gz" "$name.key" > console.txt) ||
        fail "$name: a run by hand failed"
done

gamma_message="Error: could not open input file: $scratch/scans/gamma.nii.gz"
gamma_failure="$scratch/scans/gamma.nii.gz"$'\t'"$gamma_message"

# The two results folders must look alike: the good volumes' keypoint files,
# console output and images as by hand, the broken one listed as failed.
# The volumes named after LOG were kept from an earlier run: a "kept" line
# instead of "ok".
check_results() {
    local what=$1 results=$2 log=$3
    shift 3
    for name in alpha beta; do
        cmp -s "by_hand/$name/$name.key" "$results/keys/$name.key" || fail "$what: keys/$name.key differs from the run by hand"
        grep -q '^Features: [1-9]' "$results/keys/$name.key" || fail "$what: $name has no keypoints"
        for image in image.pgm blur00.pgm dog04.pgm edge02.pgm; do
            cmp -s "by_hand/$name/$image" "$results/work/$name/$image" ||
                fail "$what: work/$name/$image differs from the run by hand"
        done
        cmp -s "by_hand/$name/console.txt" "$results/work/$name/console.txt" || fail "$what: console output of $name differs"
        local verdict="ok     "
        case " $* " in *" $name "*) verdict="kept   " ;; esac
        grep -q "^$verdict$scratch/scans/$name.nii.gz\$" "$log" || fail "$what: no '$verdict' line for $name"
    done
    [ ! -e "$results/keys/gamma.key" ] || fail "$what: the broken volume has a keypoint file"
    [ "$(cat "$results/failed.txt" 2> /dev/null)" = "$gamma_failure" ] ||
        fail "$what: failed.txt does not list exactly the broken volume with its message"
    grep -q "^FAILED $scratch/scans/gamma.nii.gz (status 255, see $results/work/gamma/console.txt): $gamma_message\$" "$log" ||
        fail "$what: the broken volume is not reported with its message"
    grep -q "could not open input file" "$results/work/gamma/console.txt" || fail "$what: gamma's console output is missing"
    [ "$(ls -A "$results/keys")" = "$(printf 'alpha.key\nbeta.key')" ] || fail "$what: keys/ holds other files"
}

# The recipe: the fenced block after the marker line, run as it stands.
extract_recipe "$source/README.md" recipe.sh
bash recipe.sh > recipe.log 2>&1
status=$?
[ "$status" -eq 0 ] || fail "the recipe script ended with status $status"
grep -q '^1 volume(s) failed$' recipe.log || fail "the recipe does not count one failure"
[ "$(tail -n +2 results/jobs.log | wc -l)" -eq 3 ] || fail "jobs.log does not list three runs"
check_results "parallel recipe" "$scratch/results" recipe.log

# The Slurm script, one array task after the other.
ls "$scratch"/scans/*.nii.gz > volumes.txt
: > slurm.log
for task in 1 2 3; do
    SLURM_ARRAY_TASK_ID=$task bash "$source/tools/quorvex-slurm.sh" volumes.txt slurm_results >> slurm.log 2>&1
    status=$?
    expected=0
    [ "$task" -eq 3 ] && expected=1  # gamma sorts last
    [ "$status" -eq "$expected" ] || fail "Slurm task $task ended with status $status, not $expected"
done
check_results "Slurm script" "$scratch/slurm_results" slurm.log

# Modification times to the nanosecond: a file rewritten gets a new one.
mtime() { stat -c %.9Y "$1"; }

# Resuming: run_again WHAT RESULTS LOG RERUN COMMAND... deletes alpha's
# keypoint file, runs the command (with QUORVEX_RERUN=RERUN) and checks that
# alpha is made again, beta is kept (RERUN=0) or made again (RERUN=1), and
# gamma fails again and is listed once.
run_again() {
    local what=$1 results=$2 log=$3 rerun=$4
    shift 4
    rm "$results/keys/alpha.key"
    local beta_before; beta_before=$(mtime "$results/keys/beta.key")
    sleep 0.05
    QUORVEX_RERUN=$rerun "$@" > "$log" 2>&1
    if [ "$rerun" = 0 ]; then
        check_results "$what" "$results" "$log" beta
        [ "$(mtime "$results/keys/beta.key")" = "$beta_before" ] || fail "$what: beta.key was rewritten"
    else
        check_results "$what" "$results" "$log"
        [ "$(mtime "$results/keys/beta.key")" != "$beta_before" ] || fail "$what: beta.key was not rewritten"
    fi
}
run_recipe() { bash recipe.sh; }
run_slurm_tasks() {
    local task
    for task in 1 2 3; do
        SLURM_ARRAY_TASK_ID=$task bash "$source/tools/quorvex-slurm.sh" volumes.txt slurm_results
    done
}
for rerun in 0 1; do
    run_again "parallel recipe resumed (QUORVEX_RERUN=$rerun)" "$scratch/results" "recipe-$rerun.log" $rerun run_recipe
    run_again "Slurm script resumed (QUORVEX_RERUN=$rerun)" "$scratch/slurm_results" "slurm-$rerun.log" $rerun run_slurm_tasks
done

# A volume mended since it failed leaves failed.txt when it runs again.
(cd scans && make_volume blobs 30 30 30 gamma --seed 5 --count 12 --nifti > /dev/null) || exit 1
run_recipe > recipe-mended.log 2>&1
SLURM_ARRAY_TASK_ID=3 bash "$source/tools/quorvex-slurm.sh" volumes.txt slurm_results > slurm-mended.log 2>&1 ||
    fail "the mended volume's Slurm task failed"
for results in results slurm_results; do
    [ -f "$results/keys/gamma.key" ] || fail "$results: the mended volume has no keypoint file"
    [ -f "$results/failed.txt" ] && [ ! -s "$results/failed.txt" ] || fail "$results: failed.txt still lists a volume"
done

if [ "$failures" -ne 0 ]; then
    echo "--- recipe.log"; cat recipe.log
    echo "--- slurm.log"; cat slurm.log
    exit 1
fi
echo "batch recipes: ok"
