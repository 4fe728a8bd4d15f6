"""The wheel of the Python module qtd, with libqtd.so.3 beside the module
(the module loads the library installed beside it).

The library comes from the CMake build in the directory QTDPACK_BUILD_DIR
names, where that is set (a build of this tree, QTDPACK_SHARED on);
otherwise it is built here with CMake, in a scratch directory. The
version, of the wheel and of qtd.__version__, is the project version of
CMakeLists.txt, which libqtd reports; a library that reports another one
(a build of an older tree) is refused. Every file setuptools makes goes
into a scratch directory, none into the source tree, whose build/ may be
CMake's.
"""

import atexit
import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution
from wheel.bdist_wheel import bdist_wheel

SOURCE = os.path.dirname(os.path.abspath(__file__))
SONAME = "libqtd.so.3"


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt"), encoding="utf-8") as file:
        found = re.search(r"^project\(qtdpack VERSION ([0-9.]+)", file.read(), re.MULTILINE)
    if not found:
        sys.exit("setup.py: CMakeLists.txt names no project version")
    return found.group(1)


VERSION = project_version()
SCRATCH = tempfile.mkdtemp(prefix="qtd-wheel-")
atexit.register(shutil.rmtree, SCRATCH, ignore_errors=True)


def built_library():
    """The path of the libqtd.so.3 to put into the wheel."""
    build_dir = os.environ.get("QTDPACK_BUILD_DIR")
    if not build_dir:
        build_dir = os.path.join(SCRATCH, "cmake")
        subprocess.run(["cmake", "-S", SOURCE, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                        "-DQTDPACK_SHARED=ON", "-DQTDPACK_TESTS=OFF", "-DQTDPACK_VIEWER=OFF"], check=True)
        subprocess.run(["cmake", "--build", build_dir, "--target", "qtd_shared", "-j", str(os.cpu_count() or 1)],
                       check=True)
    path = os.path.join(os.path.abspath(build_dir), SONAME)
    if not os.path.exists(path):
        sys.exit(f"setup.py: no {SONAME} in {build_dir} (QTDPACK_BUILD_DIR): build the target qtd_shared there")
    library = ctypes.CDLL(path)
    library.qtd_version_string.restype = ctypes.c_char_p
    reported = library.qtd_version_string().decode()
    if reported != VERSION:
        sys.exit(f"setup.py: {path} is libqtd {reported}, this tree is {VERSION}: rebuild {build_dir}")
    return path


class BuildWithLibrary(build_py):
    """The module's files and the library beside them."""

    def run(self):
        super().run()
        target = os.path.join(self.build_lib, "qtd", SONAME)
        shutil.copyfile(built_library(), target)  # the file itself, not the link
        os.chmod(target, 0o755)


class WithLibrary(Distribution):
    """A distribution that holds a compiled file: its wheel goes to the
    platform's directories and bears the platform's name."""

    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    """Any Python 3 of the platform: the module calls the library through
    ctypes, so the wheel depends on no interpreter's ABI."""

    def get_tag(self):
        return "py3", "none", super().get_tag()[2]


setup(
    version=VERSION,
    distclass=WithLibrary,
    cmdclass={"build_py": BuildWithLibrary, "bdist_wheel": PlatformWheel},
    options={"build": {"build_base": os.path.join(SCRATCH, "build")},
             "egg_info": {"egg_base": SCRATCH}},
)
