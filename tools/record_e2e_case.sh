#!/usr/bin/env bash
# record_e2e_case.sh QUORVEX MAKE_VOLUME CASE_DIR
#
# Records CASE_DIR/expected for an end-to-end case from a run of the given
# program: its standard output, exit status and the files it writes. Use it
# only with a build that passes every conformance case, and review the diff.
set -eu
bin=$(realpath "$1") gen=$(realpath "$2") case_dir=$(cd "$3" && pwd)
work=$(mktemp -d -t quorvex-record.XXXXXX)
trap 'rm -rf "$work"' EXIT
(cd "$case_dir" && tar --exclude=./expected --exclude=./args --exclude=./setup -cf - .) | (cd "$work" && tar -xf -)
[ -f "$case_dir/setup" ] && (cd "$work" && MAKE_VOLUME=$gen bash -e "$case_dir/setup")
(cd "$work" && find . -type f | LC_ALL=C sort) > "$work.before"
args=()
while IFS= read -r -d '' a; do args+=("$a"); done < <(xargs -r printf '%s\0' < "$case_dir/args")
set +e
(cd "$work" && "$bin" "${args[@]}" > "$work.stdout" 2> /dev/null < /dev/null)
status=$?
set -e
rm -rf "$case_dir/expected"
mkdir -p "$case_dir/expected/files"
mv "$work.stdout" "$case_dir/expected/stdout"
echo "$status" > "$case_dir/expected/status"
(cd "$work" && find . -type f | LC_ALL=C sort) | LC_ALL=C comm -13 "$work.before" - | while IFS= read -r f; do
    mkdir -p "$case_dir/expected/files/$(dirname "$f")"
    cp "$work/$f" "$case_dir/expected/files/$f"
done
rm -f "$work.before"
echo "recorded $(basename "$case_dir"): status $status, $(find "$case_dir/expected/files" -type f | wc -l) files"
