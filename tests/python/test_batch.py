"""quorvex.batch over a real dask.distributed LocalCluster (worker processes
talking TCP on 127.0.0.1): keypoint files byte for byte as the program's, a
broken volume failing alone, a worker killed in the middle of a batch,
resuming and rerun, and the workers' memory over 200 volumes."""

import contextlib
import os
import signal
import time

import pytest

from conftest import make_volume, program_keypoints

import quorvex

dask = pytest.importorskip("dask", reason="dask (Debian python3-dask) is not installed")
distributed = pytest.importorskip("distributed", reason="dask.distributed (Debian python3-distributed) is not installed")
psutil = pytest.importorskip("psutil", reason="psutil (Debian python3-psutil) is not installed")

TIMEOUT = 120  # seconds any one batch may take here


def _children():
    return {p.pid: p for p in psutil.Process().children(recursive=True)}


def _resource_tracker(process):
    # multiprocessing's own helper, started once per interpreter, not by a cluster.
    try:
        return "resource_tracker" in " ".join(process.cmdline())
    except psutil.Error:
        return True


@contextlib.contextmanager
def local_cluster(workers=2):
    """A LocalCluster of worker processes on loopback and its client; on leaving,
    both are closed and no worker process is left behind."""
    before = set(_children())
    cluster = distributed.LocalCluster(n_workers=workers, processes=True, threads_per_worker=1,
                                       host="127.0.0.1", dashboard_address=None, protocol="tcp://")
    client = None
    try:
        client = distributed.Client(cluster, timeout=30)
        client.wait_for_workers(workers, timeout=60)
        yield client, cluster
    finally:
        if client is not None:
            client.close()
        cluster.close()
        deadline = time.monotonic() + 20
        while True:
            left = {pid: p for pid, p in _children().items() if pid not in before and not _resource_tracker(p)}
            left = {pid: p for pid, p in left.items() if p.is_running() and p.status() != psutil.STATUS_ZOMBIE}
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        for process in left.values():
            process.kill()
        assert not left, f"processes of the cluster outlived it: {sorted(left)}"


def _worker_pids(client):
    return client.run(os.getpid)


def _broken_description(folder, name):
    """A volume description whose data file is shorter than it says."""
    (folder / (name + ".bin")).write_bytes(b"\0" * 1000)
    (folder / (name + ".txt")).write_text(f"Features: 1\nx: 40\ny: 40\nz: 40\ndata: {name}.bin\n")
    return folder / (name + ".txt")


def _left_in(out_dir):
    return sorted(p.name for p in out_dir.iterdir())


@pytest.fixture(scope="module")
def eight(tmp_path_factory):
    """Eight 40^3 volumes, one of them broken; two share the name "twin"
    (a description in sub/ and a NIfTI image), with the program's keypoint
    file of every good one."""
    folder = tmp_path_factory.mktemp("eight")
    (folder / "sub").mkdir()
    paths = [make_volume(folder, f"blobs{seed}", "blobs", 40, 40, 40, "--seed", seed, "--count", 12)
             for seed in range(1, 6)]
    paths.insert(2, _broken_description(folder, "broken"))
    paths.append(make_volume(folder / "sub", "twin", "blobs", 40, 36, 44, "--seed", 21, "--count", 12))
    paths.append(make_volume(folder, "twin", "blobs", 44, 40, 36, "--seed", 22, "--count", 12, "--nifti"))
    expected = {p: program_keypoints(folder, p) for p in paths if p.stem != "broken"}
    return paths, expected


def test_cluster_writes_the_programs_files_and_lists_the_broken_volume(eight, tmp_path):
    paths, expected = eight
    out_dir = tmp_path / "keys"
    with local_cluster() as (client, _):
        assert len(set(_worker_pids(client).values())) == 2
        outcomes = quorvex.batch(paths, out_dir, client)
    assert [o.path for o in outcomes] == [str(p) for p in paths]
    names = {"blobs1": "blobs1.key", "blobs2": "blobs2.key", "broken": "broken.key", "blobs3": "blobs3.key",
             "blobs4": "blobs4.key", "blobs5": "blobs5.key"}
    for path, outcome in zip(paths, outcomes):
        if path.stem == "broken":
            assert outcome.status == "failed"
            assert outcome.keypoints is None
            assert "the data file" in outcome.error and "fewer than 64000 floats" in outcome.error
            assert not os.path.exists(outcome.output)
            continue
        assert outcome.status == "done", outcome
        assert outcome.error is None
        data = expected[path]
        assert open(outcome.output, "rb").read() == data, path
        assert outcome.keypoints == int(data.split(b"\n")[0].split(b":")[1])
        if path.stem in names:
            assert os.path.basename(outcome.output) == names[path.stem]
    # The twins: the first in the list keeps the name, the next one is numbered.
    assert os.path.basename(outcomes[-2].output) == "twin.key"
    assert os.path.basename(outcomes[-1].output) == "twin-2.key"
    assert (out_dir / "failed.txt").read_text() == f"{paths[2]}\t{outcomes[2].error}\n"
    assert _left_in(out_dir) == sorted(["failed.txt", "twin.key", "twin-2.key"]
                                       + [f"blobs{s}.key" for s in range(1, 6)])


@pytest.mark.parametrize("names, expected", [
    (["a/scan.nii.gz", "b/scan.nii", "c/scan.txt", "d/scan"], ["scan", "scan-2", "scan-3", "scan-4"]),
    # A numbered name that is some volume's own is not handed to a twin.
    (["a/x.nii.gz", "x-2.txt", "b/x.hdr"], ["x", "x-2", "x-3"]),
    # Only the input's own extension goes; dots inside the name stay.
    (["s.v1.nii.gz", "s.v1.img", "run.2.pgm", "cube.raw", "T1.NII.GZ"], ["s.v1", "s.v1-2", "run.2", "cube.raw", "T1"]),
])
def test_names_of_the_keypoint_files(tmp_path, names, expected):
    """Names come from the paths alone, so nothing needs to exist: every
    volume here fails, and the outcomes name the files it would have."""
    outcomes = quorvex.batch([tmp_path / "in" / n for n in names], tmp_path / "keys")
    assert [os.path.basename(o.output) for o in outcomes] == [e + ".key" for e in expected]
    assert all(o.status == "failed" for o in outcomes)
    failed = (tmp_path / "keys" / "failed.txt").read_text().splitlines()
    assert [line.split("\t")[0] for line in failed] == [str(tmp_path / "in" / n) for n in names]


@pytest.mark.parametrize("twice, options, error, message", [
    (True, {}, ValueError, "given twice"),
    (False, {"threads": 0}, ValueError, "at least 1"),
    (False, {"threads": True}, TypeError, "integer or None"),
    (False, {"threads": 1.5}, TypeError, ""),
])
def test_refused_calls_write_nothing(eight, tmp_path, twice, options, error, message):
    paths, _ = eight
    chosen = [paths[0], paths[1]] + ([paths[0].parent / "." / paths[0].name] if twice else [])
    with pytest.raises(error, match=message):
        quorvex.batch(chosen, tmp_path / "keys", **options)
    assert not (tmp_path / "keys").exists()


@pytest.fixture(scope="module")
def slow_eight(tmp_path_factory):
    """Eight 96^3 volumes (long enough on one thread that both workers are
    busy when the first comes back) and the program's file of each."""
    folder = tmp_path_factory.mktemp("slow")
    paths = [make_volume(folder, f"slow{seed}", "blobs", 96, 96, 96, "--seed", seed, "--count", 40)
             for seed in range(1, 9)]
    return paths, {p: program_keypoints(folder, p) for p in paths}


@pytest.mark.parametrize("allowed_failures", [3, 0])
def test_a_worker_killed_mid_batch(slow_eight, tmp_path, allowed_failures):
    """With the scheduler's default, the killed worker's tasks run again
    elsewhere and every file is made; when a worker's death is one too many
    (as for a volume that keeps killing its workers), those volumes alone
    fail with KilledWorker."""
    paths, expected = slow_eight
    out_dir = tmp_path / "keys"
    out_dir.mkdir()
    # What a writer killed before its rename leaves: a partial temporary
    # beside the keypoint file, and one beside the list of failures.
    (out_dir / ".slow3.key.Ab12yZ").write_bytes(expected[paths[2]][:40])
    (out_dir / ".failed.txt.0aB9c8").write_bytes(b"/a/path\tpart of a re")
    killed = {}

    with dask.config.set({"distributed.scheduler.allowed-failures": allowed_failures}), \
            local_cluster() as (client, _):
        first_pids = _worker_pids(client)

        def kill_a_busy_worker(outcome):
            if killed:
                return
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline:
                busy = [address for address, keys in client.processing().items() if keys]
                if busy:
                    address = busy[0]
                    killed["pid"] = first_pids[address]
                    killed["keys"] = list(client.processing()[address])
                    os.kill(killed["pid"], signal.SIGKILL)
                    return
                time.sleep(0.01)
            pytest.fail("no worker was busy after the first volume came back")

        outcomes = quorvex.batch(paths, out_dir, client, on_outcome=kill_a_busy_worker)
        assert killed, "no worker was killed"
        client.wait_for_workers(2, timeout=60)
        after = _worker_pids(client)
    assert killed["pid"] not in after.values()
    assert not psutil.pid_exists(killed["pid"]) or psutil.Process(killed["pid"]).status() == psutil.STATUS_ZOMBIE
    assert killed["keys"], "the killed worker had no task running"
    # Task keys are quorvex-NAME.key-RANDOM.
    lost = {str(key).rsplit("-", 1)[0][len("quorvex-"):] for key in killed["keys"]}
    if allowed_failures:
        assert [o.status for o in outcomes] == ["done"] * len(paths)
    else:
        # A lost task whose worker died after renaming its file into place
        # counts as done (its file is checked below); the others fail.
        assert {os.path.basename(o.output) for o in outcomes if o.status == "failed"} <= lost
        for outcome in outcomes:
            if outcome.status == "failed":
                assert outcome.error.startswith("KilledWorker"), outcome.error
                assert not os.path.exists(outcome.output)
    failed = [o for o in outcomes if o.status == "failed"]
    for path, outcome in zip(paths, outcomes):
        if outcome.status == "done":
            assert open(outcome.output, "rb").read() == expected[path], path
    assert (out_dir / "failed.txt").read_text() == "".join(f"{o.path}\t{o.error}\n" for o in failed)
    assert _left_in(out_dir) == sorted(["failed.txt"] + [os.path.basename(o.output) for o in outcomes
                                                         if o.status == "done"])


@pytest.fixture(params=["in-process", "client", "scheduler-address"])
def where(request):
    """Where batch runs: this process, a Client of a LocalCluster, or the
    address of the cluster's scheduler (a Client the call opens and closes)."""
    if request.param == "in-process":
        yield None
    else:
        with local_cluster() as (client, cluster):
            if request.param == "client":
                yield client
            else:
                clients = set(cluster.scheduler.clients)
                yield cluster.scheduler_address
                deadline = time.monotonic() + 10
                while set(cluster.scheduler.clients) != clients and time.monotonic() < deadline:
                    time.sleep(0.05)
                assert set(cluster.scheduler.clients) == clients, "batch left its client open"


def test_resume_skips_finished_files_and_rerun_redoes_them(eight, where, tmp_path):
    paths, expected = eight
    chosen = paths[:4]  # blobs1, blobs2, broken, blobs3
    out_dir = tmp_path / "keys"

    def files():
        return {p: os.stat(out_dir / (p.stem + ".key")) for p in chosen if p.stem != "broken"}

    first = quorvex.batch(chosen, out_dir, where)
    assert [o.status for o in first] == ["done", "done", "failed", "done"]
    written = files()

    again = quorvex.batch(chosen, out_dir, where)
    # The broken volume has no file, so it is tried again and fails again.
    assert [o.status for o in again] == ["skipped", "skipped", "failed", "skipped"]
    assert [o.keypoints for o in again] == [o.keypoints for o in first]
    assert all(o.error is None for o in again if o.status == "skipped")
    assert {p: (s.st_ino, s.st_mtime_ns) for p, s in files().items()} == \
           {p: (s.st_ino, s.st_mtime_ns) for p, s in written.items()}
    assert (out_dir / "failed.txt").read_text().count("\n") == 1

    os.unlink(out_dir / "blobs2.key")
    third = quorvex.batch(chosen, out_dir, where)
    assert [o.status for o in third] == ["skipped", "done", "failed", "skipped"]
    assert (out_dir / "blobs2.key").read_bytes() == expected[chosen[1]]
    assert os.stat(out_dir / "blobs1.key").st_ino == written[chosen[0]].st_ino

    # The broken volume mended: its file is made, and no failure is listed.
    fixed_dir = tmp_path / "fixed"
    fixed_dir.mkdir()
    mended = make_volume(fixed_dir, "broken", "blobs", 40, 40, 40, "--seed", 9, "--count", 12)
    fourth = quorvex.batch(chosen[:2] + [mended] + chosen[3:], out_dir, where)
    assert [o.status for o in fourth] == ["skipped", "skipped", "done", "skipped"]
    assert (out_dir / "failed.txt").read_text() == ""

    before = files()
    redone = quorvex.batch(chosen[:2] + chosen[3:], out_dir, where, rerun=True)
    assert [o.status for o in redone] == ["done"] * 3
    for path, outcome in zip(chosen[:2] + chosen[3:], redone):
        assert os.stat(outcome.output).st_ino != before[path].st_ino, "the file was not replaced"
        assert open(outcome.output, "rb").read() == expected[path]
    assert [n for n in _left_in(out_dir) if n.startswith(".")] == []


def _resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_load_of_200_volumes_on_long_lived_workers(tmp_path, monkeypatch):
    # Under AddressSanitizer freed memory waits in the allocator's quarantine
    # (256 MB by default) before it is used again, so a worker's size climbs
    # for the first hundred volumes whatever the library does. A small
    # quarantine is full after the first few volumes: from then on growth
    # means a leak, as it does without the sanitizer.
    under_asan = "asan" in os.environ.get("LD_PRELOAD", "")
    if under_asan:
        inherited = os.environ.get("ASAN_OPTIONS", "")
        monkeypatch.setenv("ASAN_OPTIONS", (inherited + ":" if inherited else "") + "quarantine_size_mb=4")
    folder = tmp_path / "volumes"
    folder.mkdir()
    paths = [make_volume(folder, f"v{n:03d}", "blobs", 32, 32, 32, "--seed", 1000 + n, "--count", 10)
             for n in range(200)]
    expected = {p: program_keypoints(folder, p) for p in paths}
    out_dir = tmp_path / "keys"
    with local_cluster() as (client, _):
        pids = _worker_pids(client)
        started = time.monotonic()
        first = quorvex.batch(paths[:20], out_dir, client)
        after_20 = client.run(_resident_bytes)
        rest = quorvex.batch(paths[20:], out_dir, client)
        after_200 = client.run(_resident_bytes)
        elapsed = time.monotonic() - started
        assert _worker_pids(client) == pids, "a worker was replaced during the run"
    outcomes = first + rest
    assert [o.status for o in outcomes] == ["done"] * 200
    for path, outcome in zip(paths, outcomes):
        assert open(outcome.output, "rb").read() == expected[path], path
    print(f"\n200 volumes of 32^3 on 2 worker processes in {elapsed:.2f} s; worker resident memory:")
    for address in sorted(after_20):
        growth = after_200[address] / after_20[address] - 1
        print(f"  worker {address}: {after_20[address] / 2**20:.1f} MiB after 20 volumes, "
              f"{after_200[address] / 2**20:.1f} MiB after 200 ({growth * 100:+.2f}%)")
    # The sanitizer's allocator gives memory back at its own pace: there only
    # growth is bounded (a leak), elsewhere the size must stay within 10%
    # either way.
    for address in after_20:
        assert after_200[address] <= 1.10 * after_20[address], address
        if not under_asan:
            assert after_200[address] >= 0.90 * after_20[address], address
