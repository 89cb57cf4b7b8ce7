"""Ctrl-C stops a long run within a fraction of a second, through the
engine's cancellation, and leaves nothing behind."""

import os
import signal
import subprocess
import time

import pytest

from conftest import PYTHON, python_env

# A run of about one and a half seconds on two cores: 448^3 float32 samples.
LONG_RUN = """
import sys, time
import numpy as np
import quorvex

volume = np.zeros((448, 448, 448), np.float32, order="F")
volume[::9, ::7, ::5] = 1.0
print("started", flush=True)
try:
    quorvex.detect(volume, progress=eval(sys.argv[1]))
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
    sys.exit(0)
print("finished", time.monotonic(), flush=True)
"""


# The engine checks between its pieces of work (at most a slab's work
# apart); the run must stop within a second in an optimised build, within
# ten in a Debug build with the sanitizers.
LATENCY_LIMIT = 10.0 if os.environ.get("QUORVEX_SLOW_BUILD") == "1" else 1.0


@pytest.mark.parametrize("progress", ["None", "True", "lambda step: None"])
@pytest.mark.parametrize("delay", [0.05, 0.5])
def test_ctrl_c_stops_a_long_run_within_a_second(delay, progress):
    """Without a report, with the progress bar (which hears the working ticks
    too) and with a callable."""
    process = subprocess.Popen([PYTHON, "-c", LONG_RUN, progress], env=python_env(), stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline().strip() == "started"
        time.sleep(delay)
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, err
    word, when = out.split()
    assert word == "interrupted", "the run ended before the signal: make the volume larger"
    assert float(when) - sent < LATENCY_LIMIT
    if progress == "True":
        # The bar was closed where it stood, short of the end, on a line of its own.
        assert err.endswith("\n") and "%|" in err, err
        assert "100%" not in err.rstrip("\n").rsplit("\r", 1)[-1], err


# Runs stopped by Ctrl-C one after another: the process's resident size
# stays where the first run left it (a run's working set is ~500 MiB here).
REPEATED = """
import os, signal, threading
import numpy as np
import quorvex

def resident_mib():
    with open("/proc/self/status") as status:
        return next(int(l.split()[1]) for l in status if l.startswith("VmRSS:")) / 1024

volume = np.random.default_rng(2).random((320, 320, 320), np.float32).T
sizes = []
for delay in (0.3, 0.1, 0.2, 0.4, 0.15, 0.35):
    timer = threading.Timer(delay, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        quorvex.detect(volume, keep_patches=True)
        timer.cancel()
        print("finished")
    except KeyboardInterrupt:
        sizes.append(resident_mib())
    timer.join()
print(len(sizes), max(sizes) - sizes[0])
found = quorvex.detect(volume)
print("ran again", len(found))
"""


def test_repeated_interrupts_leak_nothing():
    run = subprocess.run([PYTHON, "-c", REPEATED], env=python_env(), capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.split("\n")
    assert "finished" not in lines, "a run ended before its signal: make the volume larger"
    count, growth = lines[0].split()
    assert int(count) == 6
    # The address sanitizer keeps freed blocks in its quarantine (256 MiB)
    # before it reuses them, so there the resident size grows by up to that
    # much without anything being lost.
    limit = 32.0 if os.environ.get("QUORVEX_SLOW_BUILD") != "1" else 32.0 + 256.0
    assert float(growth) < limit
    assert lines[1].startswith("ran again ")
