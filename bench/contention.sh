#!/usr/bin/env bash
# contention.sh BUILD [--runs N] [--size N] [--no-python]
#
# Two threads against one when the machine is shared: the program on an N^3
# blob volume (default 256), 2 threads (OMP_NUM_THREADS=2) and 1 thread in
# alternation, N runs of each (default 5), medians:
#   - on a quiet machine: the speed-up of 2 threads over 1;
#   - with 1 and with 3 unrelated busy processes (shell loops the script
#     starts, and kills whatever happens): the time of 2 threads over the
#     time of 1 (above 1: two threads are slower than one).
# Then the progress and cancellation timing of Python's quorvex.detect on
# the same size (bench/progress_timing.py, with BUILD/python on PYTHONPATH;
# --no-python leaves it out): when the progress calls arrive in the run, and
# how long a run takes to stop when its callable returns False at the first
# call. Run it on a machine with nothing else to do: the busy processes are
# meant to be the only other load.
set -euo pipefail
usage() { echo "usage: $0 BUILD [--runs N] [--size N] [--no-python]" >&2; exit 2; }
[ $# -ge 1 ] || usage
build=$(realpath "$1")
shift
runs=5
size=256
python=1
while [ $# -gt 0 ]; do
    case "$1" in
    --runs) [ $# -ge 2 ] || usage; runs=$2; shift 2 ;;
    --size) [ $# -ge 2 ] || usage; size=$2; shift 2 ;;
    --no-python) python=0; shift ;;
    *) usage ;;
    esac
done
for tool in quorvex make_volume; do
    [ -x "$build/$tool" ] || { echo "$build/$tool is missing" >&2; exit 1; }
done
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d -t quorvex-contention.XXXXXX)
busy=()
# The busy processes go whatever happens: normal end, an error, Ctrl-C.
stop_busy() {
    local pid
    for pid in "${busy[@]}"; do kill "$pid" 2> /dev/null || true; done
    for pid in "${busy[@]}"; do wait "$pid" 2> /dev/null || true; done
    busy=()
}
trap 'stop_busy; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

start_busy() {
    local i
    for i in $(seq "$1"); do
        bash -c 'while :; do :; done' &
        busy+=("$!")
    done
}

# shellcheck source=bench/timing.sh
. "$here/timing.sh"

"$build/make_volume" blobs "$size" "$size" "$size" "$work/v" --seed 7 --count $((size * size * size / 40000 + 1)) \
    > /dev/null

# Medians of alternating runs on 1 and on 2 threads, into one and two.
measure() { alternate_runs "$build/quorvex" "$work" v "$runs"; }

echo "$size^3, the program, medians of $runs alternating runs on 2 and 1 threads:"
measure
awk -v one="$one" -v two="$two" 'BEGIN {
    printf "  %-18s 2 threads %.3f s, 1 thread %.3f s: speed-up of 2 threads %.2f\n", "quiet machine:", two, one, one / two }'
for load in 1 3; do
    start_busy "$load"
    measure
    stop_busy
    awk -v one="$one" -v two="$two" -v load="$load" 'BEGIN {
        label = sprintf("%d busy process%s:", load, load == 1 ? "" : "es")
        printf "  %-18s 2 threads %.3f s, 1 thread %.3f s: 2 threads take %.2f times 1 thread\n", label, two, one, two / one }'
done

if [ "$python" = 1 ]; then
    echo
    PYTHONPATH="$build/python${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 "$here/progress_timing.py" --size "$size"
fi
