"""Tracker modules (IT, XM, S3M, MOD) stored as ZAB tunes sharing a DUL
sample pack: decode tunes, encode modules, read ORN containers.

A binding of libzab (libzab.so.0) through ctypes. Bytes go in and bytes come
out; every failure raises ZabError, which carries the library's result.

    import zab
    with zab.Context() as context:
        context.use_pack(open("music.dul", "rb").read())
        module = context.decode(open("level1.zab", "rb").read())
        info = zab.tune_info(tune)   # info.extension == ".xm"

A Context is used by one thread at a time; each thread may have its own.

The library is found as libzab.so.0 on the system's library path; the
environment variable ZAB_LIBRARY may name the file instead (a build tree's).
"""

import ctypes
import ctypes.util
import os
from dataclasses import dataclass
from typing import List, Optional, Union

__all__ = [
    "ZabError", "Context", "Container", "TuneInfo", "SampleRecord", "Unit",
    "tune_info", "pack_info", "module_info", "PackInfo", "PackEntry", "ModuleInfo", "ModuleSample",
    "format_from_name", "library_version", "write_file",
    "FORMAT_IT", "FORMAT_XM", "FORMAT_S3M", "FORMAT_MOD", "FORMAT_UNKNOWN",
    "UNIT_TUNE", "UNIT_PACK",
]

FORMAT_IT, FORMAT_XM, FORMAT_S3M, FORMAT_MOD, FORMAT_UNKNOWN = 0, 1, 2, 3, 7
UNIT_TUNE, UNIT_PACK = 1, 2

# Results, as zab.h numbers them.
OK = 0
E_ARGUMENT, E_NO_MEMORY, E_READ, E_WRITE, E_TOO_LARGE, E_NOT_TUNE, E_NO_PACK, E_BAD_PACK = range(1, 9)
E_DECODE, E_NOT_MODULE, E_BAD_CONTAINER, E_NO_UNIT, E_NO_CONTAINER_PACK, E_PASSWORD, E_PACK_NAME = range(9, 16)
E_EXISTS, E_ENTRY, E_CANCELLED, E_NOT_BEGUN = 16, 17, 18, 19
ENTRY_RAW, ENTRY_VORBIS, ENTRY_EMPTY = 0, 1, 2
ENCODING_SIGNED, ENCODING_UNSIGNED, ENCODING_DELTA, ENCODING_UNKNOWN = 0, 1, 2, 3

_FORMAT_NAMES = {"it": FORMAT_IT, "xm": FORMAT_XM, "s3m": FORMAT_S3M, "mod": FORMAT_MOD}


def _load_library():
    given = os.environ.get("ZAB_LIBRARY")
    if given:
        return ctypes.CDLL(given)
    return ctypes.CDLL(ctypes.util.find_library("zab") or "libzab.so.0")


class _TuneInfo(ctypes.Structure):
    _fields_ = [
        ("version_major", ctypes.c_uint8), ("version_minor", ctypes.c_uint8),
        ("source_format", ctypes.c_int), ("extension", ctypes.c_char * 8),
        ("title", ctypes.c_char * 32), ("pack_name", ctypes.c_char * 32),
        ("sample_count", ctypes.c_uint32), ("module_size", ctypes.c_uint32),
    ]


class _SampleRecord(ctypes.Structure):
    _fields_ = [
        ("pack_index", ctypes.c_uint32), ("source_length", ctypes.c_uint32),
        ("position", ctypes.c_uint32), ("transform", ctypes.c_int),
        ("parameter", ctypes.c_uint32), ("volume", ctypes.c_uint8),
    ]


class _UnitInfo(ctypes.Structure):
    _fields_ = [("id", ctypes.c_char * 9), ("type", ctypes.c_uint8), ("size", ctypes.c_uint32)]


class _PackInfo(ctypes.Structure):
    _fields_ = [
        ("version_major", ctypes.c_uint8), ("version_minor", ctypes.c_uint8),
        ("scrambled", ctypes.c_int), ("compressed", ctypes.c_int), ("entry_count", ctypes.c_uint32),
    ]


class _PackEntryInfo(ctypes.Structure):
    _fields_ = [
        ("kind", ctypes.c_int), ("kind_byte", ctypes.c_uint8), ("pcm_length", ctypes.c_uint32),
        ("stored_size", ctypes.c_uint32), ("bits", ctypes.c_uint16), ("channels", ctypes.c_uint16),
        ("rate", ctypes.c_uint32), ("name", ctypes.c_char * 32),
    ]


class _ModuleInfo(ctypes.Structure):
    _fields_ = [
        ("format", ctypes.c_int), ("format_name", ctypes.c_char * 32), ("extension", ctypes.c_char * 8),
        ("title", ctypes.c_char * 40), ("version", ctypes.c_char * 64), ("sample_count", ctypes.c_uint32),
    ]


class _ModuleSample(ctypes.Structure):
    _fields_ = [
        ("position", ctypes.c_uint32), ("length", ctypes.c_uint32), ("frames", ctypes.c_uint32),
        ("rate", ctypes.c_uint32), ("bits", ctypes.c_uint8), ("channels", ctypes.c_uint8),
        ("encoding", ctypes.c_int), ("name", ctypes.c_char * 32),
    ]


class _EncodeOptions(ctypes.Structure):
    _fields_ = [("vorbis", ctypes.c_int), ("vorbis_quality", ctypes.c_float), ("lzo", ctypes.c_int),
                ("lzo_level", ctypes.c_int)]


_ProgressCallback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32)


def _declare(lib):
    p, size, u32, i = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_int
    out, out_size = ctypes.POINTER(ctypes.c_void_p), ctypes.POINTER(ctypes.c_size_t)
    text = ctypes.c_char_p
    table = {
        "zab_result_message": (text, [i]),
        "zab_version": (text, []),
        "zab_format_from_name": (i, [text]),
        "zab_free": (None, [p]),
        "zab_context_new": (p, []),
        "zab_context_free": (None, [p]),
        "zab_set_password": (i, [p, text]),
        "zab_use_pack_file": (i, [p, text]),
        "zab_use_pack_memory": (i, [p, p, size]),
        "zab_decode": (i, [p, p, size, out, out_size]),
        "zab_tune_query": (i, [p, size, ctypes.POINTER(_TuneInfo), ctypes.POINTER(_SampleRecord), size]),
        "zab_container_open_file": (i, [text, out]),
        "zab_container_open_memory": (i, [p, size, out]),
        "zab_container_close": (None, [p]),
        "zab_container_unit_count": (u32, [p]),
        "zab_container_unit": (i, [p, u32, ctypes.POINTER(_UnitInfo)]),
        "zab_container_find": (i, [p, text, ctypes.POINTER(u32)]),
        "zab_container_unit_data": (i, [p, u32, out, out_size]),
        "zab_container_decode": (i, [p, p, u32, out, out_size]),
        "zab_pack_begin": (i, [p, text, ctypes.POINTER(_EncodeOptions)]),
        "zab_pack_append": (i, [p, p, size]),
        "zab_encode": (i, [p, i, p, size, out, out_size]),
        "zab_pack_entry_count": (u32, [p]),
        "zab_pack_write_file": (i, [p, text]),
        "zab_pack_write_memory": (i, [p, out, out_size]),
        "zab_pack_write_stream": (i, [p, text, i, _ProgressCallback, p]),
        "zab_write_file": (i, [text, p, size, i]),
        "zab_pack_query": (i, [p, size, ctypes.POINTER(_PackInfo), ctypes.POINTER(_PackEntryInfo), size]),
        "zab_module_query": (i, [i, p, size, ctypes.POINTER(_ModuleInfo), ctypes.POINTER(_ModuleSample), size]),
    }
    for name, (restype, argtypes) in table.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


_lib = _declare(_load_library())


class ZabError(Exception):
    """A call of libzab failed; `result` is its result code (zab.E_...)."""

    def __init__(self, result: int, what: str = ""):
        self.result = result
        self.message = _lib.zab_result_message(result).decode()
        super().__init__(f"{what}: {self.message}" if what else self.message)


def _check(result: int, what: str) -> None:
    if result != OK:
        raise ZabError(result, what)


def _path(path) -> bytes:
    return os.fsencode(path)


def _text(value: Union[str, bytes]) -> bytes:
    return value.encode() if isinstance(value, str) else bytes(value)


def _take(call, what: str) -> bytes:
    """Runs call(out, out_size) and returns the buffer it handed out."""
    out, out_size = ctypes.c_void_p(), ctypes.c_size_t()
    _check(call(ctypes.byref(out), ctypes.byref(out_size)), what)
    try:
        return ctypes.string_at(out, out_size.value)
    finally:
        _lib.zab_free(out)


def _format(format: Union[int, str]) -> int:
    """A format from zab.FORMAT_..., "xm", ".xm" or a file name."""
    if isinstance(format, int):
        return format
    name = format.lower().lstrip(".")
    if name in _FORMAT_NAMES:
        return _FORMAT_NAMES[name]
    found = format_from_name(format)
    if found == FORMAT_UNKNOWN:
        raise ZabError(E_ARGUMENT, f"{format!r} names no module format (it, xm, s3m, mod)")
    return found


def write_file(path, data: bytes, replace: bool = False) -> None:
    """Puts `data` at `path` as a whole file, written beside it and renamed;
    an existing file is replaced only with `replace` (else E_EXISTS)."""
    data = bytes(data)
    _check(_lib.zab_write_file(_path(path), data, len(data), 1 if replace else 0), os.fspath(path))


def library_version() -> str:
    return _lib.zab_version().decode()


def format_from_name(name: Union[str, bytes, os.PathLike]) -> int:
    """The format a file name's extension names, or FORMAT_UNKNOWN."""
    return _lib.zab_format_from_name(os.fsencode(name))


@dataclass(frozen=True)
class SampleRecord:
    pack_index: int
    source_length: int
    position: int
    transform: int
    parameter: int
    volume: int


@dataclass(frozen=True)
class TuneInfo:
    version: tuple
    source_format: int
    extension: str        # the format's usual extension, ".xm"; "" when unknown
    title: bytes          # as the module's header holds it
    pack_name: str
    module_size: int
    samples: List[SampleRecord]


def _query(query, info, count_field: str, item_type, what: str) -> list:
    """Runs one of libzab's queries that fill `info` and a list of items:
    query(info, items, capacity) is asked once with no room for the count it
    puts in info.<count_field>, then again with room for that many. The items
    filled are returned."""
    _check(query(ctypes.byref(info), None, 0), what)
    count = getattr(info, count_field)
    items = (item_type * max(count, 1))()  # ctypes arrays of length 0 cannot be passed
    _check(query(ctypes.byref(info), items, count), what)
    return items[:count]


def tune_info(tune: bytes) -> TuneInfo:
    """What a tune is (format, title, pack, sample records), without its pack."""
    tune = bytes(tune)
    info = _TuneInfo()
    records = _query(lambda i, items, n: _lib.zab_tune_query(tune, len(tune), i, items, n), info, "sample_count",
                     _SampleRecord, "tune query")
    samples = [SampleRecord(r.pack_index, r.source_length, r.position, r.transform, r.parameter, r.volume)
               for r in records]
    return TuneInfo((info.version_major, info.version_minor), info.source_format, info.extension.decode(),
                    info.title, info.pack_name.decode("latin-1"), info.module_size, samples)


@dataclass(frozen=True)
class PackEntry:
    kind: int             # ENTRY_RAW, ENTRY_VORBIS or ENTRY_EMPTY
    pcm_length: int       # PCM bytes of a raw entry; 0 for Vorbis (known only by decoding) and empty ones
    stored_size: int      # bytes its data takes in the pack
    bits: int
    channels: int
    rate: int
    name: bytes


@dataclass(frozen=True)
class PackInfo:
    version: tuple
    scrambled: bool
    compressed: bool
    entries: List[PackEntry]


def pack_info(pack: bytes) -> PackInfo:
    """A pack's header and entries, read without a password or decoding any entry."""
    pack = bytes(pack)
    info = _PackInfo()
    entries = _query(lambda i, items, n: _lib.zab_pack_query(pack, len(pack), i, items, n), info, "entry_count",
                     _PackEntryInfo, "pack query")
    return PackInfo((info.version_major, info.version_minor), bool(info.scrambled), bool(info.compressed),
                    [PackEntry(e.kind, e.pcm_length, e.stored_size, e.bits, e.channels, e.rate, e.name)
                     for e in entries])


@dataclass(frozen=True)
class ModuleSample:
    position: int
    length: int
    frames: int
    rate: int
    bits: int
    channels: int
    encoding: int         # ENCODING_SIGNED, _UNSIGNED, _DELTA or _UNKNOWN
    name: bytes


@dataclass(frozen=True)
class ModuleInfo:
    format: int
    format_name: str
    extension: str
    title: str
    version: str
    samples: List[ModuleSample]


def module_info(module: bytes, format: Union[int, str]) -> ModuleInfo:
    """A module's format, title and samples (with what their bytes mean), as the encoder sees them."""
    module, kind = bytes(module), _format(format)
    info = _ModuleInfo()
    samples = _query(lambda i, items, n: _lib.zab_module_query(kind, module, len(module), i, items, n), info,
                     "sample_count", _ModuleSample, "module query")
    return ModuleInfo(info.format, info.format_name.decode(), info.extension.decode(), info.title.decode("latin-1"),
                      info.version.decode("latin-1"),
                      [ModuleSample(s.position, s.length, s.frames, s.rate, s.bits, s.channels, s.encoding, s.name)
                       for s in samples])


class _Closing:
    """Closes its handle on leaving a with block and when collected."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()


class Context(_Closing):
    """A password, the pack tunes are rebuilt from, and the pack being built."""

    def __init__(self):
        self._handle = None
        self._handle = _lib.zab_context_new()
        if not self._handle:
            raise ZabError(E_NO_MEMORY, "new context")

    def close(self) -> None:
        if self._handle:
            _lib.zab_context_free(self._handle)
            self._handle = None


    def _ready(self):
        if not self._handle:
            raise ZabError(E_ARGUMENT, "the context is closed")
        return self._handle

    def set_password(self, password: Optional[Union[str, bytes]]) -> None:
        """Unscrambles packs read from now on and scrambles the pack written; None for none."""
        _check(_lib.zab_set_password(self._ready(), None if password is None else _text(password)), "password")

    def use_pack(self, pack: bytes) -> None:
        """Takes a copy of a DUL pack in memory as the pack tunes are rebuilt from."""
        pack = bytes(pack)
        _check(_lib.zab_use_pack_memory(self._ready(), pack, len(pack)), "pack")

    def use_pack_file(self, path) -> None:
        _check(_lib.zab_use_pack_file(self._ready(), _path(path)), f"pack {os.fspath(path)}")

    def decode(self, tune: bytes) -> bytes:
        """The module a tune was made from, its samples from the context's pack."""
        tune = bytes(tune)
        handle = self._ready()
        return _take(lambda out, size: _lib.zab_decode(handle, tune, len(tune), out, size), "decode")

    def begin_pack(self, name: str, vorbis: Optional[float] = None, lzo: bool = False,
                   lzo_best: bool = False) -> None:
        """Starts a new pack that tunes will name `name`; `vorbis` is a quality
        (-0.1 to 1.0) to code entries with Ogg Vorbis where that is safe;
        `lzo_best` compresses with LZO1X-999 (slower, smaller) instead of LZO1X-1."""
        options = _EncodeOptions(1 if vorbis is not None else 0, 0.4 if vorbis is None else vorbis, 1 if lzo else 0,
                                 1 if lzo_best else 0)
        _check(_lib.zab_pack_begin(self._ready(), _text(name), ctypes.byref(options)), "pack")

    def append_pack(self, pack: bytes) -> None:
        """Right after begin_pack: grows this existing pack instead, keeping
        its entries where they are for the tunes made with it."""
        pack = bytes(pack)
        _check(_lib.zab_pack_append(self._ready(), pack, len(pack)), "append")

    def encode(self, module: bytes, format: Union[int, str]) -> bytes:
        """A tune of the module; its samples are added to the pack being built.
        `format` is zab.FORMAT_..., "xm", ".xm" or the module's file name."""
        module = bytes(module)
        handle, kind = self._ready(), _format(format)
        return _take(lambda out, size: _lib.zab_encode(handle, kind, module, len(module), out, size), "encode")

    @property
    def pack_entry_count(self) -> int:
        return _lib.zab_pack_entry_count(self._ready())

    def pack_bytes(self) -> bytes:
        """The pack every tune encoded so far needs."""
        handle = self._ready()
        return _take(lambda out, size: _lib.zab_pack_write_memory(handle, out, size), "pack")

    def write_pack(self, path) -> None:
        """Writes the pack into a file beside `path`, then gives it that name,
        replacing whatever held it (a link or a FIFO too, never written through)."""
        _check(_lib.zab_pack_write_file(self._ready(), _path(path)), f"pack {os.fspath(path)}")

    def stream_pack(self, path, replace: bool = False, progress=None) -> None:
        """Writes the pack entry by entry into a file beside `path`, then gives
        it that name (over an existing file only with `replace`). `progress`,
        if given, is called as progress(done, total) before each entry and
        once at the end; a true return stops the write (E_CANCELLED), and
        nothing is left behind."""
        def told(_user, done, total):
            try:
                return 1 if progress(done, total) else 0
            except BaseException:
                return 1  # an exception cannot cross the library; it stops the write
        callback = _ProgressCallback(told) if progress is not None else _ProgressCallback()
        _check(_lib.zab_pack_write_stream(self._ready(), _path(path), 1 if replace else 0, callback, None),
               f"pack {os.fspath(path)}")


@dataclass(frozen=True)
class Unit:
    index: int
    id: bytes      # up to 8 bytes, any values
    type: int      # UNIT_TUNE, UNIT_PACK or another value
    size: int


class Container(_Closing):
    """An ORN container, read whole: its units and their tunes."""

    def __init__(self, data: Optional[bytes] = None, path=None):
        self._handle = None
        if (data is None) == (path is None):
            raise ZabError(E_ARGUMENT, "give a container's bytes or its path")
        handle = ctypes.c_void_p()
        if path is not None:
            _check(_lib.zab_container_open_file(_path(path), ctypes.byref(handle)), f"container {os.fspath(path)}")
        else:
            data = bytes(data)
            _check(_lib.zab_container_open_memory(data, len(data), ctypes.byref(handle)), "container")
        self._handle = handle.value

    @classmethod
    def from_file(cls, path):
        return cls(path=path)

    def close(self) -> None:
        if self._handle:
            _lib.zab_container_close(self._handle)
            self._handle = None


    @property
    def units(self) -> List[Unit]:
        units = []
        for index in range(_lib.zab_container_unit_count(self._handle)):
            info = _UnitInfo()
            _check(_lib.zab_container_unit(self._handle, index, ctypes.byref(info)), "unit")
            units.append(Unit(index, info.id, info.type, info.size))
        return units

    def find(self, unit_id: Union[str, bytes]) -> int:
        """The index of the first unit with this ID (ASCII case ignored)."""
        index = ctypes.c_uint32()
        _check(_lib.zab_container_find(self._handle, _text(unit_id), ctypes.byref(index)), f"unit {unit_id!r}")
        return index.value

    def data(self, index: int) -> bytes:
        return _take(lambda out, size: _lib.zab_container_unit_data(self._handle, index, out, size), "unit")

    def decode(self, context: Context, index: int) -> bytes:
        """The module of a tune unit, its samples from the container's own pack."""
        handle = context._ready()
        return _take(lambda out, size: _lib.zab_container_decode(handle, self._handle, index, out, size), "decode")
