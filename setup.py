# Builds the extension module vorn through the project's own CMake build
# (the target vorn_python of python/CMakeLists.txt), so that the module is
# compiled exactly as the library is, with the Python running this script.
import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

root = pathlib.Path(__file__).parent.resolve()
version_h = (root / "include" / "vorn" / "version.h").read_text()
version = ".".join(re.search(r"#define VORN_VERSION_%s (\d+)" % part, version_h).group(1)
                   for part in ("MAJOR", "MINOR", "PATCH"))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        subprocess.run(["cmake", "-S", str(root), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DBUILD_TESTING=OFF", "-DVORN_EVAL=OFF", "-DVORN_PYTHON=" + sys.executable],
                       check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.run(["cmake", "--build", str(build), "--target", "vorn_python", "-j", jobs], check=True)
        built = next((build / "python").glob("vorn*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(version=version, ext_modules=[Extension("vorn", sources=[])], cmdclass={"build_ext": CMakeBuild})
