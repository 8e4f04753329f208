"""Tracker modules (IT, XM, S3M, MOD) stored as ZAB tunes sharing a DUL
sample pack: decode and check tunes, encode modules into tunes and a pack,
read and write ORN containers.

A binding of libzab (libzab.so.0) through ctypes::

    import zab
    with zab.Context() as context:
        context.use_pack_file("music/music.dul")
        with open("music/level1.zab", "rb") as f:
            tune = f.read()
        info = zab.tune_info(tune)              # info.recorded_extension == ".xm"
        module = context.decode(tune)           # the module's bytes

Inputs may be any bytes-like object (bytes, bytearray, memoryview, mmap):
the library reads them where they lie, without a copy. Failures raise a
subclass of ZabError by cause (PasswordError, DamagedError, NotATuneError,
NotAModuleError, UnitNotFoundError, ...); failures of files raise
ZabOSError, with errno, as the usual OSError subclasses (a missing file is
a FileNotFoundError). An exception raised in a progress callback, Ctrl-C's
KeyboardInterrupt included, stops the call and is raised again from it.

A Context or a Container may be shared by threads: each takes a lock of its
own around every call, so calls on one object run one at a time, and
different objects on different threads at once.

Where the library is looked for: see zab._library (ZAB_LIBRARY names the
file, ZAB_PREFIX the prefix of `cmake --install`).
"""

from __future__ import annotations

import ctypes
import os
import threading
import weakref
from dataclasses import dataclass
from typing import Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

from . import _library as _c
from ._errors import (  # noqa: F401 - the public names of the exceptions and results
    OK, E_ARGUMENT, E_NO_MEMORY, E_READ, E_WRITE, E_TOO_LARGE, E_NOT_TUNE, E_NO_PACK, E_BAD_PACK, E_DECODE,
    E_NOT_MODULE, E_BAD_CONTAINER, E_NO_UNIT, E_NO_CONTAINER_PACK, E_PASSWORD, E_PACK_NAME, E_EXISTS, E_ENTRY,
    E_CANCELLED, E_NOT_BEGUN, E_CHECKSUM, E_BAD_CHECKSUMS, E_NOT_RECORDED,
    ChecksumError, NotRecordedError, ZabError, ArgumentError, ZabMemoryError, TooLargeError, NotATuneError, NotAModuleError, DamagedError,
    EntryCheckError, PasswordError, NoPackError, UnitNotFoundError, PackNameError, CancelledError,
    NotBegunError, ZabOSError, FileNotFoundError, FileExistsError, PermissionError, IsADirectoryError,
    NotADirectoryError, error as _error,
)

__version__ = "0.1.0"

__all__ = [
    "Context", "Container", "TuneInfo", "SampleRecord", "Unit", "PackInfo", "PackEntry", "PackFigures",
    "ModuleInfo", "ModuleSample", "ModuleExtent", "FormatVersions", "EntryCheck", "Checksums", "ChecksumFault",
    "ChecksumsInfo", "write_unit_names", "ChecksumError", "NotRecordedError",
    "tune_info", "tune_problem", "record_extension", "pack_info", "pack_info_file", "pack_header",
    "module_info", "module_extent", "format_from_name", "format_name", "encoding_name", "password_scrambles",
    "pack_name_stays_beside", "library_version", "format_versions", "write_file", "write_container",
    "write_container_file",
    "ZabError", "ArgumentError", "ZabMemoryError", "TooLargeError", "NotATuneError", "NotAModuleError",
    "DamagedError", "EntryCheckError", "PasswordError", "NoPackError", "UnitNotFoundError", "PackNameError",
    "CancelledError", "NotBegunError", "ZabOSError",
    "FORMAT_IT", "FORMAT_XM", "FORMAT_S3M", "FORMAT_MOD", "FORMAT_UNKNOWN", "UNIT_TUNE", "UNIT_PACK",
    "DEFAULT_MIN_SNR",
]

_lib = _c.declare(_c.load())

FORMAT_IT, FORMAT_XM, FORMAT_S3M, FORMAT_MOD, FORMAT_UNKNOWN = 0, 1, 2, 3, 7
UNIT_TUNE, UNIT_PACK, UNIT_DATA = 1, 2, 3
UNIT_NAMES = UNIT_CHECKSUMS = UNIT_DATA
SUMS_NONE, SUMS_PACK_LENGTH, SUMS_PACK_HEADER, SUMS_PACK_ENTRY, SUMS_TUNE, SUMS_MODULE = range(6)
TRANSFORM_WHOLE, TRANSFORM_REVERSED, TRANSFORM_PREFIX, TRANSFORM_JOINED, TRANSFORM_REVERSED_SUFFIX = range(5)
ENTRY_RAW, ENTRY_VORBIS, ENTRY_EMPTY = 0, 1, 2
DEFAULT_MIN_SNR = 20.0  # dB: a good floor for begin_pack(min_snr=...), as zab encode --min-snr takes it
ENCODING_SIGNED, ENCODING_UNSIGNED, ENCODING_DELTA, ENCODING_UNKNOWN = 0, 1, 2, 3
(CHECK_PASSED, CHECK_PACK_UNREADABLE, CHECK_MISSING_ENTRY, CHECK_SIGNATURE, CHECK_NOT_VORBIS, CHECK_NO_EXPAND,
 CHECK_PACK_CUT) = range(7)
(TUNE_READABLE, TUNE_NOT_TUNE, TUNE_NEWER, TUNE_HEADER_CUT, TUNE_IMAGE_CUT, TUNE_EXTRAS_CUT,
 TUNE_RECORDS_CUT) = range(7)
PACK_READABLE, PACK_NOT_PACK, PACK_NEWER, PACK_HEADER_CUT = range(4)

_FORMAT_NAMES = {"it": FORMAT_IT, "xm": FORMAT_XM, "s3m": FORMAT_S3M, "mod": FORMAT_MOD}

Bytes = Union[bytes, bytearray, memoryview, "mmap.mmap"]  # noqa: F821 - any bytes-like object
PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Format = Union[int, str]


# Calling the library.

Said = Optional[Dict[int, str]]

# A pack is scrambled with the context's password when it is written.
_WRITE_SAID = {E_PASSWORD: "the password gives the key 0, which would not scramble the pack: choose another"}


def _call(function, *args, said: Said = None, path=None) -> None:
    """Runs a call that returns a result and raises for any but OK; `said`
    gives the text for some results. errno is cleared first, so a failed
    file call reports only its own reason."""
    ctypes.set_errno(0)
    result = function(*args)
    if result != OK:
        raise _error(result, (said or {}).get(result), path=path, errno=ctypes.get_errno())


def _take(call: Callable, said: Said = None, path=None, before: Optional[Callable] = None) -> bytes:
    """Runs call(out, out_size), which hands out a buffer of the library's,
    and returns its bytes; `before(address, size)` may change it first."""
    out, out_size = ctypes.c_void_p(), ctypes.c_size_t()
    try:
        _call(call, ctypes.byref(out), ctypes.byref(out_size), said=said, path=path)
        if before is not None:
            before(out.value, out_size.value)
        return ctypes.string_at(out.value, out_size.value) if out_size.value else b""
    finally:
        _lib.zab_free(out)


def _take_view(call: Callable, said: Said = None) -> memoryview:
    """As _take, but the bytes stay in the library's buffer: a read-only
    memoryview of them, released with zab_free once no view of it is left."""
    out, out_size = ctypes.c_void_p(), ctypes.c_size_t()
    try:
        _call(call, ctypes.byref(out), ctypes.byref(out_size), said=said)
    except BaseException:
        _lib.zab_free(out)
        raise
    if not out_size.value:
        _lib.zab_free(out)
        return memoryview(b"")
    held = (ctypes.c_char * out_size.value).from_address(out.value)
    weakref.finalize(held, _lib.zab_free, out.value)
    return memoryview(held).cast("B").toreadonly()


def _path(path: PathLike) -> bytes:
    return os.fsencode(path)


def _text(value: Union[str, bytes], what: str) -> bytes:
    if isinstance(value, str):
        return value.encode()
    if isinstance(value, (bytes, bytearray)):
        return bytes(value)
    raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")


def _string(field: bytes) -> str:
    return field.decode("latin-1")


def _format(format: Format) -> int:
    """A format from zab.FORMAT_..., "xm", ".xm" or a file name ("song.XM")."""
    if isinstance(format, int):
        if format not in _FORMAT_NAMES.values():
            raise ArgumentError(f"{format} is no module format (zab.FORMAT_IT, _XM, _S3M or _MOD)")
        return format
    if not isinstance(format, (str, bytes, os.PathLike)):
        raise TypeError(f"format must be zab.FORMAT_..., a format's name or a file name, not {type(format).__name__}")
    name = os.fsdecode(format)
    short = name.lower().lstrip(".")
    if short in _FORMAT_NAMES:
        return _FORMAT_NAMES[short]
    found = format_from_name(name)
    if found == FORMAT_UNKNOWN:
        raise ArgumentError(f"{name!r} names no module format (it, xm, s3m, mod)")
    return found


def _query(query, info, count_field: str, item_type) -> list:
    """Runs one of libzab's queries that fill `info` and a list of items:
    query(info, items, capacity) is asked once with no room, for the count
    it puts in info.<count_field>, then again with room for that many."""
    _call(query, ctypes.byref(info), None, 0)
    count = getattr(info, count_field)
    if count == 0:
        return []
    items = (item_type * count)()
    _call(query, ctypes.byref(info), items, count)
    return items[:count]


# What the library is.

def library_version() -> str:
    """The version of the libzab loaded, "0.1.0"."""
    return _lib.zab_version().decode()


@dataclass(frozen=True)
class FormatVersions:
    """The versions of the file formats this libzab writes, the newest it reads."""
    tune: Tuple[int, int]
    pack: Tuple[int, int]
    container: Tuple[int, int]


def format_versions() -> FormatVersions:
    """The (major, minor) versions of the tune, pack and container formats this libzab writes."""
    versions = _c.FormatVersions()
    _call(_lib.zab_get_format_versions, ctypes.byref(versions))
    return FormatVersions((versions.tune_major, versions.tune_minor), (versions.pack_major, versions.pack_minor),
                          (versions.container_major, versions.container_minor))


def format_from_name(name: PathLike) -> int:
    """The format a file name's extension names (any case), or FORMAT_UNKNOWN."""
    return _lib.zab_format_from_name(os.fsencode(name))


def format_name(format: int) -> str:
    """A format's name for people ("Impulse Tracker Module"), "unknown" for others."""
    return _lib.zab_format_name(format).decode()


def encoding_name(encoding: int) -> str:
    """"signed", "unsigned", "delta" or "unknown" for an ENCODING_ value."""
    return _lib.zab_encoding_name(encoding).decode()


def password_scrambles(password: Optional[Union[str, bytes]]) -> bool:
    """Whether the password gives a key that scrambles a pack; False for
    None, "" and the passwords whose key is 0 (which writing a pack refuses)."""
    return password is not None and bool(_lib.zab_password_scrambles(_text(password, "password")))


def pack_name_stays_beside(name: Union[str, bytes]) -> bool:
    """Whether a pack of this name would be opened beside a tune that records
    it: not empty, not "." or "..", and no folder in it."""
    return bool(_lib.zab_pack_name_stays_beside(_text(name, "name")))


# Tunes.

@dataclass(frozen=True)
class SampleRecord:
    """How one sample of the module is rebuilt from the pack."""
    pack_index: int       # the pack entry it is rebuilt from
    source_length: int    # its length in the module, bytes
    position: int         # where it lies in the module (0 in tunes before 1.12)
    transform: int        # TRANSFORM_ value
    parameter: int        # a length for PREFIX and REVERSED_SUFFIX, the second entry for JOINED
    volume: int           # percent


@dataclass(frozen=True)
class TuneInfo:
    """What a tune is, read without its pack."""
    version: Tuple[int, int]
    source_format: int              # FORMAT_ value
    extension: str                  # the format's usual extension, ".xm"; "" when unknown
    recorded_extension: str         # the module file's own, as the tune records it (".XM", ".xm")
    title: bytes                    # the module's title, as its header holds it
    pack_name: str                  # the pack file the tune takes its samples from, beside it
    module_size: int                # bytes of the module it rebuilds (0 when the tune does not say)
    samples: List[SampleRecord]     # empty when read with header_only
    extra_entries: List[int]        # pack entries the tune needs beyond its records'
    image_length: int               # bytes of the module without its samples
    packed_length: int              # bytes the LZO1X-packed image takes in the tune

    def module_name(self, stem: str) -> str:
        """The file name the module takes: `stem` plus the recorded extension."""
        return stem + (self.recorded_extension or self.extension)


def tune_info(tune: Bytes, header_only: bool = False) -> TuneInfo:
    """What a tune is: format, title, pack name, the extension to give its
    module, and (unless header_only) its sample records. Raises
    NotATuneError for anything else."""
    info, layout = _c.TuneInfo(), _c.TuneLayout()
    with _c.Borrowed(tune, "tune") as data:
        if header_only:
            _call(_lib.zab_tune_header_query, data.address, data.size, ctypes.byref(info))
            records = []
        else:
            records = _query(lambda i, items, n: _lib.zab_tune_query(data.address, data.size, i, items, n), info,
                             "sample_count", _c.SampleRecord)
        extras = _query(lambda i, items, n: _lib.zab_tune_layout_query(data.address, data.size, i, items, n),
                        layout, "extra_count", ctypes.c_uint32)
    return TuneInfo((info.version_major, info.version_minor), info.source_format, info.extension.decode(),
                    _string(layout.recorded_extension), info.title, _string(info.pack_name), info.module_size,
                    [SampleRecord(r.pack_index, r.source_length, r.position, r.transform, r.parameter, r.volume)
                     for r in records], list(extras), layout.image_length, layout.packed_length)


def tune_problem(tune: Bytes, header_only: bool = False) -> Tuple[int, Tuple[int, int]]:
    """(TUNE_ value, version) for what keeps a tune from being read, TUNE_READABLE
    when nothing does; the version is (0, 0) when it is too short to say."""
    problem, major, minor = ctypes.c_int(), ctypes.c_uint8(), ctypes.c_uint8()
    with _c.Borrowed(tune, "tune") as data:
        _call(_lib.zab_tune_problem, data.address, data.size, 1 if header_only else 0, ctypes.byref(problem),
              ctypes.byref(major), ctypes.byref(minor))
    return problem.value, (major.value, minor.value)


def record_extension(tune: Bytes, extension: str) -> bytes:
    """A copy of the tune that records `extension` (the module file's own
    spelling, ".MOD" for FINALLY.MOD) so that it decodes under that name.
    Only the letter case may differ from what the tune records."""
    copy = bytearray(tune)
    with _c.Borrowed(copy, "tune") as data:
        _call(_lib.zab_tune_record_extension, data.address, data.size, _text(extension, "extension"),
              said={E_ARGUMENT: f"{extension!r} is not this tune's extension in another letter case",
                    E_NOT_TUNE: "not a ZAB tune that records its module's extension"})
    return bytes(copy)


# Packs.

@dataclass(frozen=True)
class PackEntry:
    kind: int             # ENTRY_RAW, ENTRY_VORBIS or ENTRY_EMPTY
    pcm_length: int       # PCM bytes (for Vorbis entries only with decoded=True; else 0)
    stored_size: int      # bytes its data takes in the pack
    bits: int
    channels: int
    rate: int             # Hz; 0 in packs before the field
    name: bytes


@dataclass(frozen=True)
class PackInfo:
    version: Tuple[int, int]
    scrambled: bool
    compressed: bool
    entries: List[PackEntry]   # empty for pack_header()


def _pack_info(info, entries) -> PackInfo:
    return PackInfo((info.version_major, info.version_minor), bool(info.scrambled), bool(info.compressed),
                    [PackEntry(e.kind, e.pcm_length, e.stored_size, e.bits, e.channels, e.rate, e.name)
                     for e in entries])


def pack_info(pack: Bytes, decoded: bool = False) -> PackInfo:
    """A pack's header and entries, read without a password or decoding any
    entry; with `decoded`, Vorbis entries' PCM lengths as they declare them.
    Raises DamagedError for what is no pack or a damaged one."""
    info = _c.PackInfo()
    query = _lib.zab_pack_query_decoded if decoded else _lib.zab_pack_query
    with _c.Borrowed(pack, "pack") as data:
        entries = _query(lambda i, items, n: query(data.address, data.size, i, items, n), info, "entry_count",
                         _c.PackEntryInfo)
    return _pack_info(info, entries)


def pack_info_file(path: PathLike) -> PackInfo:
    """pack_info(..., decoded=True) of a pack file, read a few fields at a
    time: describing a large pack does not hold it in memory."""
    info = _c.PackInfo()
    name = _path(path)
    entries = _query(lambda i, items, n: _lib.zab_pack_query_file(name, i, items, n), info, "entry_count",
                     _c.PackEntryInfo)
    return _pack_info(info, entries)


def pack_header(pack: Bytes) -> Tuple[PackInfo, int]:
    """(the header's PackInfo, with no entries, PACK_ problem): what the
    first bytes of a pack say, even of one that is cut short."""
    info, problem = _c.PackInfo(), ctypes.c_int()
    with _c.Borrowed(pack, "pack") as data:
        result = _lib.zab_pack_header_query(data.address, data.size, ctypes.byref(info), ctypes.byref(problem))
    if result not in (OK, E_BAD_PACK):
        raise _error(result)
    return _pack_info(info, []), problem.value


@dataclass(frozen=True)
class PackFigures:
    """What the last pack a context wrote holds."""
    entries: int
    appended_entries: int
    vorbis_entries: int
    kept_vorbis_entries: int
    unpacked_entries: int
    empty_entries: int
    bytes: int


# Modules.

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


def module_info(module: Bytes, format: Format) -> ModuleInfo:
    """A module's format, title and samples (with what their bytes mean), as
    the encoder sees them. `format` is FORMAT_..., "xm", ".xm" or a file name."""
    kind = _format(format)
    info = _c.ModuleInfo()
    with _c.Borrowed(module, "module") as data:
        samples = _query(lambda i, items, n: _lib.zab_module_query(kind, data.address, data.size, i, items, n),
                         info, "sample_count", _c.ModuleSample)
    return ModuleInfo(info.format, info.format_name.decode(), info.extension.decode(), _string(info.title),
                      _string(info.version),
                      [ModuleSample(s.position, s.length, s.frames, s.rate, s.bits, s.channels, s.encoding, s.name)
                       for s in samples])


@dataclass(frozen=True)
class ModuleExtent:
    """How long a module's own headers say it is."""
    known: bool           # the format's signature is there and the counts could be read
    exact: bool           # `end` is exact; else the file ends inside the headers, which need at least `end`
    end: int

    def cut_short(self, size: int) -> bool:
        return self.known and self.end > size


def module_extent(module: Bytes, format: Format) -> ModuleExtent:
    """How long the module's headers say it is, to tell a module cut short
    (extent.cut_short(len(module))) from one of another format."""
    kind = _format(format)
    extent = _c.ModuleExtent()
    with _c.Borrowed(module, "module") as data:
        _call(_lib.zab_module_extent_query, kind, data.address, data.size, ctypes.byref(extent))
    return ModuleExtent(bool(extent.known), bool(extent.exact), extent.end)


# Files.

def write_file(path: PathLike, data: Bytes, replace: bool = False) -> None:
    """Puts `data` at `path` as a whole file: written beside it, synced and
    renamed, so no reader sees half a file. An existing file is replaced only
    with `replace` (else FileExistsError); a link there is replaced, not
    written through."""
    with _c.Borrowed(data) as view:
        _call(_lib.zab_write_file, _path(path), view.address, view.size, 1 if replace else 0, path=path)


# Checks.

@dataclass(frozen=True)
class EntryCheck:
    """What a check of pack entries found (problem CHECK_PASSED when none failed)."""
    problem: int          # CHECK_ value
    entry: int            # the lowest entry that failed; 0 when none did
    pack_entries: int     # entries the pack has


_CHECK_SAID = {
    CHECK_PACK_UNREADABLE: "the pack cannot be read",
    CHECK_MISSING_ENTRY: "the tune needs entry {entry}, but the pack has only {pack_entries}",
    CHECK_SIGNATURE: "pack entry {entry} does not match its signature: wrong password or damaged pack",
    CHECK_NOT_VORBIS: "pack entry {entry} is no Ogg Vorbis stream that decodes",
    CHECK_NO_EXPAND: "pack entry {entry} does not LZO1X-expand: damaged pack",
    CHECK_PACK_CUT: "the pack ends inside its entries",
}


def _raise_check(result: int, check: "_c.EntryCheck") -> None:
    if result == OK:
        return
    said = _CHECK_SAID.get(check.problem)
    made = _error(result, said.format(entry=check.entry, pack_entries=check.pack_entries) if said else None,
                  entry=check.entry)
    if isinstance(made, DamagedError) and check.problem != CHECK_PASSED:
        if not isinstance(made, EntryCheckError):
            made = EntryCheckError(str(made))
            made.result = result
        made.entry, made.problem, made.pack_entries = check.entry, check.problem, check.pack_entries
    raise made


class _Tunes:
    """Tunes lent to a check as two C arrays (addresses and sizes)."""

    def __init__(self, tunes: Iterable[Bytes]):
        self._held = [_c.Borrowed(t, "tune") for t in tunes]
        count = len(self._held)
        self.count = count
        self.addresses = (ctypes.c_void_p * max(count, 1))(*[b.address for b in self._held])
        self.sizes = (ctypes.c_size_t * max(count, 1))(*[b.size for b in self._held])

    def __enter__(self) -> "_Tunes":
        return self

    def __exit__(self, *exc) -> None:
        for held in self._held:
            held.release()


# Objects that hold a handle of the library's.

class _Handle:
    """A handle and the lock every call on it takes; closed on leaving a with
    block, by close() and when collected."""

    _handle = None
    _kind = "object"

    def __init__(self) -> None:
        self._lock = threading.RLock()

    def __enter__(self):
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            if getattr(self, "_lock", None) is not None:
                self.close()
        except Exception:  # noqa: BLE001 - at interpreter exit the library may be gone already
            pass

    def _ready(self):
        if not self._handle:
            raise ArgumentError(f"the {self._kind} is closed")
        return self._handle

    def _release(self, handle) -> None:
        raise NotImplementedError

    def close(self) -> None:
        """Releases what the library holds for it; calls after this raise ArgumentError."""
        with self._lock:
            if self._handle:
                self._release(self._handle)
                self._handle = None

    @property
    def closed(self) -> bool:
        return not self._handle


ProgressFunction = Callable[[int, int], object]


class Context(_Handle):
    """A password, the pack tunes are rebuilt from, and the pack being built.

    Every method takes the context's lock, so one context may be shared by
    threads (its calls then run one at a time); a context per thread lets
    decodes run side by side."""

    _kind = "context"

    def __init__(self, password: Optional[Union[str, bytes]] = None) -> None:
        super().__init__()
        handle = _lib.zab_context_new()
        if not handle:
            raise ZabMemoryError("out of memory for a new context")
        self._handle = handle
        if password is not None:
            self.set_password(password)

    def _release(self, handle) -> None:
        _lib.zab_context_free(handle)

    def set_password(self, password: Optional[Union[str, bytes]]) -> None:
        """The password that unscrambles the packs read from now on (the
        context's and containers') and scrambles the pack it writes; None or
        "" for none. Letter case does not count."""
        with self._lock:
            _call(_lib.zab_set_password, self._ready(), None if password is None else _text(password, "password"))

    def use_pack(self, pack: Bytes) -> None:
        """Takes a DUL pack in memory (any bytes-like object, read where it
        lies; the library keeps its own copy) as the pack tunes are rebuilt
        from. Raises DamagedError when it is no pack or a damaged one."""
        with self._lock, _c.Borrowed(pack, "pack") as data:
            _call(_lib.zab_use_pack_memory, self._ready(), data.address, data.size)

    def use_pack_file(self, path: PathLike) -> None:
        """Takes the pack file at `path` (kept open, its entries read as tunes
        need them). FileNotFoundError and other OSErrors when it cannot be
        read, DamagedError when it is no pack."""
        with self._lock:
            handle = self._ready()
            name = _path(path)
            ctypes.set_errno(0)
            result = _lib.zab_use_pack_file(handle, name)
            if result == E_READ:
                raise _error(result, path=path, errno=_reason(path))
            if result != OK:
                raise _error(result, path=path)

    def decode(self, tune: Bytes, view: bool = False) -> Union[bytes, memoryview]:
        """The module a tune was made from, its samples from the context's
        pack. Raises NoPackError (no pack given), NotATuneError,
        PasswordError (a scrambled pack and a wrong password or none),
        DamagedError (the tune does not rebuild with this pack). With `view`,
        a read-only memoryview of the library's own buffer instead of bytes,
        freed when the last view of it goes. Either way the module is held
        once: the bytes are built in place as the library rebuilds the
        module piece by piece."""
        with self._lock, _c.Borrowed(tune, "tune") as data:
            handle = self._ready()
            if view:
                call = lambda out, size: _lib.zab_decode(handle, data.address, data.size, out, size)  # noqa: E731
                return _take_view(call)
            filler = _c.BytesFiller()
            result = _lib.zab_decode_to(handle, data.address, data.size, filler.writer, None, None)
            if filler.failure is not None:
                raise filler.failure
            if result != OK:
                raise _error(result)
            return filler.module()

    # Checks: nothing is rebuilt; a failure raises EntryCheckError (a
    # DamagedError) naming the entry, or PasswordError.

    def check_tune(self, tune: Bytes, pack: Bytes) -> None:
        """Checks that the pack entries a tune needs are sound: each raw
        entry (expanded and unscrambled with the context's password) gives the
        signature it carries, each Vorbis entry decodes. A wrong password shows
        as a mismatch. Raises EntryCheckError with .entry and .problem."""
        check = _c.EntryCheck()
        with self._lock, _c.Borrowed(tune, "tune") as t, _c.Borrowed(pack, "pack") as p:
            result = _lib.zab_check_tune_entries(self._ready(), t.address, t.size, p.address, p.size,
                                                 ctypes.byref(check))
        _raise_check(result, check)

    def check_pack(self, pack: Bytes, tunes: Iterable[Bytes] = ()) -> None:
        """Checks every entry of a pack; the tunes given (their records)
        explain the heads of Joined samples, which carry the whole sample's
        signature. Raises EntryCheckError with .entry and .problem."""
        check = _c.EntryCheck()
        with self._lock, _c.Borrowed(pack, "pack") as p, _Tunes(tunes) as lent:
            result = _lib.zab_check_pack_entries(self._ready(), p.address, p.size, lent.addresses, lent.sizes,
                                                 lent.count, ctypes.byref(check))
        _raise_check(result, check)

    def check_pack_file(self, path: PathLike, tunes: Iterable[Bytes] = (),
                        records: Optional[Iterable[SampleRecord]] = None) -> PackInfo:
        """check_pack() of a pack file, read a few MiB of entries at a time.
        The Joined heads are explained by `tunes`, or by `records` (as
        tune_info() gives them) for hosts that do not hold every tune.
        Returns the pack's header; raises DamagedError naming the entry."""
        info, entry = _c.PackInfo(), ctypes.c_uint32()
        name = _path(path)
        with self._lock:
            handle = self._ready()
            ctypes.set_errno(0)
            if records is not None:
                kept = [r for r in records]
                array = (_c.SampleRecord * max(len(kept), 1))(
                    *[_c.SampleRecord(r.pack_index, r.source_length, r.position, r.transform, r.parameter, r.volume)
                      for r in kept])
                result = _lib.zab_check_pack_file_records(handle, name, array, len(kept), ctypes.byref(info),
                                                          ctypes.byref(entry))
            else:
                with _Tunes(tunes) as lent:
                    result = _lib.zab_check_pack_file(handle, name, lent.addresses, lent.sizes, lent.count,
                                                      ctypes.byref(info), ctypes.byref(entry))
        if result == E_READ:
            raise _error(result, path=path, errno=_reason(path))
        if result != OK:
            raise _error(result, f"{os.fsdecode(path)}: pack entry {entry.value} fails its check: wrong password "
                                 "or damaged pack" if result == E_ENTRY else None, entry=entry.value)
        return _pack_info(info, [])

    # Encoding.

    def begin_pack(self, name: str, vorbis: Optional[float] = None, lzo: bool = False,
                   lzo_best: bool = False, min_snr: Optional[float] = None) -> None:
        """Starts a new pack that every tune encoded from now on will name
        `name` (the pack's file name beside the tunes, at most 26 characters);
        `vorbis` is a quality (-0.1 to 1.0) to store entries as Ogg Vorbis
        where that is safe (lossy); `lzo` compresses entries with LZO1X,
        `lzo_best` with LZO1X-999 (slower, smaller). `min_snr` (dB, above 0;
        DEFAULT_MIN_SNR is a good one) codes each entry at the lowest quality
        from `vorbis` (0.3 when not given) upward whose decoded PCM keeps that
        signal-to-noise ratio, and leaves raw what no quality keeps there."""
        if min_snr is not None and not min_snr > 0:
            raise ArgumentError(f"min_snr {min_snr!r}: a floor is a ratio in dB above 0")
        if min_snr is not None and vorbis is None:
            vorbis = 0.3  # oggenc's -q 3, where zab encode --min-snr starts too
        options = _c.EncodeOptions(ctypes.sizeof(_c.EncodeOptions), 1 if vorbis is not None else 0, 0.4 if vorbis is None else vorbis,
                                   1 if lzo else 0, 1 if lzo_best else 0, 0.0 if min_snr is None else min_snr)
        with self._lock:
            _call(_lib.zab_pack_begin, self._ready(), _text(name, "name"), ctypes.byref(options),
                  said={E_PACK_NAME: f"pack name {name!r}: it must be 1 to 26 characters and name no folder"})

    def append_pack(self, pack: Bytes) -> None:
        """Right after begin_pack(): grows this existing pack instead, keeping
        its entries where they are, so the tunes made with it keep working."""
        with self._lock, _c.Borrowed(pack, "pack") as data:
            _call(_lib.zab_pack_append, self._ready(), data.address, data.size)

    def append_pack_file(self, path: PathLike) -> None:
        """append_pack() of a pack file, read an entry at a time."""
        with self._lock:
            handle = self._ready()
            ctypes.set_errno(0)
            result = _lib.zab_pack_append_file(handle, _path(path))
            if result != OK:
                raise _error(result, path=path if result == E_READ else None,
                             errno=_reason(path) if result == E_READ else 0)

    def spool_pack(self, folder: Optional[PathLike] = None) -> None:
        """Keeps the PCM of the pack being built in a file without a name in
        `folder` (the temporary folder by default) instead of in memory, so a
        large collection can be encoded; the bytes written are the same."""
        with self._lock:
            _call(_lib.zab_pack_spool, self._ready(), None if folder is None else _path(folder), path=folder)

    def encode(self, module: Bytes, format: Format) -> bytes:
        """A tune of the module; its samples are added to the pack being built.
        `format` is zab.FORMAT_..., "xm", ".xm" or the module's file name;
        given a file name, the tune records its extension as spelt there
        ("FINALLY.MOD" decodes to a .MOD), as the zab tool does."""
        kind = _format(format)
        extension = None
        if isinstance(format, (str, bytes, os.PathLike)):
            name = os.fsdecode(format)
            stem, dot_extension = os.path.splitext(os.path.basename(name))
            if stem and dot_extension:
                extension = dot_extension.encode()

        def keep_extension(address: int, size: int) -> None:
            if extension is not None:
                _lib.zab_tune_record_extension(address, size, extension)

        with self._lock, _c.Borrowed(module, "module") as data:
            handle = self._ready()
            return _take(lambda out, size: _lib.zab_encode(handle, kind, data.address, data.size, out, size),
                         before=keep_extension)

    @property
    def pack_entry_count(self) -> int:
        """Entries in the pack being built."""
        with self._lock:
            return _lib.zab_pack_entry_count(self._ready())

    def pack_bytes(self) -> bytes:
        """The pack every tune encoded since begin_pack() needs, in memory."""
        with self._lock:
            handle = self._ready()
            return _take(lambda out, size: _lib.zab_pack_write_memory(handle, out, size), said=_WRITE_SAID)

    def write_pack(self, path: PathLike) -> None:
        """Writes the pack into a file beside `path`, then gives it that name,
        replacing whatever held it (a link or a FIFO too, never written through)."""
        with self._lock:
            _call(_lib.zab_pack_write_file, self._ready(), _path(path), path=path, said=_WRITE_SAID)

    def stream_pack(self, path: PathLike, replace: bool = False,
                    progress: Optional[ProgressFunction] = None) -> None:
        """Writes the pack entry by entry into a file beside `path`, then gives
        it that name (over an existing file only with `replace`, else
        FileExistsError). `progress(done, total)` is called before each entry
        and once at the end; a true return stops the write (CancelledError).
        An exception it raises, and Ctrl-C during the write, stop the write
        too and are raised again here. Nothing is left behind when it stops."""
        raised: List[BaseException] = []

        def told(_user, done, total):
            try:
                return 1 if progress is not None and progress(done, total) else 0
            except BaseException as caught:  # noqa: B902 - raised again once the library has returned
                raised.append(caught)
                return 1

        # A callback even without `progress`: Python runs a pending signal's
        # handler (Ctrl-C) only while Python code runs, so this is where an
        # interrupt can stop the write.
        callback = _c.ProgressCallback(told)
        with self._lock:
            handle = self._ready()
            ctypes.set_errno(0)
            result = _lib.zab_pack_write_stream(handle, _path(path), 1 if replace else 0, callback, None)
            code = ctypes.get_errno()
        if raised:
            raise raised[0]
        if result != OK:
            raise _error(result, _WRITE_SAID.get(result), path=path if result in (E_WRITE, E_EXISTS, E_READ) else None,
                         errno=code)

    @property
    def last_pack_figures(self) -> Optional[PackFigures]:
        """What the last pack written since begin_pack() holds; None before one is."""
        figures = _c.PackFigures()
        with self._lock:
            if _lib.zab_pack_last_figures(self._ready(), ctypes.byref(figures)) != OK:
                return None
        return PackFigures(figures.entries, figures.appended_entries, figures.vorbis_entries,
                           figures.kept_vorbis_entries, figures.unpacked_entries, figures.empty_entries, figures.bytes)


def _reason(path: PathLike) -> int:
    """The system's reason a file cannot be read, found by opening it."""
    try:
        with open(path, "rb") as f:
            f.read(1)
    except OSError as failure:
        return failure.errno or 0
    return 0


# Containers.

@dataclass(frozen=True)
class Unit:
    index: int
    id: bytes      # up to 8 bytes, any values
    type: int      # UNIT_TUNE, UNIT_PACK or another value
    size: int


UnitKey = Union[int, str, bytes]


class Container(_Handle):
    """An ORN container, read whole: its units, their bytes and their tunes.

        with zab.Container.from_file("game.orn") as container, zab.Context() as context:
            module = container.decode(context, "level2")   # by ID, or by index

    A unit is named by its index (int) or its ID (str or bytes, ASCII case
    ignored, the first unit of that ID): an index and an ID never mix up."""

    _kind = "container"

    def __init__(self, data: Optional[Bytes] = None, path: Optional[PathLike] = None) -> None:
        super().__init__()
        if (data is None) == (path is None):
            raise TypeError("give a container's bytes or its path, not both")
        handle = ctypes.c_void_p()
        if path is not None:
            result = _lib.zab_container_open_file(_path(path), ctypes.byref(handle))
            if result != OK:
                raise _error(result, path=path, errno=_reason(path) if result == E_READ else 0)
        else:
            with _c.Borrowed(data, "container") as view:
                _call(_lib.zab_container_open_memory, view.address, view.size, ctypes.byref(handle))
        self._handle = handle.value

    @classmethod
    def from_file(cls, path: PathLike) -> "Container":
        """Opens the container file at `path`, read whole."""
        return cls(path=path)

    def _release(self, handle) -> None:
        _lib.zab_container_close(handle)

    @property
    def banner(self) -> bytes:
        """The container's banner, up to 100 bytes."""
        room = ctypes.create_string_buffer(101)
        with self._lock:
            _call(_lib.zab_container_banner, self._ready(), room)
        return room.value

    @property
    def version(self) -> Tuple[int, int]:
        """The (major, minor) version the container's file names."""
        major, minor = ctypes.c_uint8(), ctypes.c_uint8()
        with self._lock:
            _call(_lib.zab_container_version, self._ready(), ctypes.byref(major), ctypes.byref(minor))
        return major.value, minor.value

    def __len__(self) -> int:
        with self._lock:
            return _lib.zab_container_unit_count(self._ready())

    @property
    def units(self) -> List[Unit]:
        """Every unit, in order."""
        with self._lock:
            handle = self._ready()
            units = []
            for index in range(_lib.zab_container_unit_count(handle)):
                info = _c.UnitInfo()
                _call(_lib.zab_container_unit, handle, index, ctypes.byref(info))
                units.append(Unit(index, info.id, info.type, info.size))
            return units

    def __iter__(self) -> Iterator[Unit]:
        return iter(self.units)

    def find(self, unit_id: Union[str, bytes]) -> int:
        """The index of the first unit with this ID (ASCII case ignored);
        UnitNotFoundError when there is none."""
        index = ctypes.c_uint32()
        name = _text(unit_id, "unit ID")
        if len(name) > 8:
            raise UnitNotFoundError(f"no unit {unit_id!r}: unit IDs have at most 8 bytes")
        with self._lock:
            _call(_lib.zab_container_find, self._ready(), name, ctypes.byref(index),
                  said={E_NO_UNIT: f"no unit {unit_id!r} in the container"})
        return index.value

    def _index(self, unit: UnitKey) -> int:
        if isinstance(unit, bool) or not isinstance(unit, (int, str, bytes)):
            raise TypeError(f"a unit is named by its index (int) or its ID (str, bytes), not {type(unit).__name__}")
        if isinstance(unit, int):
            if unit < 0 or unit >= 2 ** 32:
                raise UnitNotFoundError(f"no unit at index {unit}")
            return unit
        return self.find(unit)

    def __getitem__(self, unit: UnitKey) -> Unit:
        """The unit at an index or of an ID."""
        with self._lock:
            index = self._index(unit)
            info = _c.UnitInfo()
            _call(_lib.zab_container_unit, self._ready(), index, ctypes.byref(info),
                  said={E_NO_UNIT: f"no unit {unit!r} in the container"})
            return Unit(index, info.id, info.type, info.size)

    def data(self, unit: UnitKey) -> bytes:
        """A unit's bytes."""
        with self._lock:
            index, handle = self._index(unit), self._ready()
            return _take(lambda out, size: _lib.zab_container_unit_data(handle, index, out, size),
                         said={E_NO_UNIT: f"no unit {unit!r} in the container"})

    def unit_names(self, unit: UnitKey) -> Tuple[str, str]:
        """(tune file name, module file name) that `zab orn create` recorded
        for the unit ("" for a name not recorded); UnitNotFoundError when the
        container records none for it."""
        _needs("zab_container_unit_names")
        tune_name, module_name = ctypes.create_string_buffer(4096), ctypes.create_string_buffer(4096)
        with self._lock:
            index, handle = self._index(unit), self._ready()
            _call(_lib.zab_container_unit_names, handle, index, tune_name, 4096, module_name, 4096,
                  said={E_NO_UNIT: f"the container records no file names for unit {unit!r}"})
        return os.fsdecode(tune_name.value), os.fsdecode(module_name.value)

    def decode(self, context: Context, unit: UnitKey, view: bool = False) -> Union[bytes, memoryview]:
        """The module of a tune unit, its samples from the container's own
        pack and the context's password (the context's pack is not used);
        `view` as for Context.decode, and held once either way."""
        with context._lock, self._lock:  # always the context's first
            index, handle, own = self._index(unit), context._ready(), self._ready()
            call = lambda out, size: _lib.zab_container_decode(handle, own, index, out, size)  # noqa: E731
            said = {E_NO_UNIT: f"no unit {unit!r} in the container", E_NOT_TUNE: f"unit {unit!r} is not a ZAB tune"}
            if view:
                return _take_view(call, said)
            if "zab_container_decode_to" not in _c.BOUND:  # an older libzab: its buffer is copied
                return _take(call, said)
            # Built in place, as Context.decode builds it.
            filler = _c.BytesFiller()
            result = _lib.zab_container_decode_to(handle, own, index, filler.writer, None, None)
            if filler.failure is not None:
                raise filler.failure
            if result != OK:
                raise _error(result, said.get(result))
            return filler.module()


UnitSpec = Union[Unit, Tuple[Union[str, bytes], int, Bytes]]


class _Units:
    """Units lent to a container writer: (id, type, data) or Unit-like triples."""

    def __init__(self, units: Sequence[Tuple[Union[str, bytes], int, Bytes]]):
        self._held: List[_c.Borrowed] = []
        items = list(units)
        self.array = (_c.UnitInput * max(len(items), 1))()
        self.count = len(items)
        try:
            for slot, item in zip(self.array, items):
                unit_id, unit_type, data = item
                name = _text(unit_id, "unit ID")
                if len(name) > 8 or b"\0" in name:
                    raise ArgumentError(f"unit ID {unit_id!r}: at most 8 bytes, none of them NUL")
                if not 0 <= unit_type <= 255:
                    raise ArgumentError(f"unit type {unit_type}: a byte, 0 to 255")
                held = _c.Borrowed(data, "unit data")
                self._held.append(held)
                slot.id, slot.type, slot.data, slot.size = name, unit_type, held.address, held.size
        except BaseException:
            self.release()
            raise

    def release(self) -> None:
        for held in self._held:
            held.release()

    def __enter__(self) -> "_Units":
        return self

    def __exit__(self, *exc) -> None:
        self.release()


def write_container(units: Sequence[Tuple[Union[str, bytes], int, Bytes]], banner: Optional[Union[str, bytes]] = None
                    ) -> bytes:
    """An ORN container of `units`, (id, type, data) each, in that order
    (type UNIT_TUNE, UNIT_PACK or another byte for other data), with up to
    100 bytes of `banner`."""
    with _Units(units) as lent:
        return _take(lambda out, size: _lib.zab_container_write_memory(
            None if banner is None else _text(banner, "banner"), lent.array, lent.count, out, size))


def write_container_file(path: PathLike, units: Sequence[Tuple[Union[str, bytes], int, Bytes]],
                         banner: Optional[Union[str, bytes]] = None, replace: bool = False) -> None:
    """write_container() into a file, written beside `path`, synced and
    renamed; an existing file is replaced only with `replace`."""
    with _Units(units) as lent:
        _call(_lib.zab_container_write_file, _path(path), 1 if replace else 0,
              None if banner is None else _text(banner, "banner"), lent.array, lent.count, path=path)


# Checksum files (music.dul.sums): XXH3-128 checksums of a pack, its entries,
# its tunes and the modules they rebuild into, which see any damage.

def _needs(name: str) -> None:
    if not hasattr(_lib, name) or name not in _c.BOUND:
        raise NotImplementedError(f"the libzab loaded ({library_version()}) has no {name}")


@dataclass(frozen=True)
class ChecksumFault:
    """What differs from the checksum file."""
    part: int              # SUMS_ value: PACK_LENGTH, PACK_HEADER, PACK_ENTRY, TUNE, MODULE
    entry: int             # SUMS_PACK_ENTRY: the first entry that differs
    differing: int         # SUMS_PACK_ENTRY, SUMS_PACK_HEADER: how many entries differ
    recorded_length: int   # the length recorded (pack, tune or module)
    length: int            # the length checked


@dataclass(frozen=True)
class ChecksumsInfo:
    """What a checksum file records."""
    pack_name: Optional[str]   # None when it records no pack
    pack_length: int
    entry_count: int
    tune_count: int


_FAULT_SAID = {
    SUMS_PACK_LENGTH: "the pack is {length} bytes, not the {recorded_length} recorded: another pack, or one cut "
                      "short or grown",
    SUMS_PACK_HEADER: "the pack's header differs from the one recorded",
    SUMS_PACK_ENTRY: "pack entry {entry} differs from the one recorded{more}",
    SUMS_TUNE: "the tune differs from the one recorded under its name",
    SUMS_MODULE: "the rebuilt module differs from the one recorded for the tune",
}


def _verified(result: int, fault: "_c.ChecksumFault", what: Optional[str]) -> None:
    if result == OK:
        return
    if result == E_CHECKSUM:
        more = f", and {fault.differing - 1} more" if fault.differing > 1 else ""
        said = _FAULT_SAID.get(fault.part, "").format(entry=fault.entry, more=more,
                                                      recorded_length=fault.recorded_length, length=fault.length)
        made = ChecksumError(f"{what}: {said}" if what and said else said or what or "checksum differs")
        made.result = result
        made.fault = ChecksumFault(fault.part, fault.entry, fault.differing, fault.recorded_length, fault.length)
        if fault.part == SUMS_PACK_ENTRY:
            made.entry = fault.entry
        raise made
    if result == E_NOT_RECORDED:
        raise _error(result, f"the checksum file records nothing to check {what!r} against" if what else None)
    raise _error(result, path=what if result == E_READ else None,
                 errno=_reason(what) if result == E_READ and what else 0)


class Checksums(_Handle):
    """A checksum file, as `zab encode` writes it beside its pack
    (music.dul.sums), read or being written::

        sums = zab.Checksums.from_file("music/music.dul.sums")
        sums.verify_pack_file("music/music.dul")        # ChecksumError names what differs
        sums.verify_tune(tune, "level1.zab")
        sums.verify_module(tune, context.decode(tune))

    zab.Checksums() starts an empty one to record tunes and a pack into."""

    _kind = "checksum file"

    def __init__(self, data: Optional[Bytes] = None, path: Optional[PathLike] = None,
                 container: Optional[Container] = None, copy_of: Optional["Checksums"] = None) -> None:
        super().__init__()
        _needs("zab_checksums_new")
        given = [x is not None for x in (data, path, container, copy_of)]
        if sum(given) > 1:
            raise TypeError("give a checksum file's bytes, its path, a container or a Checksums to copy, "
                            "or none for an empty one")
        handle = ctypes.c_void_p()
        if path is not None:
            result = _lib.zab_checksums_read_file(_path(path), ctypes.byref(handle))
            if result != OK:
                raise _error(result, path=path, errno=_reason(path) if result == E_READ else 0)
        elif data is not None:
            with _c.Borrowed(data, "checksum file") as view:
                _call(_lib.zab_checksums_read_memory, view.address, view.size, ctypes.byref(handle))
        elif container is not None:
            with container._lock:
                _call(_lib.zab_checksums_read_container, container._ready(), ctypes.byref(handle),
                      said={E_NO_UNIT: "the container carries no checksum file"})
        else:
            source = None
            if copy_of is not None:
                copy_of._lock.acquire()
                source = copy_of._ready()
            try:
                _call(_lib.zab_checksums_new, source, ctypes.byref(handle))
            finally:
                if copy_of is not None:
                    copy_of._lock.release()
        self._handle = handle.value

    @classmethod
    def from_file(cls, path: PathLike) -> "Checksums":
        """Reads the checksum file at `path`."""
        return cls(path=path)

    @classmethod
    def from_container(cls, container: Container) -> "Checksums":
        """The checksum file a container carries."""
        return cls(container=container)

    def _release(self, handle) -> None:
        _lib.zab_checksums_free(handle)

    @property
    def info(self) -> ChecksumsInfo:
        """What the file records: the pack's name and length, entries, tunes."""
        info = _c.ChecksumsInfo()
        with self._lock:
            _call(_lib.zab_checksums_query, self._ready(), ctypes.byref(info))
        return ChecksumsInfo(os.fsdecode(info.pack_name) if info.has_pack else None, info.pack_length,
                             info.entry_count, info.tune_count)

    def verify_pack(self, pack: Bytes) -> None:
        """Checks every byte of the pack against the file; ChecksumError (with
        .fault, and .entry for an entry) when it differs, NotRecordedError when
        no pack is recorded."""
        fault = _c.ChecksumFault()
        with self._lock, _c.Borrowed(pack, "pack") as data:
            result = _lib.zab_checksums_verify_pack(self._ready(), data.address, data.size, ctypes.byref(fault))
        _verified(result, fault, None)

    def verify_pack_file(self, path: PathLike) -> None:
        """verify_pack() of a pack file, read a MiB at a time."""
        fault = _c.ChecksumFault()
        with self._lock:
            result = _lib.zab_checksums_verify_pack_file(self._ready(), _path(path), ctypes.byref(fault))
        _verified(result, fault, os.fsdecode(path))

    def verify_tune(self, tune: Bytes, name: Optional[str] = None) -> None:
        """Checks a tune against the one recorded under its file name beside
        the pack ("level1.zab"; None: found by its bytes alone)."""
        fault = _c.ChecksumFault()
        with self._lock, _c.Borrowed(tune, "tune") as data:
            result = _lib.zab_checksums_verify_tune(self._ready(), None if name is None else _text(name, "name"),
                                                    data.address, data.size, ctypes.byref(fault))
        _verified(result, fault, name)

    def verify_tune_file(self, path: PathLike) -> None:
        """verify_tune() of a tune file, under its own file name."""
        fault = _c.ChecksumFault()
        with self._lock:
            result = _lib.zab_checksums_verify_tune_file(self._ready(), _path(path), ctypes.byref(fault))
        _verified(result, fault, os.fsdecode(path))

    def verify_module(self, tune: Bytes, module: Bytes) -> None:
        """Checks the module a tune rebuilt into against the one recorded for
        the tune (check the tune first)."""
        fault = _c.ChecksumFault()
        with self._lock, _c.Borrowed(tune, "tune") as t, _c.Borrowed(module, "module") as m:
            result = _lib.zab_checksums_verify_module(self._ready(), t.address, t.size, m.address, m.size,
                                                      ctypes.byref(fault))
        _verified(result, fault, None)

    def record_tune(self, name: str, tune: Bytes, module: Optional[Bytes] = None) -> None:
        """Records a tune under its file name beside the pack, with the module
        it was made from (None to record none)."""
        with self._lock, _c.Borrowed(tune, "tune") as t:
            if module is None:
                _call(_lib.zab_checksums_record_tune, self._ready(), _text(name, "name"), t.address, t.size, None, 0)
            else:
                with _c.Borrowed(module, "module") as m:
                    _call(_lib.zab_checksums_record_tune, self._ready(), _text(name, "name"), t.address, t.size,
                          m.address, m.size)

    def forget_tune(self, name: str) -> None:
        """Forgets the tune recorded under `name`; NotRecordedError when there is none."""
        with self._lock:
            _call(_lib.zab_checksums_forget_tune, self._ready(), _text(name, "name"))

    def record_pack(self, name: str, pack: Bytes) -> None:
        """Records the pack as written, under the file name tunes record for it."""
        with self._lock, _c.Borrowed(pack, "pack") as data:
            _call(_lib.zab_checksums_record_pack, self._ready(), _text(name, "name"), data.address, data.size)

    def record_pack_file(self, path: PathLike) -> None:
        """record_pack() of a pack file, under its own file name."""
        with self._lock:
            _call(_lib.zab_checksums_record_pack_file, self._ready(), _path(path), path=path)

    def to_bytes(self) -> bytes:
        """The checksum file's bytes."""
        with self._lock:
            handle = self._ready()
            return _take(lambda out, size: _lib.zab_checksums_write_memory(handle, out, size))

    def write_file(self, path: PathLike, replace: bool = False) -> None:
        """Puts the checksum file at `path` as write_file() does."""
        with self._lock:
            _call(_lib.zab_checksums_write_file, self._ready(), _path(path), 1 if replace else 0, path=path)


def write_unit_names(names: Sequence[Tuple[Union[str, bytes], Optional[str], Optional[str]]]) -> bytes:
    """The bytes of a container unit (type UNIT_NAMES) that records, for each
    (unit ID, tune file name, module file name), the files a unit came from
    and decodes to, as `zab orn create` writes it."""
    _needs("zab_unit_names_write_memory")
    items = list(names)
    array = (_c.UnitName * max(len(items), 1))()
    for slot, (unit_id, tune_name, module_name) in zip(array, items):
        slot.id = _text(unit_id, "unit ID")
        slot.tune_name = None if tune_name is None else os.fsencode(tune_name)
        slot.module_name = None if module_name is None else os.fsencode(module_name)
    return _take(lambda out, size: _lib.zab_unit_names_write_memory(array, len(items), out, size),
                 said={E_ARGUMENT: "unit names: an ID is missing, or a file name names a folder"})
