#!/bin/bash
# quorvex-slurm.sh: keypoints of a whole data set on a Slurm cluster, one
# array task per volume.
#
#   ls /data/scans/*.nii.gz > volumes.txt
#   sbatch --array=1-$(wc -l < volumes.txt)%50 quorvex-slurm.sh volumes.txt results
#
# Task N runs quorvex on line N of the list (one path per line) in a working
# folder of its own, results/work/NAME, where its console output (console.txt)
# and diagnostic images go, and writes the keypoints to results/keys/NAME.key,
# NAME being the file name without .gz and its last extension. A volume that
# fails fails its own task only: its path and error message (PATH<TAB>message)
# are added to results/failed.txt and the task ends with status 1, which
# `sacct -j JOBID` shows. quorvex runs on the task's cores (OMP_NUM_THREADS =
# --cpus-per-task); set QUORVEX to use a program that is not on the PATH.
#
# A task whose keypoint file is already there does nothing ("kept"): the file
# is complete, since quorvex renames it into place only when it is whole, so
# submitting the same array again after a crash or a time limit runs only the
# volumes still missing (and those that failed). QUORVEX_RERUN=1 in the
# submitting environment reruns every volume.
#
# Outside Slurm the same script runs one volume by hand:
#   SLURM_ARRAY_TASK_ID=3 bash quorvex-slurm.sh volumes.txt results
#
#SBATCH --job-name=quorvex
#SBATCH --cpus-per-task=2
#SBATCH --mem=4G
#SBATCH --time=01:00:00
#SBATCH --output=quorvex-%A_%a.out

set -u
if [ $# -ne 2 ] || [ -z "${SLURM_ARRAY_TASK_ID:-}" ]; then
    echo "usage: sbatch --array=1-N quorvex-slurm.sh LIST OUT_DIR" >&2
    exit 2
fi
list=$1
out=$(realpath -m "$2")
input=$(sed -n "${SLURM_ARRAY_TASK_ID}p" "$list")
if [ -z "$input" ]; then
    echo "no volume on line $SLURM_ARRAY_TASK_ID of $list" >&2
    exit 2
fi
input=$(realpath -m "$input")
name=$(basename "$input")
name=${name%.gz}
name=${name%.*}

export OMP_NUM_THREADS=${SLURM_CPUS_PER_TASK:-1}
mkdir -p "$out/keys" "$out/work/$name" && cd "$out/work/$name" || exit 1
key=$out/keys/$name.key
if [ "${QUORVEX_RERUN:-0}" = 0 ] && [ -e "$key" ]; then
    echo "kept   $input"
    exit 0
fi

# failed.txt is shared by tasks that run at the same time: every change to it
# holds the lock. A volume tried again leaves the list first.
failures=$out/failed.txt
update_failures() {  # update_failures [LINE]: drops this volume's line, adds LINE
    (
        flock 9 || exit 1
        if [ -e "$failures" ]; then
            path=$input awk -F '\t' '$1 != ENVIRON["path"]' "$failures" > "$failures.new.$$" &&
                mv "$failures.new.$$" "$failures"
        fi
        if [ $# -gt 0 ]; then printf '%s\n' "$1" >> "$failures"; fi
    ) 9> "$out/.failed.lock"
}
if [ -e "$failures" ]; then update_failures; fi

if "${QUORVEX:-quorvex}" "$input" "$key" > console.txt; then
    echo "ok     $input"
else
    status=$?
    # The program's last error message, or its status when it printed none.
    message=$(grep -o 'Error: .*' console.txt | tail -n 1)
    [ -n "$message" ] || message="exit status $status without a message"
    echo "FAILED $input (status $status, see $out/work/$name/console.txt): $message"
    update_failures "$input"$'\t'"$message"
    exit 1
fi
