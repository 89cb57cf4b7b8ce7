"""Progress of a run: the records a progress callable receives, the
exception of a run it stopped, and the bar of ``progress=True``."""

from __future__ import annotations

import sys
from typing import Any, NamedTuple, Optional

from . import _quorvex

Cancelled = _quorvex.Cancelled
Cancelled.__doc__ = "A run stopped because its progress callable returned False."
Cancelled.__module__ = "quorvex"


class _Step(NamedTuple):
    octave: int
    stage: str
    keypoints: int
    message: Optional[str]


class Progress(_Step):
    """One step of a run, as a progress callable receives it.

    A tuple of four ``(octave, stage, keypoints, message)``, with the share
    of the run's work done as the attribute ``fraction`` beside them.

    Attributes
    ----------
    octave : int
        The octave the step belongs to, from 0; octave n works on voxels
        2**n input voxels wide.
    stage : str
        In the order the steps come for each octave: ``"octave"`` (its
        Gaussian levels are made), ``"diff"``, ``"peaks"``, ``"keypoints"``
        (all its keypoints are found), ``"subsample"``, ``"done"``; a run ends
        with an ``"octave"`` step for the octave too small to process.
        ``"message"`` is a one-line note of a numerical fall-back.
        ``"working"`` is a tick in the middle of a step, with a new
        fraction and nothing else, at least every hundredth of the work or
        tenth of a second; a progress callable whose attribute ``ticks`` is
        False does not receive these.
    keypoints : int
        For ``"keypoints"``, how many the octave added; otherwise 0.
    message : str or None
        For ``"message"``, the note; otherwise None.
    fraction : float
        The share of the run's work done when the step is reported, from 0
        to 1; it never falls from one step to the next. Not one of the
        tuple's items, so a Progress still unpacks into the four above.
    """

    fraction: float = 0.0

    def __new__(cls, octave: int, stage: str, keypoints: int, message: Optional[str],
                fraction: float = 0.0) -> "Progress":
        step = super().__new__(cls, octave, stage, keypoints, message)
        step.fraction = float(fraction)
        return step

    def __getnewargs__(self) -> tuple:
        return (*self, self.fraction)

    def _replace(self, **changes: Any) -> "Progress":
        fraction = changes.pop("fraction", self.fraction)
        return Progress(*_Step._replace(self, **changes), fraction)

    def __repr__(self) -> str:
        return (f"Progress(octave={self.octave!r}, stage={self.stage!r}, keypoints={self.keypoints!r}, "
                f"message={self.message!r}, fraction={self.fraction!r})")


Progress.__module__ = "quorvex"

#: The console words of each step, as the quorvex program prints them.
_CONSOLE = {
    "octave": "Scale {octave}: blur...",
    "diff": "diff...",
    "peaks": "peaks...",
    "keypoints": "{keypoints}...",
    "subsample": "subsample...",
    "done": "done.\n",
}


def percent_bar(description: str) -> Any:
    """A tqdm bar on stderr from 0 to 100 (%), or None without tqdm."""
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm(total=100, desc=description, unit="%", file=sys.stderr, leave=True,
                bar_format="{desc}{percentage:3.0f}%|{bar}| [{elapsed}<{remaining}{postfix}]")


class ProgressBar:
    """progress=True: a tqdm bar on stderr from 0 to 100 % of the run's work,
    moved by the fraction of every report (the working ticks between steps
    included), with the current step and the keypoints found so far beside
    it; the quorvex program's console lines when tqdm is not installed.
    close() ends it: at 100 % when the run finished, where it stood when the
    run failed or was stopped."""

    #: The bar hears the working ticks between steps too.
    ticks = True

    def __init__(self) -> None:
        self._bar = percent_bar("quorvex")
        self._found = 0
        self._percent = 0.0

    def __call__(self, step: Progress) -> None:
        if self._bar is None:
            if step.stage in _CONSOLE:
                sys.stderr.write(_CONSOLE[step.stage].format(octave=step.octave, keypoints=step.keypoints))
                sys.stderr.flush()
            elif step.stage == "message":
                sys.stderr.write(step.message or "")
                sys.stderr.flush()
            return
        if step.stage == "message":
            self._bar.write((step.message or "").rstrip("\n"), file=sys.stderr)
            return
        if step.stage == "keypoints":
            self._found += step.keypoints
            self._bar.set_postfix(keypoints=self._found)
        if step.stage != "working":
            self._bar.set_description(f"octave {step.octave}: {step.stage}")
        self._advance(100.0 * step.fraction)

    def _advance(self, percent: float) -> None:
        # Only forward, and never past the end, whatever a report says.
        if not percent > self._percent:
            return
        percent = min(100.0, percent)
        self._bar.update(percent - self._percent)
        self._percent = percent

    def close(self, finished: bool) -> None:
        if self._bar is None:
            sys.stderr.write("\n")
            return
        if finished:
            self._advance(100.0)
        self._bar.close()
