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
# fails fails its own task only: its path is added to results/failed.txt and
# the task ends with status 1, which `sacct -j JOBID` shows. quorvex runs on
# the task's cores (OMP_NUM_THREADS = --cpus-per-task); set QUORVEX to use a
# program that is not on the PATH. Outside Slurm the same script runs one
# volume by hand: SLURM_ARRAY_TASK_ID=3 bash quorvex-slurm.sh volumes.txt results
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
if "${QUORVEX:-quorvex}" "$input" "$out/keys/$name.key" > console.txt; then
    echo "ok     $input"
else
    status=$?
    echo "FAILED $input (status $status, see $out/work/$name/console.txt)"
    echo "$input" >> "$out/failed.txt"
    exit 1
fi
