"""The binding installs as its README says, with only what Debian 12's
python3-venv brings and no package index: a fresh virtual environment, pip
with --no-build-isolation --no-index, then an import that reaches libzab.
Run with Debian's own python3 (ZAB_VENV_PYTHON names it)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

PYTHON = os.environ.get("ZAB_VENV_PYTHON", sys.executable)
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def copy_source(target):
    """The binding as a checkout has it: in a git tree only the files git
    tracks, so a file the tree holds but the repository ignores (as a folder
    named build* is) cannot make the install pass here and fail elsewhere.
    pip builds in the folder it is given; a copy keeps the tree clean."""
    listed = subprocess.run(["git", "ls-files", "-z", "."], cwd=SOURCE, capture_output=True)
    if listed.returncode != 0:
        shutil.copytree(SOURCE, target, ignore=shutil.ignore_patterns("__pycache__"))
        return
    for name in filter(None, listed.stdout.decode().split("\0")):
        os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
        shutil.copy2(os.path.join(SOURCE, name), os.path.join(target, name))


class InstallTest(unittest.TestCase):
    def test_installs_into_a_fresh_venv_without_an_index(self):
        # No pip configuration of this machine (find-links, a local index)
        # may help: a fresh Debian has none.
        env = {k: v for k, v in os.environ.items() if not k.startswith("PIP_") and k != "PYTHONPATH"}
        env["PIP_CONFIG_FILE"] = os.devnull
        with tempfile.TemporaryDirectory() as folder:
            venv = os.path.join(folder, "env")
            subprocess.run([PYTHON, "-m", "venv", venv], check=True, env=env)
            source = os.path.join(folder, "python")
            copy_source(source)
            pip = os.path.join(venv, "bin", "pip")
            subprocess.run([pip, "install", "--no-build-isolation", "--no-index", source], check=True, env=env,
                           stdout=subprocess.DEVNULL)
            python = os.path.join(venv, "bin", "python")
            out = subprocess.run([python, "-c", "import zab; print(zab.library_version(), zab.__file__)"],
                                 check=True, env=env, cwd=folder, capture_output=True, text=True).stdout
            version, where = out.split()
            self.assertEqual(version, "0.1.0")
            self.assertTrue(where.startswith(venv), where)


if __name__ == "__main__":
    unittest.main()
