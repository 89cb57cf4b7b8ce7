"""Keypoint files of many volumes, over a dask.distributed cluster or in this
process: quorvex.batch.

Every volume's keypoint file, and the list of failures, is written whole or
not at all by the library's one writer (a temporary in the output folder,
flushed to disk, then renamed over the final name), so a task stopped
anywhere, a worker killed among them, leaves either the finished file or
none. The task of a volume only reads its input and
writes its own output, the same bytes every time, so the scheduler may run
it again on another worker.
"""

from __future__ import annotations

import os
from typing import Any, Callable, Dict, Iterable, List, NamedTuple, Optional, Tuple, Union

from . import _quorvex
from ._api import detect_file
from ._run import thread_count

__all__ = ["Outcome", "batch"]

PathLike = Union[str, "os.PathLike[str]"]

#: Extensions of the inputs the program reads, taken off a file name to name
#: its keypoint file; the longest one that matches goes.
INPUT_EXTENSIONS = (".nii.gz", ".hdr.gz", ".img.gz", ".nii", ".hdr", ".img", ".txt", ".pgm", ".ppm", ".pnm")

#: The list of the volumes that failed, in the output folder.
FAILED_LIST = "failed.txt"


class Outcome(NamedTuple):
    """What became of one volume of a batch.

    Attributes
    ----------
    path : str
        The volume, as it was given.
    status : str
        ``"done"``: its keypoint file was written by this call (also when
        its task was lost with its worker after the file was in place);
        ``"skipped"``: the file was there already and was left alone;
        ``"failed"``: the volume could not be processed (nothing written).
    keypoints : int or None
        The number of keypoints in the file (for ``"skipped"``, as its
        first line says); None when failed, or when a skipped file's first
        line is not ``Features: N``.
    error : str or None
        For ``"failed"``, the reason on one line, as in failed.txt;
        otherwise None.
    output : str
        The keypoint file of the volume (absolute path), written or not.
    """

    path: str
    status: str
    keypoints: Optional[int]
    error: Optional[str]
    output: str


def _stem(path: str) -> str:
    name = os.path.basename(path.rstrip("/" + os.sep))
    lowered = name.lower()
    for extension in INPUT_EXTENSIONS:
        if lowered.endswith(extension) and len(name) > len(extension):
            return name[: -len(extension)]
    return name or "volume"


def _output_names(paths: Iterable[str]) -> List[str]:
    """The names of the keypoint files of these volumes, in order (see batch)."""
    stems = [_stem(os.fspath(p)) for p in paths]
    taken = set(stems)
    used: set = set()
    names = []
    for stem in stems:
        name = stem
        if name in used:
            number = 2
            while f"{stem}-{number}" in used or f"{stem}-{number}" in taken:
                number += 1
            name = f"{stem}-{number}"
        used.add(name)
        names.append(name + ".key")
    return names


def _one_line(text: str) -> str:
    return " ".join(text.split())


def _reason(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return _one_line(str(error.strerror))
    text = _one_line(str(error))
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def _extract(path: str, output: str, threads: Optional[int], reference: bool) -> Tuple[Optional[int], Optional[str]]:
    """The task of one volume: its keypoint file written whole. Returns
    (keypoints, None), or (None, reason) when the volume cannot be
    processed; only what kills the process gets past it."""
    try:
        found = detect_file(path, threads=threads, reference=reference)
        found.to_file(output)  # whole or not at all, flushed to disk
    except Exception as error:  # a broken volume fails alone, with its reason
        return None, _reason(error)
    return len(found), None


def _features_line(output: str) -> Optional[int]:
    try:
        with open(output, "rb") as keys:
            first = keys.readline(64)
    except OSError:
        return None
    key, _, value = first.decode("ascii", "replace").partition(":")
    if key != "Features":
        return None
    try:
        return int(value.strip())
    except ValueError:
        return None


def _write_failed_list(out_dir: str, failed: List[Tuple[str, str]]) -> None:
    listing = "".join(f"{path}\t{reason}\n" for path, reason in failed)
    _quorvex.write_whole_file(os.path.join(out_dir, FAILED_LIST), listing.encode("utf-8"))


def batch(
    paths: Iterable[PathLike],
    out_dir: PathLike,
    client: Any = None,
    *,
    rerun: bool = False,
    threads: Optional[int] = None,
    reference: bool = False,
    on_outcome: Optional[Callable[[Outcome], Any]] = None,
) -> List[Outcome]:
    """Write the keypoint file of every volume into a folder, over a Dask cluster.

    Parameters
    ----------
    paths : iterable of str or path-like
        The volumes, any input :func:`quorvex.load` reads. Relative paths
        are taken from the current directory; on a cluster every worker
        must reach the volumes and out_dir by the same absolute paths (a
        shared file system). A path may appear only once.
    out_dir : str or path-like
        The folder of the keypoint files, made when missing. Volume
        ``scans/a.nii.gz`` gets ``out_dir/a.key``, byte for byte the file
        ``quorvex scans/a.nii.gz a.key`` writes. A volume's name is its
        file name without the input extension (``.nii.gz``, ``.nii``,
        ``.hdr``/``.img`` and their ``.gz``, ``.txt``, ``.pgm``, ``.ppm``,
        ``.pnm``; any other extension stays). When volumes share a name,
        the first one in paths keeps it and the next ones get
        ``NAME-2.key``, ``NAME-3.key``, ... (skipping names another volume
        has of its own), so the same list in the same order always gives
        the same files. ``out_dir/failed.txt`` is
        replaced at the end by the list of this call's failures, one line
        ``PATH<TAB>REASON`` each, with absolute paths (empty when none
        failed). Every file is written whole or not at all: a temporary
        (``.NAME.key.XXXXXX``, ``.failed.txt.XXXXXX``) in out_dir, flushed to
        disk, renamed over the final name; temporaries that killed tasks
        leave behind are removed before the call returns. One call at a time per out_dir.
    client : dask.distributed.Client, str or None
        Where the volumes are processed, one task per volume, side by side
        on the workers' threads. A Client is used as it is and left open.
        A str is a scheduler's address (``"tcp://host:8786"``): the call
        connects a Client to it and closes that Client at the end. None
        (the default): in this process, one volume after the other,
        without Dask. A task whose worker dies is run again on another
        worker by the scheduler (up to its ``allowed-failures``); a volume
        that keeps killing workers fails with ``KilledWorker``.
    rerun : bool, keyword-only
        False (the default): a volume whose keypoint file is already in
        out_dir is skipped, so calling again with the same list resumes an
        interrupted batch and retries the failures. True: every volume is
        processed again and its file replaced.
    threads : int or None, keyword-only
        Threads each volume's detection uses. None: 1 on a cluster (the
        parallelism is the workers' threads, one volume each), as OpenMP
        decides in this process. The keypoint files never depend on it.
    reference : bool, keyword-only
        Run the plain reference loops (single-threaded); the same files.
    on_outcome : callable or None, keyword-only
        Called with each volume's :class:`Outcome` on the calling thread as
        soon as it is known: skipped volumes first, the others as they
        finish. An exception it raises ends the call (the tasks still
        running finish or are released; their files are complete or
        absent) without writing failed.txt.

    Returns
    -------
    list of Outcome
        One ``Outcome(path, status, keypoints, error, output)`` per volume,
        in the order of paths; status is ``"done"``, ``"skipped"`` or
        ``"failed"`` (with the reason in error).

    Raises
    ------
    ValueError
        When a path is given twice, or threads is below 1.
    OSError
        When out_dir cannot be made or failed.txt cannot be written.

    Examples
    --------
    >>> from dask.distributed import Client, LocalCluster
    >>> import glob, quorvex
    >>> with LocalCluster(n_workers=4, threads_per_worker=1) as cluster, Client(cluster) as client:
    ...     outcomes = quorvex.batch(sorted(glob.glob("scans/*.nii.gz")), "results", client)
    >>> [o for o in outcomes if o.status == "failed"]
    """
    given = [os.fspath(p) for p in paths]
    absolute = [os.path.abspath(p) for p in given]
    seen: Dict[str, str] = {}
    for path, full in zip(given, absolute):
        if full in seen:
            raise ValueError(f"{path!r} is given twice (as {seen[full]!r} too)")
        seen[full] = path
    count = thread_count(threads)
    folder = os.path.abspath(os.fspath(out_dir))
    os.makedirs(folder, exist_ok=True)
    outputs = [os.path.join(folder, name) for name in _output_names(given)]

    outcomes: List[Optional[Outcome]] = [None] * len(given)

    def settle(index: int, outcome: Outcome) -> None:
        outcomes[index] = outcome
        if on_outcome is not None:
            on_outcome(outcome)

    todo = []
    for index, output in enumerate(outputs):
        if not rerun and os.path.exists(output):
            settle(index, Outcome(given[index], "skipped", _features_line(output), None, output))
        else:
            todo.append(index)

    # The file each volume to do has now, if any: a different one after a
    # task was lost means the task renamed its whole result into place
    # before its worker died.
    before = {index: _identity(outputs[index]) for index in todo}

    def finished(index: int, result: Tuple[Optional[int], Optional[str]]) -> None:
        keypoints, reason = result
        written = _identity(outputs[index])
        if reason is None:
            settle(index, Outcome(given[index], "done", keypoints, None, outputs[index]))
        elif written is not None and written != before[index]:
            settle(index, Outcome(given[index], "done", _features_line(outputs[index]), None, outputs[index]))
        else:
            settle(index, Outcome(given[index], "failed", None, reason, outputs[index]))

    try:
        if client is None:
            for index in todo:
                finished(index, _extract(absolute[index], outputs[index], count, bool(reference)))
        else:
            _run_on_cluster(client, todo, absolute, outputs, 1 if count is None else count, bool(reference), finished)
    finally:
        # What tasks killed while writing left beside their outputs.
        _quorvex.remove_abandoned_temporaries(outputs + [os.path.join(folder, FAILED_LIST)])

    done = [o for o in outcomes if o is not None]
    _write_failed_list(folder, [(absolute[i], o.error or "") for i, o in enumerate(done) if o.status == "failed"])
    return done


def _identity(path: str) -> Optional[Tuple[int, int, int]]:
    """The file at path as (device, inode, modification time), or None."""
    try:
        status = os.stat(path)
    except OSError:
        return None
    return (status.st_dev, status.st_ino, status.st_mtime_ns)


def _run_on_cluster(client: Any, todo: List[int], paths: List[str], outputs: List[str], threads: int,
                    reference: bool, finished: Callable[[int, Tuple[Optional[int], Optional[str]]], None]) -> None:
    from distributed import Client, as_completed

    if not todo:
        return
    own = None
    if isinstance(client, str):
        own = client = Client(client)
    try:
        futures = client.map(_extract, [paths[i] for i in todo], [outputs[i] for i in todo],
                             threads=threads, reference=reference, pure=False,
                             key=[f"quorvex-{os.path.basename(outputs[i])}-{os.urandom(6).hex()}" for i in todo])
        index_of = {future.key: i for future, i in zip(futures, todo)}
        try:
            for future in as_completed(futures):
                if future.status == "finished":
                    finished(index_of[future.key], future.result())
                elif future.status == "error":
                    # Raised outside the task's own handling: the worker kept dying.
                    finished(index_of[future.key], (None, _reason(future.exception())))
                else:
                    raise RuntimeError(f"the task of {paths[index_of[future.key]]} was {future.status}")
        finally:
            client.cancel(futures)
    finally:
        if own is not None:
            own.close()
