"""The exceptions the binding raises, one class per cause, all under ZabError.

Each also derives from the built-in exception a Python caller would catch
for that cause: ValueError for data that is not what it should be,
LookupError for a unit that is not there, MemoryError, and OSError (with
errno, strerror and filename, and its usual subclasses such as
FileNotFoundError) for files.
"""

from __future__ import annotations

import builtins
import errno as _errno
import os
from typing import Dict, Optional, Type

# Results, as zab.h numbers them.
OK = 0
E_ARGUMENT, E_NO_MEMORY, E_READ, E_WRITE, E_TOO_LARGE, E_NOT_TUNE, E_NO_PACK, E_BAD_PACK = range(1, 9)
E_DECODE, E_NOT_MODULE, E_BAD_CONTAINER, E_NO_UNIT, E_NO_CONTAINER_PACK, E_PASSWORD, E_PACK_NAME = range(9, 16)
E_EXISTS, E_ENTRY, E_CANCELLED, E_NOT_BEGUN = 16, 17, 18, 19
E_CHECKSUM, E_BAD_CHECKSUMS, E_NOT_RECORDED = 21, 22, 23  # after ZAB_E_MEMORY_LIMIT (20)


class ZabError(Exception):
    """Every failure the binding reports. `result` is libzab's result code
    (zab.E_...), or None where the binding refused before calling it."""

    result: Optional[int] = None

    @property
    def message(self) -> str:
        """What went wrong, in words (str() of the exception)."""
        return str(self)


class ArgumentError(ZabError, ValueError):
    """A value libzab refuses (E_ARGUMENT), or one the binding refuses before
    calling it, or a call on a closed object."""

    result = E_ARGUMENT


class ZabMemoryError(ZabError, MemoryError):
    """Memory ran out in libzab (E_NO_MEMORY)."""


class TooLargeError(ZabError, ValueError):
    """An input of 4 GiB or more, which no zab format holds (E_TOO_LARGE)."""


class NotATuneError(ZabError, ValueError):
    """Not a ZAB tune, or one of a newer version than this libzab reads (E_NOT_TUNE)."""


class NotAModuleError(ZabError, ValueError):
    """Not a module of the format given, or one whose samples cannot be cut out (E_NOT_MODULE)."""


class DamagedError(ZabError, ValueError):
    """A pack, tune or container that is damaged, or a tune that does not
    rebuild with the pack given (E_BAD_PACK, E_DECODE, E_BAD_CONTAINER,
    E_ENTRY). `entry` is the pack entry that failed, where one is known."""

    entry: Optional[int] = None


class EntryCheckError(DamagedError):
    """A pack entry fails its check (E_ENTRY, or E_DECODE for an entry the
    pack lacks): `entry` is the entry, `problem` one of zab.CHECK_...,
    `pack_entries` how many the pack has."""

    problem: Optional[int] = None
    pack_entries: Optional[int] = None


class ChecksumError(DamagedError):
    """Bytes that differ from what the checksum file records: damaged, or
    another file (E_CHECKSUM). `fault` (a zab.ChecksumFault) says what differs;
    `entry` is the first pack entry that differs, where entries do."""

    fault = None


class NotRecordedError(ZabError, LookupError):
    """The checksum file records nothing to check against: no such tune, no
    module for it, or no pack (E_NOT_RECORDED)."""


class PasswordError(ZabError):
    """A scrambled pack read with a wrong password or none, or a password that
    would not scramble (E_PASSWORD)."""


class NoPackError(ZabError):
    """Nothing to take samples from: no pack given to the context, or a
    container without a pack unit (E_NO_PACK, E_NO_CONTAINER_PACK)."""


class UnitNotFoundError(ZabError, LookupError):
    """No container unit with that ID or index (E_NO_UNIT)."""


class PackNameError(ZabError, ValueError):
    """A pack name that is empty, names a folder or is longer than 26 characters (E_PACK_NAME)."""


class CancelledError(ZabError):
    """The progress callback asked to stop; nothing was written (E_CANCELLED)."""


class NotBegunError(ZabError):
    """No pack is being built on the context: begin_pack() has not run (E_NOT_BEGUN)."""


class ZabOSError(ZabError, OSError):
    """A file libzab could not read or write (E_READ, E_WRITE, E_EXISTS),
    with the system's errno, strerror and filename. The usual subclasses
    (FileNotFoundError, ...) are raised for their errno."""


def _os_subclass(base: Type[OSError]) -> Type[ZabOSError]:
    return type(base.__name__, (ZabOSError, base), {
        "__doc__": f"{base.__name__} from libzab: both zab.ZabError and the built-in {base.__name__}.",
        "__module__": "zab"})


FileNotFoundError = _os_subclass(builtins.FileNotFoundError)
FileExistsError = _os_subclass(builtins.FileExistsError)
PermissionError = _os_subclass(builtins.PermissionError)
IsADirectoryError = _os_subclass(builtins.IsADirectoryError)
NotADirectoryError = _os_subclass(builtins.NotADirectoryError)

_BY_ERRNO: Dict[int, Type[ZabOSError]] = {
    _errno.ENOENT: FileNotFoundError, _errno.EEXIST: FileExistsError, _errno.EACCES: PermissionError,
    _errno.EPERM: PermissionError, _errno.EISDIR: IsADirectoryError, _errno.ENOTDIR: NotADirectoryError,
}

_BY_RESULT: Dict[int, Type[ZabError]] = {
    E_ARGUMENT: ArgumentError, E_NO_MEMORY: ZabMemoryError, E_TOO_LARGE: TooLargeError,
    E_NOT_TUNE: NotATuneError, E_NO_PACK: NoPackError, E_BAD_PACK: DamagedError, E_DECODE: DamagedError,
    E_NOT_MODULE: NotAModuleError, E_BAD_CONTAINER: DamagedError, E_NO_UNIT: UnitNotFoundError,
    E_NO_CONTAINER_PACK: NoPackError, E_PASSWORD: PasswordError, E_PACK_NAME: PackNameError,
    E_ENTRY: EntryCheckError, E_CANCELLED: CancelledError, E_NOT_BEGUN: NotBegunError,
    E_CHECKSUM: ChecksumError, E_BAD_CHECKSUMS: DamagedError, E_NOT_RECORDED: NotRecordedError,
}

# What each result means, said to a Python caller.
_SAID: Dict[int, str] = {
    E_ARGUMENT: "libzab refused an argument",
    E_NO_MEMORY: "out of memory",
    E_TOO_LARGE: "the input is 4 GiB or larger, more than any zab file holds",
    E_NOT_TUNE: "not a ZAB tune, or one of a newer version than this libzab reads",
    E_NO_PACK: "no sample pack to rebuild samples from: call use_pack() or use_pack_file() first",
    E_BAD_PACK: "not a DUL sample pack this libzab reads, or a damaged one",
    E_DECODE: "the tune does not rebuild with this pack: one of them is damaged, or the tune was made for "
              "another pack",
    E_NOT_MODULE: "not a module of that format, or one whose samples cannot be cut out",
    E_BAD_CONTAINER: "not an ORN container this libzab reads, or a damaged one",
    E_NO_UNIT: "no such unit in the container",
    E_NO_CONTAINER_PACK: "the container holds no sample pack",
    E_PASSWORD: "wrong password, or none given, for a scrambled pack",
    E_PACK_NAME: "a pack name must be 1 to 26 characters and name no folder",
    E_EXISTS: "the file exists; pass replace=True to replace it",
    E_ENTRY: "a pack entry fails its check: wrong password or damaged pack",
    E_CANCELLED: "stopped by the progress callback; nothing was written",
    E_NOT_BEGUN: "no pack is being built: call begin_pack() first",
    E_CHECKSUM: "the bytes differ from what the checksum file records: damaged, or another file",
    E_BAD_CHECKSUMS: "not a checksum file this libzab reads, or a damaged one",
    E_NOT_RECORDED: "the checksum file records nothing to check this against",
}


def error(result: int, said: Optional[str] = None, *, path=None, errno: int = 0, entry: Optional[int] = None
          ) -> ZabError:
    """The exception for a result of libzab. `said` replaces the usual text;
    `path` is the file a read or write concerned, `errno` the system's reason."""
    filename = os.fsdecode(path) if path is not None else None
    if result == E_EXISTS or (result in (E_READ, E_WRITE) and (errno or filename is not None)):
        code = errno or (_errno.EEXIST if result == E_EXISTS else _errno.EIO)
        cls = _BY_ERRNO.get(code, ZabOSError)
        reason = os.strerror(code)
        if said:
            reason = f"{reason} ({said})"
        elif result == E_EXISTS:
            reason = f"{reason} ({_SAID[E_EXISTS]})"
        made: ZabError = cls(code, reason, filename)
    else:
        cls = _BY_RESULT.get(result, ZabError)
        text = said or _SAID.get(result) or f"libzab failed with result {result}"
        if filename is not None:
            text = f"{filename}: {text}"
        made = cls(text)
    made.result = result
    if entry is not None and isinstance(made, DamagedError):
        made.entry = entry
    return made


for _cls in list(globals().values()):
    if isinstance(_cls, type) and issubclass(_cls, ZabError):
        _cls.__module__ = "zab"
