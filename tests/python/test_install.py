"""The package installed as the README says: by cmake --install where
Debian's python3 looks, and by pip into a virtualenv without network."""

import os
import shutil
import subprocess
import venv
from pathlib import Path

import pytest

from conftest import BUILD_DIR, PYTHON, SOURCE_DIR


def run_installed(python, folder, blobs, env):
    path, expected = blobs
    out = folder / "installed.key"
    run = subprocess.run([str(python), "-c",
                          "import sys, quorvex; print(quorvex.__file__); "
                          "quorvex.detect_file(sys.argv[1]).to_file(sys.argv[2])", str(path), str(out)],
                         env=env, cwd=folder, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert out.read_bytes() == expected
    return Path(run.stdout.strip())


def test_cmake_install_puts_the_package_where_debians_python_looks(blobs, tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD_DIR), "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    packages = sorted(prefix.glob("lib/python3*/dist-packages/quorvex/__init__.py"))
    assert len(packages) == 1
    site = packages[0].parent.parent
    for name in ("__main__.py", "_quorvex.pyi", "py.typed"):
        assert (site / "quorvex" / name).is_file()
    assert list((site / "quorvex").glob("_quorvex*.so"))
    # For the default prefix /usr/local that folder is on Debian's python3 path.
    search_path = subprocess.run(["/usr/bin/python3", "-c", "import sys; print('\\n'.join(sys.path))"],
                                 capture_output=True, text=True, check=True).stdout.split("\n")
    assert os.path.join("/usr/local", site.relative_to(prefix)) in search_path
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(site)
    assert run_installed(PYTHON, tmp_path, blobs, env).parent == site / "quorvex"


def test_pip_installs_into_a_virtualenv_without_network(blobs, tmp_path):
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("pip builds its own Release extension; the plain build runs this test")
    # A copy of the sources, so the build leaves nothing in the work tree.
    source = tmp_path / "source"
    shutil.copytree(SOURCE_DIR, source, ignore=shutil.ignore_patterns(".git", "build*", "demo", "tests"))
    environment = tmp_path / "venv"
    venv.create(environment, system_site_packages=True, with_pip=False)
    python = environment / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    # The virtualenv uses the system's pip through its system site packages.
    subprocess.run([str(python), "-m", "pip", "install", "--no-build-isolation", "--no-index", "--quiet",
                    str(source)], env=env, cwd=tmp_path, check=True, timeout=1200)
    installed = run_installed(python, tmp_path, blobs, env)
    assert installed.is_relative_to(environment)
