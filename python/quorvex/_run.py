"""The options of a run, from the keyword arguments of detect and
detect_file to the extension's one options object, and the run itself with
its progress bar closed whatever way it ends."""

from __future__ import annotations

import numbers
import operator
from typing import Any, Callable, Optional, Tuple

from . import _quorvex
from ._progress import Progress, ProgressBar


def thread_count(threads: Optional[int]) -> Optional[int]:
    """threads checked: None, or an integer of at least 1."""
    if threads is None:
        return None
    if isinstance(threads, bool):
        raise TypeError("threads must be an integer or None")
    count = operator.index(threads)
    if count < 1:
        raise ValueError(f"threads must be None or at least 1, not {count}")
    return count


def memory_budget_bytes(memory_budget: Optional[int]) -> int:
    """The engine's memory budget in bytes; 0 for its default."""
    if memory_budget is None:
        return 0
    if isinstance(memory_budget, bool) or not isinstance(memory_budget, numbers.Integral) or memory_budget < 1:
        raise ValueError("memory_budget must be None or a positive number of bytes")
    return min(int(memory_budget), 2**64 - 1)


def run_options(*, threads: Optional[int], progress: Any, reference: Any, keep_patches: Any,
                memory_budget: Optional[int]) -> Tuple[Any, Optional[ProgressBar]]:
    """The extension's options of a run and the progress bar to close after
    it (progress=True), from detect's keyword arguments."""
    budget = memory_budget_bytes(memory_budget)
    count = thread_count(threads)
    if not (progress is None or isinstance(progress, bool) or callable(progress)):
        raise TypeError("progress must be a callable, True or None")
    options = _quorvex.Options(threads=count or 0, reference=bool(reference), keep_patches=bool(keep_patches),
                               memory_budget=budget)
    # The bar last, once nothing can fail before the run that closes it.
    bar = None
    if progress is True:
        bar = ProgressBar()
        report: Callable[[Progress], Any] = bar
    elif progress is None or progress is False:
        return options, None
    else:
        report = progress
    # A callable hears the working reports between steps too (so that it can
    # move a display and stop a run at any time), unless its attribute ticks
    # is False.
    options.ticks = getattr(report, "ticks", True) is not False

    def callback(octave: int, stage: str, keypoints: int, message: Optional[str], fraction: float) -> Any:
        return report(Progress(octave, stage, keypoints, message, fraction))

    options.progress = callback
    return options, bar


def run(entry: Callable[..., Any], *leading: Any, **keywords: Any) -> Any:
    """entry(*leading, options): one of the extension's detect entries with
    the run's options from detect's keyword arguments; a progress bar is
    closed afterwards, also when the run fails or is stopped."""
    options, bar = run_options(**keywords)
    if bar is None:
        return entry(*leading, options)
    finished = False
    try:
        result = entry(*leading, options)
        finished = True
        return result
    finally:
        bar.close(finished)
