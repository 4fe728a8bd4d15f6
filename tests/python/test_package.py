"""The package as pip installs it (tests/python/wheel.sh runs these from a
virtual environment): where it lies, its version, its wheel, how it finds
its library and what `import *` takes."""
import builtins
import importlib.metadata
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

import qtd

SONAME = "libqtd.so.3"


def test_the_version_is_the_librarys_the_wheels_and_the_projects():
    assert qtd.__version__ == qtd.version() == importlib.metadata.version("qtd") == os.environ["QTDPACK_VERSION"]


def test_a_platform_wheel_installed_the_module_with_its_library_beside_it():
    here = os.path.dirname(os.path.abspath(qtd.__file__))
    assert sys.prefix != sys.base_prefix and here.startswith(os.path.join(sys.prefix, "lib"))
    assert qtd._lib._name == os.path.join(here, SONAME)
    wheel = importlib.metadata.distribution("qtd").read_text("WHEEL").splitlines()
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    assert "Root-Is-Purelib: false" in wheel and f"Tag: py3-none-{platform}" in wheel


def python(code, cwd, **env):
    """Runs `code` in a python of this environment, without the variables
    that point at a library or a module unless `env` sets them."""
    clean = {k: v for k, v in os.environ.items() if k not in ("QTD_LIBRARY", "PYTHONPATH", "LD_LIBRARY_PATH")}
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=dict(clean, **env), capture_output=True,
                          text=True)


def test_a_library_that_does_not_load_says_to_set_qtd_library(tmp_path):
    copy = tmp_path / "copy"
    (copy / "qtd").mkdir(parents=True)
    shutil.copy(qtd.__file__, copy / "qtd" / "__init__.py")
    broken = tmp_path / "broken"
    shutil.copytree(copy, broken)
    (broken / "qtd" / SONAME).write_bytes(b"not a library")
    cases = [({"QTD_LIBRARY": str(tmp_path / "missing.so")},
              f"qtd: cannot load the library that QTD_LIBRARY names: {tmp_path / 'missing.so'}: "),
             ({"PYTHONPATH": str(broken)}, f"qtd: cannot load {broken / 'qtd' / SONAME}: ")]
    # A module copied without its library falls back on the system's
    # loader, which finds no libqtd unless one is installed there.
    if python(f"import ctypes; ctypes.CDLL({SONAME!r})", tmp_path).returncode != 0:
        cases.append(({"PYTHONPATH": str(copy)}, f"qtd: cannot find {SONAME} (not in {copy / 'qtd'}, "))
    for env, start in cases:
        run = python("import qtd", tmp_path, **env)
        last = run.stderr.strip().splitlines()[-1]
        assert run.returncode == 1 and last.startswith(f"ImportError: {start}") and "set QTD_LIBRARY" in last, \
            run.stderr


def test_import_star_takes_all_and_shadows_no_built_in():
    namespace = {}
    exec("from qtd import *", namespace)
    taken = set(namespace) - {"__builtins__"}
    assert taken == set(qtd.__all__) and not taken & set(dir(builtins))
    assert callable(qtd.open)
