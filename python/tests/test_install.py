"""The binding installs as the README says, with only what Debian 12's
python3-venv brings and no package index, on Debian's python3 and on the
oldest Python the package declares:

- `pip wheel` builds a wheel offline that bundles libzab; a fresh venv
  installs it and runs the README's Python example, with no ZAB_LIBRARY and
  no LD_LIBRARY_PATH;
- after `cmake --install` into a prefix, a package installed from the source
  finds the library there (ZAB_PREFIX, or bundled through pkg-config), and
  says exactly what to set when it cannot.

ZAB_VENV_PYTHON names Debian's python3, ZAB_OLDEST_PYTHON the oldest one
(a test is skipped, saying so, when it is not on the machine),
ZAB_INSTALLED_PREFIX the prefix `cmake --install` filled, ZAB_LIBRARY the
build's libzab."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

PYTHON = os.environ.get("ZAB_VENV_PYTHON", sys.executable)
OLDEST = os.environ.get("ZAB_OLDEST_PYTHON", "")
PREFIX = os.environ.get("ZAB_INSTALLED_PREFIX", "")
LIBRARY = os.environ.get("ZAB_LIBRARY", "")
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(SOURCE, "..", "README.md")
sys.path.insert(0, os.path.join(SOURCE, "backend"))
import zab_wheel  # noqa: E402 - the backend itself, for its reading of pyproject.toml


def copy_source(target):
    """The binding as a checkout has it: in a git tree only the files git
    tracks, so a file the tree holds but the repository ignores (as a folder
    named build* is) cannot make the install pass here and fail elsewhere.
    pip builds in the folder it is given; a copy keeps the tree clean."""
    listed = subprocess.run(["git", "ls-files", "-z", "."], cwd=SOURCE, capture_output=True)
    names = list(filter(None, listed.stdout.decode().split("\0"))) if listed.returncode == 0 else []
    if not names:
        shutil.copytree(SOURCE, target, ignore=shutil.ignore_patterns("__pycache__"))
        return
    for name in names:
        os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE, name), os.path.join(target, name))


def clean_env(**extra):
    """A fresh Debian user's environment: no pip configuration of this
    machine (find-links, a local index), no path to libzab."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("PIP_") and k not in ("PYTHONPATH", "ZAB_LIBRARY", "ZAB_PREFIX", "LD_LIBRARY_PATH",
                                                     "PKG_CONFIG_PATH", "PYTHONHOME")}
    env["PIP_CONFIG_FILE"] = os.devnull
    env.update(extra)
    return env


def run(args, env, cwd=None):
    done = subprocess.run(args, env=env, cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed ({done.returncode}):\n{done.stdout}\n{done.stderr}")
    return done.stdout


def readme_python():
    """The README's Python examples, in order."""
    with open(README, encoding="utf-8") as f:
        return re.findall(r"```python\n(.*?)```", f.read(), re.S)


# What the README's examples read: music/music.dul and music/level1.zab (a
# MOD, so that the example writes level1.mod), made with the binding itself.
MAKE_MUSIC = r'''
import os, struct, zab
header = b"walkthrough".ljust(20, b"\0") + b"lead".ljust(22, b"\0") + struct.pack(">HBBHH", 500, 0, 64, 0, 1)
module = header + bytes(30) * 30 + bytes([1, 0x7F]) + bytes(128) + b"M.K." + bytes(1024) + bytes(
    (i * 37) & 0xFF for i in range(1000))
os.makedirs("music")
with zab.Context() as context:
    context.begin_pack("music.dul", lzo=True)
    zab.write_file("music/level1.zab", context.encode(module, "level1.mod"))
    context.write_pack("music/music.dul")
    sums = zab.Checksums()
    sums.record_tune("level1.zab", open("music/level1.zab", "rb").read(), module)
    sums.record_pack_file("music/music.dul")
    sums.write_file("music/music.dul.sums")
    zab.write_container_file("music/game.orn", [("pack", zab.UNIT_PACK, context.pack_bytes()),
                                                ("level1", zab.UNIT_TUNE, open("music/level1.zab", "rb").read())])
open("original.mod", "wb").write(module)
'''


class InstallTest(unittest.TestCase):
    def venv(self, folder, python, name="env"):
        venv = os.path.join(folder, name)
        run([python, "-m", "venv", venv], clean_env())
        return os.path.join(venv, "bin", "python")

    def readme_example_runs(self, python, folder, env):
        work = os.path.join(folder, "work")
        os.makedirs(work)
        run([python, "-c", MAKE_MUSIC], env, cwd=work)
        examples = readme_python()
        self.assertTrue(examples, "the README has no Python example")
        for example in examples:
            run([python, "-c", example], env, cwd=work)
        with open(os.path.join(work, "original.mod"), "rb") as f, open(os.path.join(work, "level1.mod"), "rb") as g:
            self.assertEqual(f.read(), g.read())

    def wheel_in_fresh_venv(self, python):
        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "python")
            copy_source(source)
            builder = self.venv(folder, python, "build-env")
            dist = os.path.join(folder, "dist")
            run([builder, "-m", "pip", "wheel", "--no-build-isolation", "--no-index", "--no-deps",
                 "--config-settings", f"libzab={LIBRARY}", "-w", dist, source], clean_env())
            wheels = os.listdir(dist)
            self.assertEqual(len(wheels), 1, wheels)
            self.assertRegex(wheels[0], r"^zab-0\.1\.0-py3-none-linux_[a-z0-9_]+\.whl$")
            with zipfile.ZipFile(os.path.join(dist, wheels[0])) as wheel:
                names = wheel.namelist()
                metadata = wheel.read("zab-0.1.0.dist-info/METADATA").decode()
            for needed in ("zab/__init__.py", "zab/py.typed", "zab/libzab.so.0"):
                self.assertIn(needed, names)
            self.assertIn("Requires-Python: >=3.9", metadata)
            user = self.venv(folder, python)
            run([user, "-m", "pip", "install", "--no-index", os.path.join(dist, wheels[0])], clean_env())
            env = clean_env()
            out = run([user, "-c", "import zab, os; print(zab.library_version(), zab.__file__)"], env, cwd=folder)
            version, where = out.split()
            self.assertEqual(version, "0.1.0")
            self.assertTrue(where.startswith(os.path.join(folder, "env")), where)
            self.readme_example_runs(user, folder, env)

    @unittest.skipUnless(LIBRARY, "ZAB_LIBRARY names no libzab to bundle")
    def test_a_wheel_built_offline_bundles_libzab_on_debians_python(self):
        self.wheel_in_fresh_venv(PYTHON)

    @unittest.skipUnless(LIBRARY and OLDEST, "no Python 3.9, the oldest the package declares, on this machine")
    def test_a_wheel_built_offline_bundles_libzab_on_the_oldest_python_declared(self):
        declared = zab_wheel._project()["requires-python"]
        version = run([OLDEST, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"], clean_env()).strip()
        self.assertEqual(declared, f">={version}")
        self.wheel_in_fresh_venv(OLDEST)

    @unittest.skipUnless(PREFIX, "no prefix filled by cmake --install (ZAB_INSTALLED_PREFIX)")
    def test_after_cmake_install_the_library_is_found_or_named(self):
        libdir = next(os.path.join(PREFIX, d) for d in ("lib", "lib64", "lib/x86_64-linux-gnu")
                      if os.path.exists(os.path.join(PREFIX, d, "libzab.so.0")))
        with tempfile.TemporaryDirectory() as folder:
            source = os.path.join(folder, "python")
            copy_source(source)
            plain = self.venv(folder, PYTHON, "plain")
            run([plain, "-m", "pip", "install", "--no-build-isolation", "--no-index", source], clean_env())
            failed = subprocess.run([plain, "-c", "import zab"], env=clean_env(), cwd=folder, capture_output=True,
                                    text=True)
            self.assertNotEqual(failed.returncode, 0)
            self.assertIn("ImportError", failed.stderr)
            self.assertIn("ZAB_PREFIX=PREFIX", failed.stderr)
            self.assertIn("ZAB_LIBRARY", failed.stderr)
            found = run([plain, "-c", "import zab; print(zab.library_version())"], clean_env(ZAB_PREFIX=PREFIX),
                        cwd=folder)
            self.assertEqual(found.strip(), "0.1.0")
            # Installed with pkg-config pointing at the prefix, as for C hosts,
            # the package bundles the library and needs nothing set after.
            bundled = self.venv(folder, PYTHON, "bundled")
            run([bundled, "-m", "pip", "install", "--no-build-isolation", "--no-index", source],
                clean_env(PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig")))
            self.readme_example_runs(bundled, folder, clean_env())

    def test_the_backend_reads_pyproject_as_tomllib_does(self):
        try:
            import tomllib
        except ImportError:
            self.skipTest("no tomllib in this Python")
        with open(os.path.join(SOURCE, "pyproject.toml"), "rb") as f:
            self.assertEqual(zab_wheel._project(), tomllib.load(f)["project"])


if __name__ == "__main__":
    unittest.main()
