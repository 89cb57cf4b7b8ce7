"""The extension of the quorvex Python package, built by the project's own
CMake build (only its _quorvex target, for the interpreter running pip);
pyproject.toml has everything else."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build_dir), "-DCMAKE_BUILD_TYPE=Release",
                        "-DQUORVEX_BUILD_TESTS=OFF", "-DQUORVEX_BUILD_TOOLS=OFF", "-DQUORVEX_WITH_PYTHON=ON",
                        f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_quorvex", "-j", jobs], check=True)
        built = next((build_dir / "python" / "quorvex").glob("_quorvex*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    ext_modules=[Extension("quorvex._quorvex", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    # Beside, not inside, the CMake build folder build/.
    options={"build": {"build_base": "build-pip"}},
)
