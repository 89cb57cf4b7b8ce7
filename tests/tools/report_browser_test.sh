#!/bin/bash
# The report of a small batch opened in headless Chromium: the Slurm script
# run task by task on five volumes (one broken, one without keypoints), then
# quorvex-report on its results folder. The DOM Chromium dumps must hold the
# rows, the flags and the failure's message, with JavaScript on (the table
# becomes sortable) and off (the same table, no sort buttons); screenshots
# with JavaScript on and off must show the flagged rows and a volume's
# pictures drawn (tests/tools/screenshot_check.py).
#
#   report_browser_test.sh BUILD_DIR SOURCE_DIR
#
# Chromium runs offline, in a fresh profile, in a process group of its own
# that is killed when the test ends however it ends.
set -u
build=$(realpath "$1")
source=$(realpath "$2")
. "$(dirname "$0")/test_lib.sh"

browser=$(command -v chromium || true)
if [ -z "$browser" ]; then
    echo "FAIL: chromium is not installed (make test installs it when run as root)"
    exit 1
fi
python=/usr/bin/python3

scratch=$(mktemp -d)
group=""
cleanup() {
    if [ -n "$group" ]; then kill -KILL -- "-$group" 2> /dev/null; fi
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
cd "$scratch" || exit 1
export PATH="$build:$PATH"

# Runs Chromium with the given flags in a fresh profile, in a new session
# (its own process group) under a timeout, and waits for the whole group to
# end. With JS=off the profile blocks JavaScript on every page: Chromium's
# --blink-settings=scriptEnabled=false gives neither a DOM dump nor a
# screenshot in this headless mode, the profile's content setting gives both.
chromium_run() {
    local profile
    profile=$(mktemp -d "$scratch/profile.XXXXXX")
    if [ "${JS:-on}" = off ]; then
        mkdir "$profile/Default"
        printf '{"profile":{"default_content_setting_values":{"javascript":2}}}\n' > "$profile/Default/Preferences"
    fi
    setsid timeout -k 5 90 "$browser" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
        --disable-background-networking --disable-component-update --disable-sync \
        --user-data-dir="$profile" "$@" 2> /dev/null &
    group=$!
    wait "$group"
    local status=$?
    kill -KILL -- "-$group" 2> /dev/null
    group=""
    return "$status"
}

mkdir scans
(cd scans &&
    make_volume blobs 48 48 40 alpha --seed 4 --count 30 --nifti &&
    make_volume blobs 44 40 36 beta --seed 11 --count 24 --nifti &&
    make_volume blobs 40 40 40 delta --seed 2 --count 28 --nifti &&
    make_volume constant 24 24 24 flat --nifti) > /dev/null || exit 1
printf 'not a volume\n' | gzip > scans/gamma.nii.gz
ls "$scratch"/scans/*.nii.gz > volumes.txt
for task in 1 2 3 4 5; do
    SLURM_ARRAY_TASK_ID=$task bash "$source/tools/quorvex-slurm.sh" volumes.txt results > /dev/null 2>&1
done
[ -s results/failed.txt ] || fail "the batch lists no failure"

quorvex-report results report.html --volumes volumes.txt > report.out 2> report.err
status=$?
[ "$status" -eq 0 ] || fail "quorvex-report ended with status $status: $(cat report.err)"
grep -q '^Wrote report.html: 5 volumes, 1 without keypoint file, [2-9] flagged$' report.out ||
    fail "unexpected summary: $(cat report.out)"

# Nothing for the browser to fetch.
for fetch in '<link' 'src="http' 'src="//' 'url(' '@import' '<script src'; do
    ! grep -qF "$fetch" report.html || fail "the page fetches something: $fetch"
done

# The DOM as Chromium builds it, with JavaScript on and off; rows are
# checked one by one from the dumps.
check_dom() {
    local what=$1 dom=$2 rows pictures
    rows=$(grep -o '<tr id="row-v[0-9]*"' "$dom" | wc -l)
    [ "$rows" -eq 5 ] || fail "$what: $rows rows instead of 5"
    # gamma: failed, flagged, with quorvex's message from its console output.
    grep -q '<tr id="row-v[0-9]*" class="failed flagged">.*>gamma</a>.*<td class="flag">failed</td><td class="message">Error: could not open input file: [^<]*gamma.nii.gz</td></tr>' "$dom" ||
        fail "$what: the failed volume's row, flag or message is missing"
    grep -q 'class="ok flagged">.*>flat</a>.*<td class="flag">no keypoints</td>' "$dom" ||
        fail "$what: the volume without keypoints is not flagged"
    for name in alpha beta delta; do
        grep -q "<tr id=\"row-v[0-9]*\" class=\"ok\">.*>$name</a></td><td class=\"status\">ok</td><td class=\"count\" data-sort=\"[1-9][0-9]*\">" "$dom" ||
            fail "$what: no row of $name with its keypoints"
    done
    grep -q 'id="rule"' "$dom" || fail "$what: the outlier rule is not stated"
    grep -q '<svg[^>]*id="scales"' "$dom" || fail "$what: no histogram"
    pictures=$(grep -o '<img [^>]*src="data:image/png;base64,' "$dom" | wc -l)
    [ "$pictures" -eq 20 ] || fail "$what: $pictures pictures instead of 4 volumes x 5 slices"
}
chromium_run --dump-dom "file://$scratch/report.html" > dom-js.html || fail "chromium --dump-dom failed"
JS=off chromium_run --dump-dom "file://$scratch/report.html" > dom-nojs.html ||
    fail "chromium --dump-dom without JavaScript failed"
check_dom "JavaScript on" dom-js.html
check_dom "JavaScript off" dom-nojs.html
# The script turns the headings into sort buttons; without JavaScript it
# must not have run.
grep -q '<th><button type="button">Keypoints</button></th>' dom-js.html || fail "JavaScript on: no sort buttons"
! grep -q '<button' dom-nojs.html || fail "JavaScript off: the page's script ran"

# Screenshots tall enough to hold the table and the first volume's
# (alpha's) pictures: the table's two flagged rows, the note shown only
# without JavaScript, and a picture with many grey levels and red keypoint
# marks.
for mode in on off; do
    note=absent
    [ "$mode" = off ] && note=present
    JS=$mode chromium_run --screenshot="$scratch/shot-$mode.png" --window-size=1100,1700 \
        "file://$scratch/report.html" > /dev/null || fail "chromium --screenshot (JavaScript $mode) failed"
    if [ ! -s "shot-$mode.png" ]; then
        fail "no screenshot (JavaScript $mode)"
        continue
    fi
    "$python" "$source/tests/tools/screenshot_check.py" "shot-$mode.png" "$note" > "shot-$mode.txt" ||
        fail "JavaScript $mode: $(cat "shot-$mode.txt")"
done

if [ "$failures" -ne 0 ]; then
    echo "--- report.out"; cat report.out
    exit 1
fi
echo "report in the browser: ok (with JavaScript: $(cat shot-on.txt); without: $(cat shot-off.txt))"
