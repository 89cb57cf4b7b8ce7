#!/bin/bash
# Installs the build into a temporary prefix with `cmake --install`, then runs
# the installed programs from elsewhere: the installed quorvex must write the
# same keypoint file as the built one, quorvex-view must draw it, and the man
# pages must be in place and render without warnings.
#
#   install_test.sh BUILD_DIR
set -u
build=$(realpath "$1")
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
prefix="$scratch/prefix with space"
cmake --install "$build" --prefix "$prefix" > install.log 2>&1 || { cat install.log; exit 1; }

for program in quorvex quorvex-view; do
    [ -x "$prefix/bin/$program" ] || fail "$prefix/bin/$program is not an installed program"
done
page="$prefix/share/man/man1/quorvex.1"

"$build/make_volume" blobs 40 40 40 vol --seed 2 --count 20 --nifti || exit 1
mkdir built installed
(cd built && "$build/quorvex" ../vol.nii.gz vol.key > console.txt)
(cd installed && env PATH="$prefix/bin:/usr/bin:/bin" quorvex ../vol.nii.gz vol.key > console.txt)
status=$?
[ "$status" -eq 0 ] || fail "the installed quorvex ended with status $status"
cmp -s built/vol.key installed/vol.key || fail "the installed quorvex wrote other keypoints"
cmp -s built/console.txt installed/console.txt || fail "the installed quorvex printed other progress"
grep -q '^Features: [1-9]' installed/vol.key || fail "no keypoints to compare"

"$prefix/bin/quorvex-view" vol.nii.gz installed/vol.key vol.png > view.txt 2>&1 || fail "the installed quorvex-view failed: $(cat view.txt)"
[ "$(head -c 8 vol.png | od -An -tx1 | tr -d ' \n')" = "89504e470d0a1a0a" ] || fail "vol.png is not a PNG file"

# The pages render without warnings and have the sections a reader looks for.
check_page() {
    local page=$1
    shift
    [ -f "$page" ] || { fail "no man page at $page"; return; }
    if command -v man > /dev/null; then
        warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 > rendered.txt)
        [ -z "$warnings" ] || fail "$page renders with warnings: $warnings"
    else
        cp "$page" rendered.txt
    fi
    for section in "$@"; do
        grep -q "^$section\$\|^\.SH \"\?$section\"\?\$" rendered.txt || fail "$page has no $section section"
    done
}
check_page "$page" NAME SYNOPSIS DESCRIPTION OPTIONS "INPUT FORMATS" "OUTPUT FORMAT" "CONSOLE OUTPUT" FILES \
    "EXIT STATUS" EXAMPLES
check_page "$prefix/share/man/man1/quorvex-view.1" NAME SYNOPSIS DESCRIPTION OPTIONS OUTPUT "EXIT STATUS"

[ "$failures" -eq 0 ] || exit 1
echo "install: ok"
