"""Fixtures of the Python module's tests: the build tree's programs, and
volumes made by make_volume with the quorvex program's keypoint file of
each, made in a scratch folder (the program writes its diagnostic images
into its working directory)."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

BUILD_DIR = Path(os.environ.get("QUORVEX_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))
SOURCE_DIR = Path(os.environ.get("QUORVEX_SOURCE_DIR", Path(__file__).resolve().parents[2]))
QUORVEX = BUILD_DIR / "quorvex"
MAKE_VOLUME = BUILD_DIR / "make_volume"
KEYPOINT_RECORDS = Path(os.environ.get("QUORVEX_KEYPOINT_RECORDS", BUILD_DIR / "tests" / "keypoint_records"))

# Python runs that the tests start use this interpreter and this package.
PYTHON = sys.executable


def python_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(BUILD_DIR / "python"), env.get("PYTHONPATH", "")) if p)
    return env


def make_volume(folder, name, kind, x, y, z, *options):
    """make_volume's volume NAME in folder; returns the description's path
    (or the NIfTI file's with --nifti)."""
    subprocess.run([str(MAKE_VOLUME), kind, str(x), str(y), str(z), name, *map(str, options)],
                   cwd=folder, check=True, stdout=subprocess.DEVNULL)
    return folder / (name + (".nii.gz" if "--nifti" in options else ".txt"))


def program_keypoints(folder, input_path):
    """The bytes of the quorvex program's keypoint file of input_path."""
    run_dir = folder / ("program-" + input_path.name)
    run_dir.mkdir()
    subprocess.run([str(QUORVEX), str(input_path), "out.key"], cwd=run_dir, check=True,
                   stdout=subprocess.DEVNULL)
    return (run_dir / "out.key").read_bytes()


def raw_volume(description):
    """The float32 samples of a make_volume description, indexed [x, y, z]."""
    sizes = {}
    for line in description.read_text().splitlines():
        key, _, value = line.partition(":")
        sizes[key.strip()] = value.strip()
    x, y, z = int(sizes["x"]), int(sizes["y"]), int(sizes["z"])
    data = np.fromfile(description.with_suffix(".bin"), dtype="<f4", count=x * y * z)
    return data.reshape((x, y, z), order="F")


@pytest.fixture(scope="session")
def blobs(tmp_path_factory):
    """The demo volume, 64^3 blobs with keypoints in two octaves: its path and the program's keypoint file."""
    folder = tmp_path_factory.mktemp("blobs")
    path = make_volume(folder, "blobs", "blobs", 64, 64, 64, "--seed", 7, "--count", 40)
    return path, program_keypoints(folder, path)
