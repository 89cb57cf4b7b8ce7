#!/bin/bash
# Installs the build into a temporary prefix with `cmake --install`, then runs
# the installed programs from elsewhere: the installed quorvex must write the
# same keypoint file as the built one, quorvex-view must draw it, and the man
# pages must be in place and render without warnings. The installed library
# must serve a program of one's own: the example in examples/, built by its
# own CMake project against the installed tree (find_package) and once more
# with pkg-config, writes the very keypoint file the program writes.
#
#   install_test.sh BUILD_DIR SOURCE_DIR [EXAMPLE_FLAGS]
#
# EXAMPLE_FLAGS are compiler flags for the example, the sanitizers of a
# sanitizer build, whose library needs them in the program too.
set -u
build=$(realpath "$1")
source=$(realpath "$2")
example_flags=${3:-}
. "$(dirname "$0")/test_lib.sh"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
prefix="$scratch/prefix with space"
cmake --install "$build" --prefix "$prefix" > install.log 2>&1 || { cat install.log; exit 1; }

for program in quorvex quorvex-view quorvex-report; do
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

# The library as another program finds it.
for header in quorvex.h version.h detect.h load.h keypoint.h volume.h errors.h export.h; do
    [ -f "$prefix/include/quorvex/$header" ] || fail "no installed header quorvex/$header"
done
library=$(find "$prefix" -name libquorvex.so | head -n 1)
[ -n "$library" ] || fail "no libquorvex.so under the prefix"
libdir=$(dirname "$library")
[ -f "$libdir/cmake/quorvex/quorvexConfig.cmake" ] || fail "no quorvexConfig.cmake"
[ -f "$libdir/cmake/quorvex/quorvexConfigVersion.cmake" ] || fail "no quorvexConfigVersion.cmake"
[ -f "$libdir/pkgconfig/quorvex.pc" ] || fail "no quorvex.pc"

example="$source/examples/detect_keypoints"
if cmake -S "$example" -B example-build -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS="$example_flags" > example.log 2>&1 &&
    cmake --build example-build >> example.log 2>&1; then
    mkdir example-run
    (cd example-run && ../example-build/detect_keypoints ../vol.nii.gz vol.key > out.txt 2>&1) ||
        fail "the example ended with an error: $(cat example-run/out.txt)"
    cmp -s built/vol.key example-run/vol.key || fail "the example wrote other keypoints than quorvex"
    grep -q '^octave 0: [0-9]* keypoints$' example-run/out.txt || fail "the example reported no octave: $(cat example-run/out.txt)"
    grep -q '^the first lies at ' example-run/out.txt || fail "the example found no affine in the NIfTI image"
    [ "$(ls example-run)" = "$(printf 'out.txt\nvol.key')" ] || fail "the example wrote more than its keypoint file: $(ls example-run)"
else
    fail "the example does not build against the installed tree: $(tail -n 20 example.log)"
fi

# pkg-config gives the flags; its output escapes the blanks of the prefix,
# which eval reads back.
if flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs quorvex); then
    if eval "g++ -std=c++17 \$example_flags -o pkg-example \"\$example/detect_keypoints.cpp\" $flags -Wl,-rpath,\"\$libdir\"" > pkg.log 2>&1; then
        mkdir pkg-run
        (cd pkg-run && ../pkg-example ../vol.nii.gz vol.key > out.txt 2>&1) || fail "the pkg-config build failed to run"
        cmp -s built/vol.key pkg-run/vol.key || fail "the pkg-config build wrote other keypoints than quorvex"
    else
        fail "the example does not build with pkg-config's flags ($flags): $(cat pkg.log)"
    fi
else
    fail "pkg-config does not know quorvex"
fi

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
check_page "$prefix/share/man/man1/quorvex-report.1" NAME SYNOPSIS DESCRIPTION "RESULTS FOLDER" OUTLIERS OPTIONS \
    OUTPUT "EXIT STATUS"

[ "$failures" -eq 0 ] || exit 1
echo "install: ok"
