"""Finding and loading libzab.so.0, and the C declarations of its calls.

The library is looked for, in turn: where the environment variable
ZAB_LIBRARY says (the file itself); beside this package (a wheel built with
the library bundles it there); through the system's loader (ldconfig's
folders, LD_LIBRARY_PATH); in the lib folder of ZAB_PREFIX, the prefix given
to `cmake --install --prefix`; in the folder pkg-config names for the `zab`
package (PKG_CONFIG_PATH=PREFIX/lib/pkgconfig, as for C hosts); and in
/usr/local/lib. When none has it, the ImportError says where it looked and
what to set.
"""

from __future__ import annotations

import ctypes
import os
import shutil
import subprocess
import sys
from typing import List, Optional, Tuple

if sys.implementation.name != "cpython":  # pragma: no cover - the buffer calls below are CPython's
    raise ImportError("zab needs CPython: it lends buffers to libzab through CPython's buffer calls")

SONAME = "libzab.so.0"
_HERE = os.path.dirname(os.path.abspath(__file__))


def _pkg_config_libdir() -> Optional[str]:
    tool = shutil.which("pkg-config")
    if tool is None:
        return None
    try:
        found = subprocess.run([tool, "--variable=libdir", "zab"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.SubprocessError):
        return None
    folder = found.stdout.strip()
    return folder if found.returncode == 0 and folder else None


def _candidates() -> List[Tuple[str, str]]:
    """(where it came from, what to load) in the order they are tried."""
    found = []
    given = os.environ.get("ZAB_LIBRARY")
    if given:
        return [("ZAB_LIBRARY", given)]
    found.append(("bundled with the package", os.path.join(_HERE, SONAME)))
    found.append(("the system's library path", SONAME))
    prefix = os.environ.get("ZAB_PREFIX")
    if prefix:
        for lib in ("lib", "lib64", os.path.join("lib", "x86_64-linux-gnu")):
            found.append(("ZAB_PREFIX", os.path.join(prefix, lib, SONAME)))
    libdir = _pkg_config_libdir()
    if libdir:
        found.append(("pkg-config zab", os.path.join(libdir, SONAME)))
    found.append(("/usr/local/lib", os.path.join("/usr/local/lib", SONAME)))
    return found


def load() -> ctypes.CDLL:
    tried = []
    for origin, name in _candidates():
        if os.sep in name and not os.path.exists(name):
            tried.append(f"  {name} ({origin}): no such file")
            continue
        try:
            return ctypes.CDLL(name, use_errno=True)
        except OSError as error:
            tried.append(f"  {name} ({origin}): {error}")
    raise ImportError(
        f"zab cannot find {SONAME}, the library it binds. Looked at:\n" + "\n".join(tried) + "\n"
        "If you installed it with `cmake --install BUILD --prefix PREFIX`, set ZAB_PREFIX=PREFIX "
        f"(or ZAB_LIBRARY=PREFIX/lib/{SONAME}); or install a wheel that bundles it "
        "(pip wheel ./python -C libzab=PREFIX/lib/" + SONAME + ").",
        name=SONAME)


# Structures, as zab.h lays them out.
_c = ctypes


class TuneInfo(_c.Structure):
    _fields_ = [
        ("version_major", _c.c_uint8), ("version_minor", _c.c_uint8),
        ("source_format", _c.c_int), ("extension", _c.c_char * 8),
        ("title", _c.c_char * 32), ("pack_name", _c.c_char * 32),
        ("sample_count", _c.c_uint32), ("module_size", _c.c_uint32),
    ]


class TuneLayout(_c.Structure):
    _fields_ = [
        ("recorded_extension", _c.c_char * 8), ("image_length", _c.c_uint32), ("packed_length", _c.c_uint32),
        ("size_delta", _c.c_int32), ("extra_count", _c.c_uint32),
    ]


class SampleRecord(_c.Structure):
    _fields_ = [
        ("pack_index", _c.c_uint32), ("source_length", _c.c_uint32),
        ("position", _c.c_uint32), ("transform", _c.c_int),
        ("parameter", _c.c_uint32), ("volume", _c.c_uint8),
    ]


class UnitInfo(_c.Structure):
    _fields_ = [("id", _c.c_char * 9), ("type", _c.c_uint8), ("size", _c.c_uint32)]


class UnitInput(_c.Structure):
    _fields_ = [("id", _c.c_char_p), ("type", _c.c_uint8), ("data", _c.c_void_p), ("size", _c.c_size_t)]


class PackInfo(_c.Structure):
    _fields_ = [
        ("version_major", _c.c_uint8), ("version_minor", _c.c_uint8),
        ("scrambled", _c.c_int), ("compressed", _c.c_int), ("entry_count", _c.c_uint32),
    ]


class PackEntryInfo(_c.Structure):
    _fields_ = [
        ("kind", _c.c_int), ("kind_byte", _c.c_uint8), ("pcm_length", _c.c_uint32),
        ("stored_size", _c.c_uint32), ("bits", _c.c_uint16), ("channels", _c.c_uint16),
        ("rate", _c.c_uint32), ("name", _c.c_char * 32),
    ]


class PackFigures(_c.Structure):
    _fields_ = [(name, _c.c_uint32) for name in ("entries", "appended_entries", "vorbis_entries",
                                                   "kept_vorbis_entries", "unpacked_entries", "empty_entries")] + [
        ("bytes", _c.c_uint64)]


class EntryCheck(_c.Structure):
    _fields_ = [("problem", _c.c_int), ("entry", _c.c_uint32), ("pack_entries", _c.c_uint32)]


class ModuleInfo(_c.Structure):
    _fields_ = [
        ("format", _c.c_int), ("format_name", _c.c_char * 32), ("extension", _c.c_char * 8),
        ("title", _c.c_char * 40), ("version", _c.c_char * 64), ("sample_count", _c.c_uint32),
    ]


class ModuleSample(_c.Structure):
    _fields_ = [
        ("position", _c.c_uint32), ("length", _c.c_uint32), ("frames", _c.c_uint32),
        ("rate", _c.c_uint32), ("bits", _c.c_uint8), ("channels", _c.c_uint8),
        ("encoding", _c.c_int), ("name", _c.c_char * 32),
    ]


class ModuleExtent(_c.Structure):
    _fields_ = [("known", _c.c_int), ("exact", _c.c_int), ("end", _c.c_uint64)]


class FormatVersions(_c.Structure):
    _fields_ = [(name, _c.c_uint8) for name in ("tune_major", "tune_minor", "pack_major", "pack_minor",
                                                 "container_major", "container_minor")]


class ChecksumFault(_c.Structure):
    _fields_ = [("part", _c.c_int), ("entry", _c.c_uint32), ("differing", _c.c_uint32),
                ("recorded_length", _c.c_uint64), ("length", _c.c_uint64)]


class ChecksumsInfo(_c.Structure):
    _fields_ = [("has_pack", _c.c_int), ("pack_name", _c.c_char * 256), ("pack_length", _c.c_uint64),
                ("entry_count", _c.c_uint32), ("tune_count", _c.c_uint32)]


class UnitName(_c.Structure):
    _fields_ = [("id", _c.c_char_p), ("tune_name", _c.c_char_p), ("module_name", _c.c_char_p)]


class EncodeOptions(_c.Structure):
    """Carries its own size first, so that libzab reads only the fields this binding knows."""
    _fields_ = [("size", _c.c_uint32), ("vorbis", _c.c_int), ("vorbis_quality", _c.c_float), ("lzo", _c.c_int),
                ("lzo_level", _c.c_int), ("min_snr", _c.c_float)]


ProgressCallback = _c.CFUNCTYPE(_c.c_int, _c.c_void_p, _c.c_uint32, _c.c_uint32)
# zab_module_writer: (user, bytes, size, module_size) -> non-zero stops the decode.
ModuleWriter = _c.CFUNCTYPE(_c.c_int, _c.c_void_p, _c.c_void_p, _c.c_size_t, _c.c_uint64)


BOUND: List[str] = []
# libzab calls the binding leaves out: the tool's own steps of writing files
# (a pack file started before encoding, files prepared and named later),
# which write_file(), write_pack() and stream_pack() cover for Python.
# The piecewise module check serves hosts that never hold a module;
# Checksums.verify_module takes the bytes Context.decode gives.
LEFT_OUT = {"zab_pack_stream_begin", "zab_pack_stream_cancel", "zab_file_prepare", "zab_file_commit",
            "zab_file_discard", "zab_checksums_module_begin", "zab_checksums_module_add", "zab_checksums_module_end"}


def declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    p, size, u32, i, u8 = _c.c_void_p, _c.c_size_t, _c.c_uint32, _c.c_int, _c.c_uint8
    out, out_size, text = _c.POINTER(_c.c_void_p), _c.POINTER(_c.c_size_t), _c.c_char_p
    P = _c.POINTER
    table = {
        "zab_result_message": (text, [i]),
        "zab_version": (text, []),
        "zab_format_from_name": (i, [text]),
        "zab_format_name": (text, [i]),
        "zab_encoding_name": (text, [i]),
        "zab_password_scrambles": (i, [text]),
        "zab_pack_name_stays_beside": (i, [text]),
        "zab_get_format_versions": (i, [P(FormatVersions)]),
        "zab_free": (None, [p]),
        "zab_context_new": (p, []),
        "zab_context_free": (None, [p]),
        "zab_set_password": (i, [p, text]),
        "zab_use_pack_file": (i, [p, text]),
        "zab_use_pack_memory": (i, [p, p, size]),
        "zab_decode": (i, [p, p, size, out, out_size]),
        "zab_decode_to": (i, [p, p, size, ModuleWriter, p, P(_c.c_uint64)]),
        "zab_tune_query": (i, [p, size, P(TuneInfo), P(SampleRecord), size]),
        "zab_tune_header_query": (i, [p, size, P(TuneInfo)]),
        "zab_tune_layout_query": (i, [p, size, P(TuneLayout), P(u32), size]),
        "zab_tune_problem": (i, [p, size, i, P(i), P(u8), P(u8)]),
        "zab_tune_record_extension": (i, [p, size, text]),
        "zab_container_open_file": (i, [text, out]),
        "zab_container_open_memory": (i, [p, size, out]),
        "zab_container_close": (None, [p]),
        "zab_container_banner": (i, [p, _c.c_char_p]),
        "zab_container_version": (i, [p, P(u8), P(u8)]),
        "zab_container_unit_count": (u32, [p]),
        "zab_container_unit": (i, [p, u32, P(UnitInfo)]),
        "zab_container_find": (i, [p, text, P(u32)]),
        "zab_container_unit_data": (i, [p, u32, out, out_size]),
        "zab_container_decode": (i, [p, p, u32, out, out_size]),
        "zab_container_write_memory": (i, [text, P(UnitInput), size, out, out_size]),
        "zab_container_write_file": (i, [text, i, text, P(UnitInput), size]),
        "zab_pack_begin": (i, [p, text, P(EncodeOptions)]),
        "zab_pack_append": (i, [p, p, size]),
        "zab_pack_append_file": (i, [p, text]),
        "zab_pack_spool": (i, [p, text]),
        "zab_encode": (i, [p, i, p, size, out, out_size]),
        "zab_pack_entry_count": (u32, [p]),
        "zab_pack_write_file": (i, [p, text]),
        "zab_pack_write_memory": (i, [p, out, out_size]),
        "zab_pack_write_stream": (i, [p, text, i, ProgressCallback, p]),
        "zab_pack_last_figures": (i, [p, P(PackFigures)]),
        "zab_write_file": (i, [text, p, size, i]),
        "zab_pack_query": (i, [p, size, P(PackInfo), P(PackEntryInfo), size]),
        "zab_pack_query_decoded": (i, [p, size, P(PackInfo), P(PackEntryInfo), size]),
        "zab_pack_query_file": (i, [text, P(PackInfo), P(PackEntryInfo), size]),
        "zab_pack_header_query": (i, [p, size, P(PackInfo), P(i)]),
        "zab_check_tune": (i, [p, p, size, p, size, P(u32)]),
        "zab_check_tune_entries": (i, [p, p, size, p, size, P(EntryCheck)]),
        "zab_check_pack": (i, [p, p, size, P(p), P(size), size, P(u32)]),
        "zab_check_pack_entries": (i, [p, p, size, P(p), P(size), size, P(EntryCheck)]),
        "zab_check_pack_file": (i, [p, text, P(p), P(size), size, P(PackInfo), P(u32)]),
        "zab_check_pack_file_records": (i, [p, text, P(SampleRecord), size, P(PackInfo), P(u32)]),
        "zab_module_query": (i, [i, p, size, P(ModuleInfo), P(ModuleSample), size]),
        "zab_module_extent_query": (i, [i, p, size, P(ModuleExtent)]),
    }
    # Checksum files and unit names came with libzab's checksum files: bound
    # where the library has them.
    fault, sums = P(ChecksumFault), P(p)
    optional = {
        "zab_checksums_read_memory": (i, [p, size, sums]),
        "zab_checksums_read_file": (i, [text, sums]),
        "zab_checksums_read_container": (i, [p, sums]),
        "zab_checksums_free": (None, [p]),
        "zab_checksums_query": (i, [p, P(ChecksumsInfo)]),
        "zab_checksums_verify_pack": (i, [p, p, size, fault]),
        "zab_checksums_verify_pack_file": (i, [p, text, fault]),
        "zab_checksums_verify_tune": (i, [p, text, p, size, fault]),
        "zab_checksums_verify_tune_file": (i, [p, text, fault]),
        "zab_checksums_verify_module": (i, [p, p, size, p, size, fault]),
        "zab_checksums_new": (i, [p, sums]),
        "zab_checksums_record_tune": (i, [p, text, p, size, p, size]),
        "zab_checksums_forget_tune": (i, [p, text]),
        "zab_checksums_record_pack": (i, [p, text, p, size]),
        "zab_checksums_record_pack_file": (i, [p, text]),
        "zab_checksums_write_memory": (i, [p, out, out_size]),
        "zab_checksums_write_file": (i, [p, text, i]),
        "zab_unit_names_write_memory": (i, [P(UnitName), size, out, out_size]),
        "zab_container_unit_names": (i, [p, u32, _c.c_char_p, size, _c.c_char_p, size]),
        "zab_container_decode_to": (i, [p, p, u32, ModuleWriter, p, P(_c.c_uint64)]),
    }
    table.update({name: kinds for name, kinds in optional.items() if hasattr(lib, name)})
    for name, (restype, argtypes) in table.items():
        BOUND.append(name)
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


# Bytes-like objects lent to the library where they lie: the buffer protocol
# gives the address of any contiguous buffer (bytes, bytearray, memoryview,
# mmap, array, numpy), read-only ones too, which ctypes' from_buffer refuses.
class _PyBuffer(_c.Structure):
    _fields_ = [("buf", _c.c_void_p), ("obj", _c.c_void_p), ("len", _c.c_ssize_t), ("itemsize", _c.c_ssize_t),
                ("readonly", _c.c_int), ("ndim", _c.c_int), ("format", _c.c_char_p), ("shape", _c.c_void_p),
                ("strides", _c.c_void_p), ("suboffsets", _c.c_void_p), ("internal", _c.c_void_p)]


_get_buffer = _c.pythonapi.PyObject_GetBuffer
_get_buffer.argtypes = [_c.py_object, _c.POINTER(_PyBuffer), _c.c_int]
_get_buffer.restype = _c.c_int
# A bytes object of a given length made first and filled after, as C
# extensions make one, before any Python code can see it.
_new_bytes = _c.pythonapi.PyBytes_FromStringAndSize
_new_bytes.argtypes = [_c.c_void_p, _c.c_ssize_t]
_new_bytes.restype = _c.py_object
_bytes_address = _c.pythonapi.PyBytes_AsString
_bytes_address.argtypes = [_c.py_object]
_bytes_address.restype = _c.c_void_p


class BytesFiller:
    """The writer of a piecewise decode (zab_decode_to) that builds the
    module in one bytes object of its length, made at the first piece: the
    module is held once, in what the caller gets, never in a buffer of the
    library's beside it."""

    __slots__ = ("made", "_address", "_length", "_at", "failure", "writer")

    def __init__(self):
        self.made = None
        self._address = 0
        self._length = 0
        self._at = 0
        self.failure = None  # what stopped the decode (MemoryError), if anything did
        self.writer = ModuleWriter(self._write)

    def _write(self, _user, piece, size, module_size):
        try:
            if self.made is None:
                self.made = _new_bytes(None, module_size)
                self._address = _bytes_address(self.made)
                self._length = module_size
            if size > self._length - self._at:
                return 1
            _c.memmove(self._address + self._at, piece, size)
            self._at += size
            return 0
        except BaseException as error:  # noqa: B902 - nothing may cross back into the library
            self.failure = error
            return 1

    def module(self) -> bytes:
        """The module once the decode gave OK."""
        if self.made is None:
            return b""
        if self._at != self._length:
            raise RuntimeError("libzab handed over fewer bytes than the module's length")
        return self.made


_release_buffer = _c.pythonapi.PyBuffer_Release
_release_buffer.argtypes = [_c.POINTER(_PyBuffer)]
_release_buffer.restype = None


class Borrowed:
    """The bytes of a bytes-like object, held (not copied) for a with block:
    `.address` and `.size` are what the library is given. While held, a
    bytearray cannot be resized nor an mmap closed."""

    __slots__ = ("_view", "address", "size")

    def __init__(self, data, what: str = "data"):
        self._view = None
        if isinstance(data, str):
            raise TypeError(f"{what} must be a bytes-like object (bytes, bytearray, memoryview, mmap), not str")
        view = _PyBuffer()
        try:
            _get_buffer(data, _c.byref(view), 0)  # PyBUF_SIMPLE: contiguous bytes
        except TypeError:
            raise TypeError(f"{what} must be a bytes-like object (bytes, bytearray, memoryview, mmap), "
                            f"not {type(data).__name__}") from None
        self._view = view
        self.address = self._view.buf
        self.size = self._view.len

    def release(self) -> None:
        if self._view is not None:
            _release_buffer(_c.byref(self._view))
            self._view = None

    def __enter__(self) -> "Borrowed":
        return self

    def __exit__(self, *exc) -> None:
        self.release()

    def __del__(self) -> None:
        self.release()

