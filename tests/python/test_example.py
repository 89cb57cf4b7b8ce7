"""The README's example script, and python3 -m quorvex beside the program."""

import subprocess

import numpy as np
import pytest

import quorvex
from conftest import PYTHON, SOURCE_DIR, make_volume, program_keypoints, python_env

EXAMPLE = SOURCE_DIR / "examples" / "python" / "keypoints_on_slice.py"


def test_the_example_prints_millimetres_and_draws_the_picture(tmp_path):
    pytest.importorskip("nibabel", reason="nibabel (Debian python3-nibabel) is not installed")
    image = pytest.importorskip("matplotlib.image", reason="matplotlib (Debian python3-matplotlib) is not installed")
    scan = make_volume(tmp_path, "scan", "blobs", 64, 64, 64, "--seed", 7, "--count", 40, "--nifti")
    env = python_env()
    env["MPLBACKEND"] = "Agg"
    run = subprocess.run([PYTHON, str(EXAMPLE), str(scan), str(tmp_path / "scan.png")], env=env,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    found = quorvex.detect_file(scan)
    lines = run.stdout.splitlines()
    assert lines[0].startswith(f"{len(found)} keypoints ({found.is_maximum.sum()} bright")
    printed = np.array([[float(v) for v in line.split("->")[1].split()[:3]] for line in lines[1:6]])
    assert np.allclose(printed, found.xyz_mm[:5], rtol=0, atol=0.0005)  # printed with 3 decimals
    picture = image.imread(tmp_path / "scan.png")
    assert picture.ndim == 3 and min(picture.shape[:2]) > 200
    # Red circles (the bright keypoints) are drawn: pure red pixels exist.
    red = (picture[..., 0] > 0.9) & (picture[..., 1] < 0.2) & (picture[..., 2] < 0.2)
    assert red.sum() > 50


def test_module_command_writes_the_programs_keypoint_file(blobs, tmp_path):
    path, expected = blobs
    run = subprocess.run([PYTHON, "-m", "quorvex", str(path), str(tmp_path / "k.key")], env=python_env(),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "k.key").read_bytes() == expected


def test_module_command_on_a_nifti_is_the_programs(tmp_path):
    scan = make_volume(tmp_path, "scan", "blobs", 40, 44, 36, "--seed", 5, "--count", 30, "--nifti")
    expected = program_keypoints(tmp_path, scan)
    run = subprocess.run([PYTHON, "-m", "quorvex", "--threads", "1", str(scan), str(tmp_path / "k.key")],
                         env=python_env(), capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "k.key").read_bytes() == expected


def test_module_command_names_an_unreadable_input(tmp_path):
    missing = tmp_path / "missing.nii.gz"
    run = subprocess.run([PYTHON, "-m", "quorvex", str(missing), str(tmp_path / "k.key")], env=python_env(),
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 1
    assert str(missing) in run.stderr
    assert not (tmp_path / "k.key").exists()
