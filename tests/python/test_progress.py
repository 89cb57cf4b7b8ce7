"""Progress reports, stopping a run from its callable, and other Python
threads running while the engine works."""

import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import quorvex
from conftest import QUORVEX, raw_volume

STEPS = ["octave", "diff", "peaks", "keypoints", "subsample", "done"]


def test_steps_come_in_order_with_the_keypoints_of_each_octave(blobs):
    path, _ = blobs
    steps = []
    found = quorvex.detect(raw_volume(path), progress=steps.append)
    assert all(isinstance(step, quorvex.Progress) for step in steps)
    octaves = steps[-1].octave
    expected = [(o, stage) for o in range(octaves) for stage in STEPS] + [(octaves, "octave")]
    assert [(s.octave, s.stage) for s in steps] == expected
    counts = [s.keypoints for s in steps if s.stage == "keypoints"]
    assert counts == list(np.bincount(found.octave, minlength=octaves))
    assert all(s.message is None for s in steps)


@pytest.mark.parametrize("stop_at", [(0, "octave"), (0, "keypoints"), (1, "diff")])
def test_returning_false_stops_the_run_with_cancelled(blobs, stop_at):
    path, _ = blobs
    seen = []

    def stop(step):
        seen.append((step.octave, step.stage))
        return (step.octave, step.stage) != stop_at

    with pytest.raises(quorvex.Cancelled):
        quorvex.detect(raw_volume(path), progress=stop)
    assert seen[-1] == stop_at
    # A None or any other answer but False goes on.
    assert len(quorvex.detect(raw_volume(path), progress=lambda step: None)) > 0


def test_an_exception_in_the_callable_stops_the_run_and_propagates(blobs):
    path, _ = blobs

    class Stop(Exception):
        pass

    def fail(step):
        if step.stage == "peaks":
            raise Stop("from the callable")

    with pytest.raises(Stop, match="from the callable"):
        quorvex.detect(raw_volume(path), progress=fail)


def test_plain_text_progress_is_the_programs_console(blobs, monkeypatch, capsys, tmp_path):
    path, _ = blobs
    monkeypatch.setitem(sys.modules, "tqdm", None)  # as if tqdm were not installed
    quorvex.detect(raw_volume(path), progress=True)
    shown = capsys.readouterr().err
    console = subprocess.run([str(QUORVEX), str(path), "k.key"], cwd=tmp_path, capture_output=True,
                             text=True, check=True).stdout
    # The program's first line names the input; its last step ends the line
    # without a line break, which the module adds.
    assert shown == console.split("\n", 1)[1] + "\n"


def test_progress_bar_through_tqdm(blobs, capsys):
    pytest.importorskip("tqdm", reason="tqdm (Debian python3-tqdm) is not installed")
    path, _ = blobs
    found = quorvex.detect(raw_volume(path), progress=True)
    shown = capsys.readouterr().err
    assert "octave 0: done" in shown and f"keypoints={len(found)}" in shown


def test_progress_must_be_callable():
    with pytest.raises(TypeError):
        quorvex.detect(np.zeros((8, 8, 8), np.float32), progress="yes")


def test_other_threads_run_while_the_engine_works():
    # A volume large enough to take a good fraction of a second.
    volume = np.random.default_rng(3).random((160, 160, 160), np.float32).T
    done = threading.Event()
    result = {}

    def run():
        start = time.perf_counter()
        result["found"] = quorvex.detect(volume)
        result["seconds"] = time.perf_counter() - start
        done.set()

    worker = threading.Thread(target=run)
    worker.start()
    ticks = 0
    while not done.is_set():
        ticks += 1
        done.wait(0.002)
    worker.join()
    # With the GIL held by the run, this thread would wake only when it ends.
    assert result["seconds"] > 0.05
    assert ticks >= result["seconds"] / 0.002 * 0.25


def test_two_threads_detect_at_once_with_the_same_result(blobs):
    path, _ = blobs
    volume = raw_volume(path)
    expected = quorvex.detect(volume)
    results = [None, None]

    def run(i):
        results[i] = quorvex.detect(np.array(volume, order="F"), threads=1)

    workers = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for found in results:
        assert np.array_equal(found.xyz, expected.xyz) and np.array_equal(found.frame, expected.frame)
