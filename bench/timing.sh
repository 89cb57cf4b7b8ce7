# Timing helpers for the benchmark scripts (sourced, not run).

# Seconds since the epoch, to the nanosecond.
now() { date +%s.%N; }

# The median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# alternate_runs PROGRAM DIR STEM RUNS: the program on DIR/STEM.txt, on 1
# and 2 threads (OMP_NUM_THREADS) in alternation, RUNS times each, its
# console output discarded; the seconds of each run go to DIR/t1 and
# DIR/t2, and their medians to the variables one and two.
alternate_runs() {
    local program=$1 dir=$2 stem=$3 count=$4 t start end
    : > "$dir/t1"
    : > "$dir/t2"
    for _ in $(seq "$count"); do
        for t in 1 2; do
            start=$(now)
            (cd "$dir" && OMP_NUM_THREADS=$t "$program" "$stem.txt" "$stem.key" > /dev/null)
            end=$(now)
            awk -v a="$end" -v b="$start" 'BEGIN { print a - b }' >> "$dir/t$t"
        done
    done
    one=$(median < "$dir/t1")
    two=$(median < "$dir/t2")
}
