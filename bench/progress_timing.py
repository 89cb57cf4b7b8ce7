"""When progress reports arrive during a run, and how long cancelling takes.

    python3 bench/progress_timing.py [--size N] [--threads T]

Runs quorvex.detect on a blob volume of N^3 voxels (default 256) three
times: once without a progress callable (the run's own time), once with a
callable that records time.perf_counter() and the stage (and the fraction,
where the module reports one) of every call, and once with a callable that
returns False at its first call. Prints when the calls arrive relative to
the run and how long the cancelled run took from its start and from the
first call.
"""

import argparse
import time

import numpy as np

import quorvex


def blob_volume(n, seed=7):
    """Gaussian blobs of either sign and a little noise, in [x, y, z] order."""
    rng = np.random.default_rng(seed)
    axis = np.arange(n, dtype=np.float32)
    volume = rng.uniform(-0.05, 0.05, size=(n, n, n)).astype(np.float32)
    for _ in range(max(1, n ** 3 // 40000)):
        centre = rng.uniform(0, n, size=3)
        sigma = rng.uniform(1.5, 4.0)
        sign = 1.0 if rng.uniform() < 0.5 else -1.0
        gx, gy, gz = (np.exp(-((axis - c) ** 2) / (2 * sigma * sigma)) for c in centre)
        # Only the box within 4 sigma of the centre is touched.
        lo = np.maximum(0, (centre - 4 * sigma).astype(int))
        hi = np.minimum(n, (centre + 4 * sigma).astype(int) + 1)
        box = np.einsum("i,j,k->ijk", gx[lo[0]:hi[0]], gy[lo[1]:hi[1]], gz[lo[2]:hi[2]])
        volume[lo[0]:hi[0], lo[1]:hi[1], lo[2]:hi[2]] += np.float32(sign) * box.astype(np.float32)
    return volume


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--threads", type=int, default=None)
    args = parser.parse_args()
    volume = blob_volume(args.size)

    start = time.perf_counter()
    quorvex.detect(volume, threads=args.threads)
    plain = time.perf_counter() - start
    print(f"{args.size}^3, threads {args.threads or 'default'}: run without progress {plain:.3f} s")

    calls = []

    def record(progress):
        calls.append((time.perf_counter(), progress.stage, getattr(progress, "fraction", None)))
        return True

    start = time.perf_counter()
    quorvex.detect(volume, threads=args.threads, progress=record)
    end = time.perf_counter()
    run = end - start
    print(f"run with a recording progress callable: {run:.3f} s, {len(calls)} calls")
    if calls:
        first, last = calls[0][0] - start, calls[-1][0] - start
        print(f"  first call at {first:.3f} s ({100 * first / run:.0f}% of the run), "
              f"last at {last:.3f} s ({100 * last / run:.0f}%)")
        gaps = [b[0] - a[0] for a, b in zip(calls, calls[1:])]
        lead = calls[0][0] - start
        print(f"  longest wait for a call: {max([lead] + gaps):.3f} s "
              f"(before the first call {lead:.3f} s, after the last {end - calls[-1][0]:.3f} s)")
        for at, stage, fraction in calls:
            shown = "" if fraction is None else f" fraction {fraction:.3f}"
            print(f"    {at - start:8.4f} s  {stage}{shown}")

    first_call = []

    def stop(progress):
        first_call.append(time.perf_counter())
        return False

    start = time.perf_counter()
    try:
        quorvex.detect(volume, threads=args.threads, progress=stop)
        print("cancelling: the run was not stopped")
    except quorvex.Cancelled:
        end = time.perf_counter()
        after = f", {end - first_call[0]:.3f} s after the first call" if first_call else ""
        print(f"cancelling at the first call: Cancelled after {end - start:.3f} s "
              f"({100 * (end - start) / plain:.0f}% of a whole run){after}")


if __name__ == "__main__":
    main()
