#!/usr/bin/env bash
# run_case.sh QUORVEX MAKE_VOLUME CASE_DIR
#
# Runs the program on one end-to-end case in a scratch directory and compares
# what it does with CASE_DIR/expected, byte for byte: standard output, exit
# status, and every file the run writes (no other file may appear).
#
# A case holds `args` (the arguments, one line, split like a shell line), an
# optional `setup` (shell lines run first in the scratch directory, with
# $MAKE_VOLUME naming the generator), any input files, and expected/ with
# `stdout`, `status` and files/.
set -u
bin=$(realpath "$1") gen=$(realpath "$2") case_dir=$(cd "$3" && pwd)
name=$(basename "$case_dir")
# Everything the script writes lives in one private folder, removed when the
# script exits or is stopped by a signal it can catch: the program runs in
# work/ inside it, and its standard output goes beside work/, where the scan
# for written files does not see it.
scratch=$(mktemp -d -t "quorvex-e2e-$name.XXXXXX") || { echo "FAIL $name: no scratch folder"; exit 1; }
trap 'rm -rf "$scratch"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
work=$scratch/work
out=$scratch/stdout
mkdir "$work" || { echo "FAIL $name: no working folder"; exit 1; }

(cd "$case_dir" && tar --exclude=./expected --exclude=./args --exclude=./setup -cf - .) | (cd "$work" && tar -xf -)
if [ -f "$case_dir/setup" ]; then
    (cd "$work" && MAKE_VOLUME=$gen bash -e "$case_dir/setup") || { echo "FAIL $name: setup failed"; exit 1; }
fi
before=$(cd "$work" && find . -type f | LC_ALL=C sort)

args=()
while IFS= read -r -d '' a; do args+=("$a"); done < <(xargs -r printf '%s\0' < "$case_dir/args")
(cd "$work" && "$bin" "${args[@]}" > "$out" 2> /dev/null < /dev/null)
status=$?

fail=0
want_status=$(cat "$case_dir/expected/status")
if [ "$status" != "$want_status" ]; then echo "exit status $status, expected $want_status"; fail=1; fi
if ! cmp -s "$out" "$case_dir/expected/stdout"; then
    echo "standard output differs:"; diff "$out" "$case_dir/expected/stdout" | head -20; fail=1
fi

after=$(cd "$work" && find . -type f | LC_ALL=C sort)
written=$(LC_ALL=C comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$after") | sed 's|^\./||')
expected=$(cd "$case_dir/expected/files" 2>/dev/null && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
while IFS= read -r f; do
    [ -z "$f" ] && continue
    if ! printf '%s\n' "$expected" | grep -Fxq -- "$f"; then echo "$f written, but should not be"; fail=1; fi
done <<< "$written"
while IFS= read -r f; do
    [ -z "$f" ] && continue
    if [ ! -f "$work/$f" ]; then echo "$f not written"; fail=1
    elif ! cmp -s "$work/$f" "$case_dir/expected/files/$f"; then echo "$f differs"; fail=1; fi
done <<< "$expected"

if [ $fail = 0 ]; then echo "PASS $name"; else echo "FAIL $name"; fi
exit $fail
