#!/usr/bin/python3
"""bench/python_vs_library/run.py [BUILD] [--size N] [--rounds R] [--repeats K] [--threads T]

quorvex.detect through Python beside the library's detect called from C++
(BUILD/python/quorvex_detect_timing), on the same N^3 float32 volume of
blobs (x fastest, so the module takes it without a copy), in alternating
processes: R rounds of K runs each side. Prints the median wall-clock
and processor time (all threads) of each side and their ratios, and the
median peak memory a run adds to its process (the peak resident size during the run less the resident size
before it; the input volume is resident before either run).
"""

import argparse
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

PYTHON_SIDE = """
import resource, sys, time
import numpy as np
import quorvex

def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime

def status_kib(key):
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) for l in status if l.startswith(key + ":"))

n, raw, repeats = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
volume = np.fromfile(raw, dtype="<f4", count=n ** 3).reshape((n, n, n), order="F")
for _ in range(repeats):
    rss = status_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5\\n")
    cpu_start = cpu_seconds()
    start = time.perf_counter()
    found = quorvex.detect(volume)
    seconds = time.perf_counter() - start
    cpu = cpu_seconds() - cpu_start
    print(f"seconds {seconds:.6f} cpu_seconds {cpu:.6f} keypoints {len(found)} rss_kib {rss} peak_kib {status_kib('VmHWM')}", flush=True)
"""


def runs(command, env=None):
    out = subprocess.run(command, capture_output=True, text=True, check=True, env=env).stdout
    results = []
    for line in out.splitlines():
        fields = line.split()
        values = dict(zip(fields[::2], fields[1::2]))
        results.append((float(values["seconds"]), float(values["cpu_seconds"]), int(values["keypoints"]),
                        int(values["peak_kib"]) - int(values["rss_kib"])))
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--size", type=int, default=256)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=0, help="OMP_NUM_THREADS for both sides; 0: unset")
    arguments = parser.parse_args()
    build = Path(arguments.build).resolve()
    n = arguments.size
    env = {"PATH": "/usr/bin:/bin"}
    if arguments.threads:
        env["OMP_NUM_THREADS"] = str(arguments.threads)
    python_env = dict(env, PYTHONPATH=str(build / "python"))

    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([str(build / "make_volume"), "blobs", str(n), str(n), str(n), "volume",
                        "--seed", "3", "--count", str(n * 2)], cwd=folder, check=True, stdout=subprocess.DEVNULL)
        raw = str(Path(folder) / "volume.bin")
        library, module = [], []
        for _ in range(arguments.rounds):
            library += runs([str(build / "python" / "quorvex_detect_timing"), str(n), str(n), str(n), raw,
                             str(arguments.repeats)], env=env)
            module += runs(["/usr/bin/python3", "-c", PYTHON_SIDE, str(n), raw, str(arguments.repeats)],
                           env=python_env)

    counts = {r[2] for r in library + module}
    if len(counts) != 1:
        sys.exit(f"the two sides found different numbers of keypoints: {sorted(counts)}")

    def medians(results):
        return [statistics.median(r[i] for r in results) for i in (0, 1, 3)]

    library_wall, library_cpu, library_peak = medians(library)
    module_wall, module_cpu, module_peak = medians(module)
    print(f"detect on a {n}^3 float32 volume of blobs ({counts.pop()} keypoints), "
          f"{len(library)} runs each side, threads {arguments.threads or 'as OpenMP decides'}; medians:")
    print(f"                       wall (s)   processor (s)   peak added (MiB)")
    print(f"  library from C++     {library_wall:8.3f}   {library_cpu:13.3f}   {library_peak / 1024:16.1f}")
    print(f"  quorvex from Python  {module_wall:8.3f}   {module_cpu:13.3f}   {module_peak / 1024:16.1f}")
    print(f"  Python / C++         {module_wall / library_wall:8.3f}   {module_cpu / library_cpu:13.3f}   "
          f"{module_peak / library_peak:16.3f}")


if __name__ == "__main__":
    main()
