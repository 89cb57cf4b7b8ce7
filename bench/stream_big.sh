#!/usr/bin/env bash
# stream_big.sh BUILD [FOLDER]
#
# The 2048 x 2048 x 1024 float32 volume (16 GiB of raw samples with its
# description, made in FOLDER, default a temporary folder under TMPDIR, and
# removed at the end): the planes of a 512^3 blob volume tiled 4 x 4 in x and
# y and twice in z. Then, one after the other:
#   - the library reading it by slabs (bench/stream_depth --file) under the
#     default memory budget, which splits these planes into two strips: wall
#     time and peak resident memory (GNU time);
#   - the same with planes kept whole (a budget of 1 TB), for comparison;
#   - Python's quorvex.detect on a NumPy memory map of the same file: wall
#     time and the peak of its anonymous memory (sampled), which leaves out
#     the mapped file's pages.
# The three keypoint files must be the same bytes. The library runs keep
# their keypoints to write them (about 80 bytes each, some 140 MB here).
# BUILD is a build folder configured with -DQUORVEX_BUILD_BENCHMARKS=ON and
# the Python module. Needs 17 GB of disk.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 BUILD [FOLDER]" >&2; exit 2; }
build=$(realpath "$1")
work=${2:-$(mktemp -d -t quorvex-big.XXXXXX)}
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

"$build/make_volume" blobs 512 512 512 "$work/small" --seed 7 --count $((512 * 512 * 512 / 6554)) > /dev/null
/usr/bin/python3 - "$work" <<'PY'
import sys
import numpy as np
work = sys.argv[1]
small = np.memmap(f"{work}/small.bin", dtype="<f4", mode="r", shape=(512, 512, 512))  # [z, y, x]
with open(f"{work}/big.bin", "wb") as out:
    for z in range(1024):
        out.write(np.tile(small[z % 512], (4, 4)).astype("<f4").tobytes())
with open(f"{work}/big.txt", "w") as description:
    description.write("Features: 1\nx: 2048\ny: 2048\nz: 1024\ndata: big.bin\n")
PY

cd "$work"
library() {
    local label=$1
    shift
    /usr/bin/time -f "%e %M" -o time.txt "$build/bench/stream_depth" --file big.txt "$@" > /dev/null
    read -r seconds kb < time.txt
    printf "library, 2048 x 2048 x 1024 by slabs, %s: %.1f s, peak RSS %d MB\n" "$label" "$seconds" $((kb / 1024))
}
library "default budget (two strips)" --keys split.key
library "planes whole" --budget 1000000000000 --keys whole.key

PYTHONPATH="$build/python" /usr/bin/python3 - <<'PY'
import threading, time
import numpy as np
import quorvex

def anonymous_kib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("RssAnon:"))

peak = [anonymous_kib()]
done = threading.Event()
def sample():
    while not done.wait(0.1):
        peak[0] = max(peak[0], anonymous_kib())
sampler = threading.Thread(target=sample)
sampler.start()
start = time.monotonic()
volume = np.memmap("big.bin", dtype="<f4", mode="r", shape=(1024, 2048, 2048))  # [z, y, x]
found = quorvex.detect(volume, axes="zyx")
seconds = time.monotonic() - start
done.set()
sampler.join()
print(f"python, memory map of the same file: {seconds:.1f} s, {len(found)} keypoints, "
      f"peak anonymous memory {peak[0] // 1024} MB")
found.to_file("python.key")
PY
cmp split.key whole.key && cmp split.key python.key && echo "the three keypoint files are the same bytes"
