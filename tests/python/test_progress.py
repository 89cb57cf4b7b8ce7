"""Progress reports, stopping a run from its callable, and other Python
threads running while the engine works."""

import pickle
import subprocess
import sys
import threading
import time
import types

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
    # The working reports between the steps carry a fraction alone.
    working = [s for s in steps if s.stage == "working"]
    assert all(s.keypoints == 0 and s.message is None for s in working)
    steps = [s for s in steps if s.stage != "working"]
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
    # A finished run's bar ends full, on a line of its own.
    last = shown.rstrip("\n").rsplit("\r", 1)[-1]
    assert last.startswith("octave ") and ": octave: 100%|" in last, last
    assert shown.endswith("\n")


def test_a_progress_record_is_the_four_tuple_it_was_with_the_fraction_beside():
    step = quorvex.Progress(2, "keypoints", 17, None, 0.25)
    octave, stage, keypoints, message = step  # callables that unpack four still work
    assert (octave, stage, keypoints, message) == (2, "keypoints", 17, None)
    assert step == (2, "keypoints", 17, None) and len(step) == 4
    assert step.fraction == 0.25
    assert quorvex.Progress(0, "diff", 0, None).fraction == 0.0
    assert repr(step) == "Progress(octave=2, stage='keypoints', keypoints=17, message=None, fraction=0.25)"
    for copy in (pickle.loads(pickle.dumps(step)), step._replace()):
        assert copy == step and copy.fraction == 0.25
    moved = step._replace(stage="done", fraction=0.5)
    assert tuple(moved) == (2, "done", 17, None) and moved.fraction == 0.5


class Recorder:
    """A progress callable with the given attribute ticks (none for NO_TICKS)."""

    def __init__(self, ticks):
        if ticks is not NO_TICKS:
            self.ticks = ticks
        self.stages = []

    def __call__(self, step):
        self.stages.append(step.stage)


NO_TICKS = object()


@pytest.mark.parametrize("ticks, heard", [(True, True), (False, False), ("yes", True), (0, True),
                                          (NO_TICKS, True)])
def test_working_reports_reach_every_callable_but_one_that_declines_them(blobs, ticks, heard):
    path, _ = blobs
    report = Recorder(ticks)
    quorvex.detect(raw_volume(path), progress=report)
    assert ("working" in report.stages) == heard
    # The steps are the same either way.
    steps = [s for s in report.stages if s != "working"]
    assert steps[:6] == STEPS and steps[-1] == "octave"


def test_the_fractions_of_a_run_stay_between_0_and_1_and_never_fall(blobs):
    path, _ = blobs
    for run in (lambda report: quorvex.detect(raw_volume(path), progress=report),
                lambda report: quorvex.detect_file(path, progress=report)):
        steps = []
        run(steps.append)
        fractions = [s.fraction for s in steps]
        assert fractions and all(isinstance(f, float) and 0.0 <= f <= 1.0 for f in fractions)
        assert fractions == sorted(fractions)


def test_fractions_rise_during_the_work_and_a_stop_at_the_first_working_report_ends_the_run_early():
    # Smooth noise, deep enough that the work takes a while.
    rng = np.random.default_rng(3)
    volume = rng.standard_normal((160, 72, 72)).astype(np.float32)
    steps = []
    start = time.perf_counter()
    quorvex.detect(volume, axes="zyx", progress=steps.append)
    whole = time.perf_counter() - start
    first_diff = next(i for i, s in enumerate(steps) if s.stage == "diff")
    rising = sorted({s.fraction for s in steps[:first_diff] if 0.0 < s.fraction < 1.0})
    assert len(rising) >= 10, rising
    assert steps[-1].fraction == 1.0

    seen = []

    def stop(step):
        seen.append(step)
        return step.stage != "working"

    start = time.perf_counter()
    with pytest.raises(quorvex.Cancelled):
        quorvex.detect(volume, axes="zyx", progress=stop)
    stopped = time.perf_counter() - start
    assert seen[-1].stage == "working" and seen[-1].fraction < 0.1
    assert stopped < whole / 3, (stopped, whole)


class FakeBar:
    """What ProgressBar asks of tqdm, recorded."""

    made = []

    def __init__(self, total, **options):
        self.total = total
        self.n = 0.0
        self.positions = []
        self.descriptions = []
        self.postfix = {}
        self.written = []
        self.closed = 0
        FakeBar.made.append(self)

    def update(self, n):
        assert n > 0, "the bar is only moved forward"
        self.n += n
        self.positions.append(round(self.n, 6))

    def set_description(self, text):
        self.descriptions.append(text)

    def set_postfix(self, **values):
        self.postfix = values

    def write(self, text, file=None):
        self.written.append(text)

    def close(self):
        self.closed += 1


@pytest.fixture
def fake_tqdm(monkeypatch):
    FakeBar.made = []
    monkeypatch.setitem(sys.modules, "tqdm", types.SimpleNamespace(tqdm=FakeBar))
    return FakeBar.made


def test_the_bar_follows_the_fraction_of_steps_and_working_ticks(fake_tqdm):
    from quorvex._progress import ProgressBar

    bar = ProgressBar()
    for stage, keypoints, fraction in [("octave", 0, 0.0), ("working", 0, 0.1), ("working", 0, 0.05),
                                       ("diff", 0, 0.25), ("keypoints", 7, 0.5), ("working", 0, float("nan")),
                                       ("keypoints", 3, 0.75), ("working", 0, 1.5)]:
        bar(quorvex.Progress(0, stage, keypoints, None, fraction))
    bar(quorvex.Progress(0, "message", 0, "a note\n", 0.0))
    shown = fake_tqdm[0]
    assert shown.total == 100
    # Forward only, whatever a report says, and never past the end.
    assert shown.positions == [10, 25, 50, 75, 100]
    assert shown.descriptions == ["octave 0: octave", "octave 0: diff", "octave 0: keypoints", "octave 0: keypoints"]
    assert shown.postfix == {"keypoints": 10} and shown.written == ["a note"]
    bar.close(finished=True)
    assert shown.closed == 1 and shown.positions[-1] == 100


@pytest.mark.parametrize("finished", [True, False])
def test_closing_the_bar_fills_it_only_for_a_finished_run(fake_tqdm, finished):
    from quorvex._progress import ProgressBar

    bar = ProgressBar()
    bar(quorvex.Progress(0, "peaks", 0, None, 0.4))
    bar.close(finished)
    assert fake_tqdm[0].closed == 1
    assert fake_tqdm[0].n == (100 if finished else 40)


class Interrupting:
    """An array store whose third slab read raises the given exception."""

    def __init__(self, array, error):
        self.array, self.error, self.reads = array, error, 0
        self.shape, self.dtype = array.shape, array.dtype

    def __getitem__(self, index):
        self.reads += 1
        if self.reads == 3:
            raise self.error
        return self.array[index]


@pytest.mark.parametrize("ending, error", [
    ("finished", None),
    ("failed", ValueError("a store's error")),
    ("interrupted", KeyboardInterrupt()),
    ("missing file", FileNotFoundError),
])
def test_the_bar_is_closed_however_the_run_ends(fake_tqdm, blobs, tmp_path, ending, error):
    path, _ = blobs
    volume = raw_volume(path)
    if ending == "finished":
        quorvex.detect(volume, progress=True)
    elif ending == "missing file":
        with pytest.raises(FileNotFoundError):
            quorvex.detect_file(tmp_path / "missing.nii", progress=True)
    else:
        with pytest.raises(type(error)):
            quorvex.detect(Interrupting(volume, error), progress=True)
    assert len(fake_tqdm) == 1 and fake_tqdm[0].closed == 1
    if ending == "finished":
        assert fake_tqdm[0].n == 100
    else:
        assert fake_tqdm[0].n < 100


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


def test_one_options_object_serves_every_entry_of_the_extension(blobs):
    from quorvex import _quorvex

    path, expected_file = blobs
    volume = raw_volume(path)
    defaults = _quorvex.Options()
    assert (defaults.threads, defaults.reference, defaults.keep_patches, defaults.memory_budget,
            defaults.progress, defaults.ticks) == (0, False, False, 0, None, False)
    with pytest.raises(TypeError):
        _quorvex.Options(1)  # keyword-only
    with pytest.raises(TypeError, match="progress"):
        _quorvex.detect(volume, _quorvex.Options(progress="yes"))

    entries = {
        "detect": lambda options: _quorvex.detect(volume, options),
        "detect_slabs": lambda options: _quorvex.detect_slabs(*volume.shape, lambda first, count: np.asfortranarray(
            volume[:, :, first:first + count]), options),
        "detect_path": lambda options: _quorvex.detect_path(str(path), options)[0],
    }
    for name, entry in entries.items():
        for ticks in (False, True):
            reports = []
            options = _quorvex.Options(threads=1, keep_patches=True, progress=lambda *report: reports.append(report),
                                       ticks=ticks)
            found = entry(options)
            assert found["patch"].shape[0] == found["xyz"].shape[0] > 0, name
            assert all(len(r) == 5 and isinstance(r[4], float) for r in reports), name
            stages = {r[1] for r in reports}
            assert set(STEPS) <= stages, name
            # Working ticks reach the callable only when it asks for them.
            assert ("working" in stages) == ticks, (name, ticks)
