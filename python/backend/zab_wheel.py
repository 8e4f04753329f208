"""A build backend for the zab binding that needs only the standard library
of the oldest Python the package declares (no tomllib, no wheel package).

It builds a wheel of the `zab` package from the [project] table of
pyproject.toml, so that pip can build and install the binding with
--no-build-isolation --no-index into an environment that holds nothing but
pip and setuptools (which cannot build wheels without the `wheel` package).

The wheel bundles libzab.so.0 when one is found, in turn: the config
setting `libzab` (pip wheel ./python --config-settings libzab=PATH), the
environment variable ZAB_LIBRARY, or the libdir pkg-config gives for `zab`
(PKG_CONFIG_PATH=PREFIX/lib/pkgconfig after `cmake --install`). Such a wheel
is tagged for this platform; without a library it is pure Python and finds
libzab at run time.
"""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sysconfig
import tarfile
import zipfile

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_PACKAGE = "zab"
_SONAME = "libzab.so.0"


def _value(text):
    """A TOML basic string ("..."), or an inline table of such strings."""
    text = text.strip()
    if text.startswith('"') and text.endswith('"'):
        return text[1:-1].replace('\\"', '"').replace("\\\\", "\\")
    if text.startswith("{") and text.endswith("}"):
        table = {}
        for key, value in re.findall(r'(\w[\w-]*)\s*=\s*("(?:[^"\\]|\\.)*")', text):
            table[key] = _value(value)
        return table
    raise ValueError(f"pyproject.toml: cannot read the value {text!r}")


def _project():
    """The [project] table of pyproject.toml, which holds only strings and
    inline tables of strings (tomllib is not in Python 3.9 and 3.10)."""
    project, inside = {}, False
    with open(os.path.join(_ROOT, "pyproject.toml"), encoding="utf-8") as f:
        for line in f:
            line = line.split(" #")[0].strip() if not line.lstrip().startswith("#") else ""
            if not line:
                continue
            if line.startswith("["):
                inside = line == "[project]"
                continue
            if inside:
                key, _, value = line.partition("=")
                project[key.strip()] = _value(value)
    return project


def _library(config_settings):
    """The libzab.so.0 to bundle, or None."""
    given = (config_settings or {}).get("libzab") or os.environ.get("ZAB_LIBRARY")
    if given:
        if not os.path.isfile(given):
            raise FileNotFoundError(f"libzab to bundle not found: {given}")
        return given
    tool = shutil.which("pkg-config")
    if tool:
        found = subprocess.run([tool, "--variable=libdir", "zab"], capture_output=True, text=True)
        candidate = os.path.join(found.stdout.strip(), _SONAME)
        if found.returncode == 0 and found.stdout.strip() and os.path.isfile(candidate):
            return candidate
    return None


def _tag(library):
    if library is None:
        return "py3-none-any"
    return "py3-none-" + sysconfig.get_platform().replace("-", "_").replace(".", "_")


def _metadata(project):
    lines = [
        "Metadata-Version: 2.1",
        f"Name: {project['name']}",
        f"Version: {project['version']}",
        f"Summary: {project.get('description', '')}",
    ]
    if "requires-python" in project:
        lines.append(f"Requires-Python: {project['requires-python']}")
    if isinstance(project.get("license"), dict) and "text" in project["license"]:
        lines.append(f"License: {project['license']['text']}")
    return "\n".join(lines) + "\n"


def _wheel_file(library):
    pure = "true" if library is None else "false"
    return f"Wheel-Version: 1.0\nGenerator: zab_wheel\nRoot-Is-Purelib: {pure}\nTag: {_tag(library)}\n"


def _package_files():
    """(path in the wheel, bytes) of every file of the package (.py, py.typed), sorted."""
    files = []
    base = os.path.join(_ROOT, _PACKAGE)
    for folder, dirs, names in os.walk(base):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(names):
            if name.endswith(".py") or name == "py.typed":
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    files.append((os.path.relpath(path, _ROOT).replace(os.sep, "/"), f.read()))
    return files


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def _dist_info(project):
    return f"{project['name']}-{project['version']}.dist-info"


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    info = os.path.join(metadata_directory, _dist_info(project))
    os.makedirs(info, exist_ok=True)
    with open(os.path.join(info, "METADATA"), "w") as f:
        f.write(_metadata(project))
    with open(os.path.join(info, "WHEEL"), "w") as f:
        f.write(_wheel_file(_library(config_settings)))
    return _dist_info(project)


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    library = _library(config_settings)
    name = f"{project['name']}-{project['version']}-{_tag(library)}.whl"
    info = _dist_info(project)
    entries = _package_files()
    if library is not None:
        with open(library, "rb") as f:  # the file itself, not a link to it
            entries.append((f"{_PACKAGE}/{_SONAME}", f.read()))
    entries.append((f"{info}/METADATA", _metadata(project).encode()))
    entries.append((f"{info}/WHEEL", _wheel_file(library).encode()))
    record = [_record_line(n, d) for n, d in entries] + [f"{info}/RECORD,,"]
    entries.append((f"{info}/RECORD", ("\n".join(record) + "\n").encode()))
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        for entry_name, data in entries:
            entry = zipfile.ZipInfo(entry_name, date_time=(1980, 1, 1, 0, 0, 0))
            entry.external_attr = (0o755 if entry_name.endswith(_SONAME) else 0o644) << 16
            wheel.writestr(entry, data)
    return name


def build_sdist(sdist_directory, config_settings=None):
    project = _project()
    base = f"{project['name']}-{project['version']}"
    name = f"{base}.tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as sdist:
        for path in ["pyproject.toml", "backend/zab_wheel.py"] + [n for n, _ in _package_files()]:
            sdist.add(os.path.join(_ROOT, path), arcname=f"{base}/{path}")
    return name
