"""The package's face: __init__ only re-exports the names of its small
modules, none of which imports the package back, and detect_file shows its
keyword-only options as detect does."""

import ast
import inspect
import pydoc
import subprocess
from pathlib import Path

import pytest

import quorvex
from conftest import PYTHON, python_env

PACKAGE = Path(quorvex.__file__).parent


def test_init_only_re_exports_names_its_modules_define():
    tree = ast.parse((PACKAGE / "__init__.py").read_text())
    defined = [node for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))]
    assert defined == [], "__init__.py defines code of its own"
    for name in quorvex.__all__:
        assert hasattr(quorvex, name), name
    modules = {getattr(quorvex, name).__module__ for name in quorvex.__all__ if callable(getattr(quorvex, name))}
    # Public records present themselves as quorvex's own; functions say where they live.
    assert modules <= {"quorvex", "quorvex._api", "quorvex.batch", "quorvex.registration"}, modules


def test_no_module_of_the_package_imports_the_package_itself():
    # __main__ is the program python3 -m quorvex runs: a client of the package.
    for module in sorted(set(PACKAGE.glob("*.py")) - {PACKAGE / "__main__.py"}):
        for node in ast.walk(ast.parse(module.read_text())):
            if isinstance(node, ast.ImportFrom):
                assert node.level > 0 or not (node.module or "").startswith("quorvex"), \
                    f"{module.name} imports {node.module}"
                assert not (node.level == 1 and node.module is None and
                            any(alias.name not in ("_quorvex",) for alias in node.names)), \
                    f"{module.name} imports the package"
            elif isinstance(node, ast.Import):
                assert all(not alias.name.startswith("quorvex") for alias in node.names), module.name


@pytest.mark.parametrize("first", ["quorvex.batch", "quorvex._api", "quorvex._progress", "quorvex._run",
                                   "quorvex._arrays", "quorvex._keypoints"])
def test_every_module_imports_first_in_a_fresh_interpreter(first):
    run = subprocess.run([PYTHON, "-c", f"import {first}, quorvex; print(quorvex.batch.__module__)"],
                         env=python_env(), capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "quorvex.batch"


def test_detect_file_takes_detects_options_by_keyword_only():
    file_parameters = inspect.signature(quorvex.detect_file).parameters
    detect_parameters = inspect.signature(quorvex.detect).parameters
    assert list(file_parameters)[0] == "path"
    options = {name: p for name, p in file_parameters.items() if name != "path"}
    assert set(options) == set(detect_parameters) - {"volume", "axes"}
    for name, parameter in options.items():
        assert parameter.kind is inspect.Parameter.KEYWORD_ONLY, name
        assert parameter.default == detect_parameters[name].default, name
    # help() shows them in the signature line.
    signature_line = pydoc.render_doc(quorvex.detect_file, renderer=pydoc.plaintext).split("\n")[2]
    assert signature_line.startswith("detect_file(path")
    for name in options:
        assert f", {name}: " in signature_line, name


@pytest.mark.parametrize("call", [
    lambda path: quorvex.detect_file(path, axes="zyx"),
    lambda path: quorvex.detect_file(path, thread=2),
    lambda path: quorvex.detect_file(path, None),
])
def test_detect_file_refuses_what_it_does_not_take(blobs, call):
    path, _ = blobs
    with pytest.raises(TypeError):
        call(path)
