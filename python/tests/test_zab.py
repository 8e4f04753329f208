"""The Python binding on the real-module corpus: every module encoded into a
tune of one pack and decoded back byte for byte, the tune query, a container
read from bytes and from a file, passwords, and failures as ZabError."""

import errno
import math
import mmap
import os
import re
import signal
import struct
import tempfile
import threading
import tracemalloc
import unittest

import zab


def corpus_modules():
    folder = os.environ.get("ZAB_CORPUS_DIR") or os.path.join(os.path.expanduser("~"), ".cache", "zab-corpus")
    try:
        with open(os.path.join(folder, "modules.txt")) as f:
            paths = [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        return []
    return [p for p in paths if zab.format_from_name(p) != zab.FORMAT_UNKNOWN]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def orn_bytes(units):
    """An ORN container: magic, version 1.0, a 100-byte banner, the units."""
    out = bytearray(b"ORN1" + bytes([1, 0]) + b"python test".ljust(100, b"\0"))
    out += struct.pack("<I", len(units))
    for unit_id, unit_type, data in units:
        out += bytes([unit_type]) + unit_id.ljust(8, b"\0") + struct.pack("<I", len(data)) + data
    return bytes(out)


MODULES = corpus_modules()


@unittest.skipUnless(MODULES, "no corpus; run scripts/fetch-corpus.sh")
class CorpusTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.modules = [(path, read(path)) for path in MODULES]
        with zab.Context() as context:
            context.begin_pack("corpus.dul")
            cls.tunes = [context.encode(module, path) for path, module in cls.modules]
            cls.pack = context.pack_bytes()

    def test_every_module_comes_back_byte_for_byte(self):
        with zab.Context() as context:
            context.use_pack(self.pack)
            for (path, module), tune in zip(self.modules, self.tunes):
                with self.subTest(path=path):
                    self.assertEqual(context.decode(tune), module)

    def test_threads_decode_at_once_with_a_context_each(self):
        # ctypes lets go of the interpreter lock during each call, so these
        # decodes really run side by side in the library.
        results = [None] * len(self.tunes)

        def work(first):
            with zab.Context() as context:
                context.use_pack(self.pack)
                for i in range(first, len(self.tunes), 4):
                    results[i] = context.decode(self.tunes[i])

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        for (path, module), result in zip(self.modules, results):
            self.assertEqual(result, module, path)

    def test_the_query_says_what_each_tune_is(self):
        for (path, module), tune in zip(self.modules, self.tunes):
            with self.subTest(path=path):
                info = zab.tune_info(tune)
                self.assertEqual(info.extension, os.path.splitext(path)[1].lower())
                self.assertEqual(info.pack_name, "corpus.dul")
                self.assertEqual(info.module_size, len(module))
                self.assertEqual(info.version, (1, 20))
                for record in info.samples:
                    self.assertLessEqual(record.position + record.source_length, len(module))

    def test_a_container_decodes_with_its_own_pack(self):
        units = [(b"pack", zab.UNIT_PACK, self.pack)]
        units += [(b"t%d" % i, zab.UNIT_TUNE, tune) for i, tune in enumerate(self.tunes[:5])]
        data = orn_bytes(units)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "music.orn")
            with open(path, "wb") as f:
                f.write(data)
            for container in (zab.Container(data), zab.Container.from_file(path)):
                with container, zab.Context() as context:
                    self.assertEqual([u.id for u in container.units], [u[0] for u in units])
                    self.assertEqual(container.units[0].type, zab.UNIT_PACK)
                    self.assertEqual(container.units[0].size, len(self.pack))
                    index = container.find("T3")
                    self.assertEqual(index, 4)
                    self.assertEqual(container.data(index), self.tunes[3])
                    self.assertEqual(container.decode(context, index), self.modules[3][1])
                    with self.assertRaises(zab.ZabError) as caught:
                        container.find("missing")
                    self.assertEqual(caught.exception.result, zab.E_NO_UNIT)

    def test_vorbis_and_lzo_packs_rebuild_modules_of_the_same_size(self):
        small = [(p, m) for p, m in self.modules if len(m) < 200000][:4]
        with zab.Context() as encoder, zab.Context() as decoder:
            encoder.begin_pack("v.dul", vorbis=0.3, lzo=True)
            tunes = [encoder.encode(m, p) for p, m in small]
            decoder.use_pack(encoder.pack_bytes())
            for (path, module), tune in zip(small, tunes):
                with self.subTest(path=path):
                    self.assertEqual(len(decoder.decode(tune)), len(module))

    def test_a_floor_keeps_every_lossy_sample_above_it(self):
        small = [(p, m) for p, m in self.modules if len(m) < 400000][:12]

        def worst_ratio(original, decoded, path):
            worst = math.inf
            for s in zab.module_info(original, path).samples:
                a, b = original[s.position:s.position + s.length], decoded[s.position:s.position + s.length]
                if a == b:
                    continue
                fmt = "<%dh" % (len(a) // 2) if s.bits == 16 else "%db" % len(a)
                x, y = struct.unpack(fmt, a[:struct.calcsize(fmt)]), struct.unpack(fmt, b[:struct.calcsize(fmt)])
                signal = sum(v * v for v in x)
                noise = sum((v - w) * (v - w) for v, w in zip(x, y))
                worst = min(worst, 10 * math.log10(signal / noise) if signal else -math.inf)
            return worst

        worst = {}
        for floor in (None, zab.DEFAULT_MIN_SNR):
            with zab.Context() as encoder, zab.Context() as decoder:
                encoder.begin_pack("f.dul", vorbis=0.0, min_snr=floor)
                tunes = [encoder.encode(m, p) for p, m in small]
                decoder.use_pack(encoder.pack_bytes())
                worst[floor] = min(worst_ratio(m, decoder.decode(t), p) for (p, m), t in zip(small, tunes))
        self.assertGreaterEqual(worst[zab.DEFAULT_MIN_SNR], zab.DEFAULT_MIN_SNR)
        self.assertLess(worst[None], zab.DEFAULT_MIN_SNR, "-q 0 alone codes some sample below the floor")
        with zab.Context() as context:
            context.begin_pack("f.dul", min_snr=25)  # from 0.3 when no quality is given
            for bad in (0, -1, math.nan):
                with self.assertRaises(zab.ArgumentError):
                    context.begin_pack("f.dul", min_snr=bad)

    def test_pack_and_module_queries_agree_with_what_was_encoded(self):
        small = [(p, m) for p, m in self.modules if len(m) < 200000][:6]
        with zab.Context() as encoder:
            encoder.begin_pack("q.dul", lzo=True)
            for path, module in small:
                info = zab.module_info(module, path)
                self.assertEqual(info.extension, os.path.splitext(path)[1].lower(), path)
                self.assertTrue(all(s.length > 0 for s in info.samples), path)
                encoder.encode(module, path)
            pack = zab.pack_info(encoder.pack_bytes())
            self.assertEqual(len(pack.entries), encoder.pack_entry_count)
        self.assertTrue(pack.compressed)
        self.assertFalse(pack.scrambled)
        self.assertGreater(len(pack.entries), 0)
        self.assertTrue(all(e.kind != zab.ENTRY_VORBIS for e in pack.entries))
        self.assertTrue(all(e.pcm_length > 0 for e in pack.entries if e.kind == zab.ENTRY_RAW))
        with self.assertRaises(zab.ZabError) as caught:
            zab.pack_info(b"DUL1 not really")
        self.assertEqual(caught.exception.result, zab.E_BAD_PACK)

    def test_best_lzo_level_gives_a_smaller_pack_that_rebuilds_the_same(self):
        small = [(p, m) for p, m in self.modules if len(m) < 200000][:4]
        packs = {}
        for best in (False, True):
            with zab.Context() as encoder, zab.Context() as decoder:
                encoder.begin_pack("l.dul", lzo=True, lzo_best=best)
                tunes = [encoder.encode(m, p) for p, m in small]
                packs[best] = encoder.pack_bytes()
                decoder.use_pack(packs[best])
                for (path, module), tune in zip(small, tunes):
                    self.assertEqual(decoder.decode(tune), module, path)
        self.assertLess(len(packs[True]), len(packs[False]))


class BindingTest(unittest.TestCase):
    # A MOD of one 1000-byte sample: title, 31 sample headers, song length,
    # restart, orders, "M.K.", one pattern, the sample.
    @staticmethod
    def small_mod(sample_words=500):
        header = b"python song".ljust(20, b"\0")
        sample = b"lead".ljust(22, b"\0") + struct.pack(">HBBHH", sample_words, 0, 64, 0, 1)
        header += sample + bytes(30) * 30
        header += bytes([1, 0x7F]) + bytes(128) + b"M.K."
        return header + bytes(1024) + bytes((i * 37) & 0xFF for i in range(2 * sample_words))

    def test_queries_list_every_item_and_an_empty_list_when_there_is_none(self):
        for words, count in ((500, 1), (0, 0)):
            with self.subTest(words=words), zab.Context() as encoder:
                module = self.small_mod(words)
                encoder.begin_pack("q.dul")
                tune = encoder.encode(module, "mod")
                module_samples = zab.module_info(module, "mod").samples
                self.assertEqual(len(module_samples), count)
                records = zab.tune_info(tune).samples
                self.assertEqual(len(records), count)
                entries = zab.pack_info(encoder.pack_bytes()).entries
                self.assertEqual(len(entries), count)
                if count:
                    self.assertEqual(module_samples[0].length, 2 * words)
                    self.assertEqual(records[0].source_length, 2 * words)
                    self.assertEqual(records[0].pack_index, 0)
                    self.assertEqual(entries[0].pcm_length, 2 * words)
                    self.assertEqual(entries[0].kind, zab.ENTRY_RAW)

    def test_password_is_needed_to_rebuild(self):
        module = self.small_mod()
        with zab.Context() as encoder:
            encoder.set_password("Secret")
            encoder.begin_pack("p.dul")
            tune = encoder.encode(module, zab.FORMAT_MOD)
            pack = encoder.pack_bytes()
        for password, rebuilds in (("secret", True), (None, False)):
            with self.subTest(password=password), zab.Context() as decoder:
                decoder.set_password(password)
                decoder.use_pack(pack)
                try:
                    rebuilt = decoder.decode(tune)
                except zab.ZabError:
                    rebuilt = None
                self.assertEqual(rebuilt == module, rebuilds)

    def test_an_appended_pack_serves_old_and_new_tunes(self):
        module = self.small_mod()
        other = module[:-1000] + bytes((i * 53) & 0xFF for i in range(1000))
        with zab.Context() as first, zab.Context() as second, zab.Context() as decoder:
            first.begin_pack("p.dul")
            old_tune = first.encode(module, "mod")
            second.begin_pack("p.dul")
            second.append_pack(first.pack_bytes())
            new_tune = second.encode(other, "mod")
            self.assertEqual(second.pack_entry_count, 2)
            decoder.use_pack(second.pack_bytes())
            self.assertEqual(decoder.decode(old_tune), module)
            self.assertEqual(decoder.decode(new_tune), other)

    def test_a_streamed_pack_is_the_pack_in_memory_and_a_stopped_one_leaves_nothing(self):
        with zab.Context() as encoder, tempfile.TemporaryDirectory() as folder:
            encoder.begin_pack("p.dul", lzo=True)
            encoder.encode(self.small_mod(), "mod")
            path = os.path.join(folder, "p.dul")
            told = []
            encoder.stream_pack(path, progress=lambda done, total: told.append((done, total)))
            with open(path, "rb") as f:
                self.assertEqual(f.read(), encoder.pack_bytes())
            self.assertEqual(told, [(0, 1), (1, 1)])
            with self.assertRaises(zab.ZabError) as exists:
                encoder.stream_pack(path)
            self.assertEqual(exists.exception.result, zab.E_EXISTS)
            encoder.stream_pack(path, replace=True)
            other = os.path.join(folder, "q.dul")
            with self.assertRaises(zab.CancelledError) as stopped:
                encoder.stream_pack(other, progress=lambda done, total: True)
            self.assertEqual(stopped.exception.result, zab.E_CANCELLED)
            self.assertEqual(sorted(os.listdir(folder)), ["p.dul"])
            name = os.path.join(folder, "t" * 246 + ".zab")
            zab.write_file(name, b"one")
            with self.assertRaises(zab.ZabError) as taken:
                zab.write_file(name, b"two")
            self.assertEqual(taken.exception.result, zab.E_EXISTS)
            zab.write_file(name, b"two", replace=True)
            with open(name, "rb") as f:
                self.assertEqual(f.read(), b"two")
            self.assertEqual(len(os.listdir(folder)), 2)

    def test_failures_raise_with_their_result(self):
        with zab.Context() as context:
            cases = [
                (lambda: context.decode(b"ZAB1"), zab.E_NOT_TUNE),
                (lambda: context.decode(self.tune()), zab.E_NO_PACK),
                (lambda: context.use_pack(b"DUL1 damaged"), zab.E_BAD_PACK),
                (lambda: context.use_pack_file("/nonexistent/x.dul"), zab.E_READ),
                (lambda: context.encode(b"not a module", "mod"), zab.E_NOT_MODULE),
                (lambda: context.encode(self.small_mod(), "song.zab"), zab.E_ARGUMENT),
                (lambda: context.begin_pack("folder/x.dul"), zab.E_PACK_NAME),
                (lambda: zab.tune_info(b"nothing"), zab.E_NOT_TUNE),
                (lambda: zab.Container(b"ORN1"), zab.E_BAD_CONTAINER),
                (lambda: context.pack_bytes(), zab.E_NOT_BEGUN),  # nothing above began a pack
            ]
            for call, result in cases:
                with self.assertRaises(zab.ZabError) as caught:
                    call()
                self.assertEqual(caught.exception.result, result)
                self.assertTrue(str(caught.exception))
        closed = zab.Context()
        closed.close()
        with self.assertRaises(zab.ZabError):
            closed.decode(b"")

    def tune(self):
        with zab.Context() as context:
            context.begin_pack("t.dul")
            return context.encode(self.small_mod(), ".mod")

    def test_version(self):
        self.assertEqual(zab.library_version(), "0.1.0")


def small_mod(sample_words=500, salt=37):
    """A MOD of one sample: title, 31 sample headers, song length, restart,
    orders, "M.K.", one pattern, the sample."""
    header = b"python song".ljust(20, b"\0")
    sample = b"lead".ljust(22, b"\0") + struct.pack(">HBBHH", sample_words, 0, 64, 0, 1)
    header += sample + bytes(30) * 30
    header += bytes([1, 0x7F]) + bytes(128) + b"M.K."
    return header + bytes(1024) + bytes((i * salt + i // 7) & 0xFF for i in range(2 * sample_words))


def small_xm(sample_bytes=600, salt=53):
    """An XM of one instrument of one 8-bit sample: the header, no patterns,
    the instrument's and the sample's headers, the sample's bytes."""
    header = b"Extended Module: " + b"python xm".ljust(20, b"\0") + b"\x1a" + b"FastTracker v2.00".ljust(20, b"\0")
    header += struct.pack("<HIHHHHHHHH", 0x0104, 276, 1, 0, 4, 0, 1, 0, 6, 125) + bytes(256)
    instrument = struct.pack("<I", 263) + b"lead".ljust(22, b"\0") + bytes(1) + struct.pack("<HI", 1, 40)
    instrument = instrument.ljust(263, b"\0")
    sample = struct.pack("<III", sample_bytes, 0, 0) + bytes([64, 0, 0, 128, 0, 0]) + b"lead".ljust(22, b"\0")
    return header + instrument + sample + bytes((i * salt + i // 5) & 0xFF for i in range(sample_bytes))


def encoded(modules, password=None, name="p.dul", lzo=False):
    """(tunes, pack) of the modules, one pack."""
    with zab.Context(password) as context:
        context.begin_pack(name, lzo=lzo)
        tunes = [context.encode(module, "song.mod") for module in modules]
        return tunes, context.pack_bytes()


class ErrorsByCauseTest(unittest.TestCase):
    """Each failure raises its own class under ZabError and the built-in a
    Python caller would catch, in words of its own, not libzab's C ones."""

    def test_each_cause_has_its_class(self):
        tunes, pack = encoded([small_mod()])
        folder = tempfile.mkdtemp()
        self.addCleanup(lambda: __import__("shutil").rmtree(folder))
        existing = os.path.join(folder, "there.zab")
        with open(existing, "wb") as f:
            f.write(b"x")
        missing = os.path.join(folder, "missing.dul")
        context = zab.Context()
        self.addCleanup(context.close)
        container = zab.Container(zab.write_container([(b"t", zab.UNIT_TUNE, tunes[0])]))
        self.addCleanup(container.close)
        cases = [
            # (what, call, zab class, built-in class, result, errno)
            ("missing pack file", lambda: context.use_pack_file(missing), zab.FileNotFoundError,
             FileNotFoundError, zab.E_READ, errno.ENOENT),
            ("folder as pack", lambda: context.use_pack_file(folder), zab.IsADirectoryError, IsADirectoryError,
             zab.E_READ, errno.EISDIR),
            ("missing container", lambda: zab.Container.from_file(missing), zab.FileNotFoundError,
             FileNotFoundError, zab.E_READ, errno.ENOENT),
            ("missing pack to check", lambda: context.check_pack_file(missing), zab.FileNotFoundError,
             FileNotFoundError, zab.E_READ, errno.ENOENT),
            ("missing pack to append", lambda: (context.begin_pack("a.dul"), context.append_pack_file(missing)),
             zab.FileNotFoundError, FileNotFoundError, zab.E_READ, errno.ENOENT),
            ("file there", lambda: zab.write_file(existing, b"y"), zab.FileExistsError, FileExistsError,
             zab.E_EXISTS, errno.EEXIST),
            ("no folder to write in", lambda: zab.write_file(os.path.join(missing, "x"), b"y"),
             zab.FileNotFoundError, FileNotFoundError, zab.E_WRITE, errno.ENOENT),
            ("not a tune", lambda: context.decode(b"ZAB1"), zab.NotATuneError, ValueError, zab.E_NOT_TUNE, None),
            ("no pack", lambda: context.decode(tunes[0]), zab.NoPackError, zab.ZabError, zab.E_NO_PACK, None),
            ("damaged pack", lambda: context.use_pack(b"DUL1 damaged"), zab.DamagedError, ValueError,
             zab.E_BAD_PACK, None),
            ("damaged container", lambda: zab.Container(b"ORN1"), zab.DamagedError, ValueError,
             zab.E_BAD_CONTAINER, None),
            ("not a module", lambda: context.encode(b"not a module", "mod"), zab.NotAModuleError, ValueError,
             zab.E_NOT_MODULE, None),
            ("pack name with a folder", lambda: context.begin_pack("folder/x.dul"), zab.PackNameError, ValueError,
             zab.E_PACK_NAME, None),
            ("no such unit", lambda: container.find("nothere"), zab.UnitNotFoundError, LookupError, zab.E_NO_UNIT,
             None),
            ("no unit at index", lambda: container.decode(context, 5), zab.UnitNotFoundError, LookupError,
             zab.E_NO_UNIT, None),
            ("container without pack", lambda: container.decode(context, "t"), zab.NoPackError, zab.ZabError,
             zab.E_NO_CONTAINER_PACK, None),
            ("nothing begun", lambda: zab.Context().pack_bytes(), zab.NotBegunError, zab.ZabError,
             zab.E_NOT_BEGUN, None),
            ("password of key 0", lambda: self.write_with_password("\x00" if False else "~~"), zab.PasswordError,
             zab.ZabError, zab.E_PASSWORD, None),
            ("unknown format", lambda: context.encode(small_mod(), "song.zab"), zab.ArgumentError, ValueError,
             zab.E_ARGUMENT, None),
        ]
        for what, call, cls, builtin, result, code in cases:
            with self.subTest(what):
                with self.assertRaises(cls) as caught:
                    call()
                failure = caught.exception
                self.assertIsInstance(failure, zab.ZabError)
                self.assertIsInstance(failure, builtin)
                self.assertEqual(failure.result, result)
                if code is not None:
                    self.assertEqual(failure.errno, code)
                    self.assertTrue(failure.filename)
                text = str(failure)
                self.assertTrue(text)
                for c_word in ("NULL", "ZAB_E_", "zab_", "pointer"):
                    self.assertNotIn(c_word, text)

    def write_with_password(self, _unused):
        # A password whose characters sum to a multiple of 251 gives key 0.
        password = next(chr(a) + chr(b) for a in range(33, 127) for b in range(33, 127) if (a + b) % 251 == 0)
        self.assertFalse(zab.password_scrambles(password))
        with zab.Context(password) as context:
            context.begin_pack("k.dul")
            context.encode(small_mod(), "mod")
            context.pack_bytes()

    def test_a_builtin_except_catches_a_missing_file(self):
        try:
            zab.Context().use_pack_file("/nonexistent/music.dul")
        except FileNotFoundError as failure:  # the built-in name, as a Python user writes it
            self.assertEqual(failure.filename, "/nonexistent/music.dul")
            self.assertIn("No such file or directory", str(failure))
        else:
            self.fail("no FileNotFoundError")


class PasswordTest(unittest.TestCase):
    """A scrambled pack read with a wrong password or none raises
    PasswordError in every decode path; the right one rebuilds."""

    def test_wrong_or_missing_password_raises_password_error(self):
        module = small_mod()
        tunes, pack = encoded([module], password="Secret", lzo=True)
        container = zab.write_container([(b"pack", zab.UNIT_PACK, pack), (b"t", zab.UNIT_TUNE, tunes[0])])
        for password, fails in (("secret", False), ("SECRET", False), ("wrong", True), (None, True)):
            with self.subTest(password=password), zab.Context(password) as context, zab.Container(container) as c:
                context.use_pack(pack)
                decodes = (lambda: context.decode(tunes[0]), lambda: c.decode(context, "t"))
                for decode in decodes:
                    if fails:
                        with self.assertRaises(zab.PasswordError) as caught:
                            decode()
                        self.assertEqual(caught.exception.result, zab.E_PASSWORD)
                    else:
                        self.assertEqual(decode(), module)

    def test_the_check_sees_a_wrong_password(self):
        tunes, pack = encoded([small_mod()], password="Secret")
        with zab.Context("secret") as right, zab.Context("wrong") as wrong:
            right.check_tune(tunes[0], pack)
            right.check_pack(pack, tunes)
            for check in (lambda: wrong.check_tune(tunes[0], pack), lambda: wrong.check_pack(pack, tunes)):
                with self.assertRaises(zab.PasswordError):
                    check()


class CallbackTest(unittest.TestCase):
    """An exception raised in a progress callback, Ctrl-C's included, stops
    the write, leaves nothing behind, and comes out of the call."""

    def test_callback_exceptions_come_out_of_the_call(self):
        def interrupt(done, total):
            signal.raise_signal(signal.SIGINT)  # Ctrl-C, as the terminal sends it

        def fail(done, total):
            return 1 / 0

        for progress, raised in ((fail, ZeroDivisionError), (interrupt, KeyboardInterrupt)):
            with self.subTest(raised.__name__), tempfile.TemporaryDirectory() as folder, zab.Context() as encoder:
                encoder.begin_pack("p.dul")
                encoder.encode(small_mod(), "mod")
                with self.assertRaises(raised):
                    encoder.stream_pack(os.path.join(folder, "p.dul"), progress=progress)
                self.assertEqual(os.listdir(folder), [])
                encoder.stream_pack(os.path.join(folder, "p.dul"))  # the context works on
                self.assertEqual(os.listdir(folder), ["p.dul"])


class BuffersTest(unittest.TestCase):
    """bytes, bytearray, memoryview (slices and read-only views too) and mmap
    are read where they lie: the binding makes no copy of them."""

    @classmethod
    def setUpClass(cls):
        # Samples of different lengths, so each becomes an entry of its own.
        cls.modules = [small_mod(20000 + 1000 * i, salt=11 + 2 * i) for i in range(40)]
        cls.tunes, cls.pack = encoded(cls.modules)

    def kinds(self, data):
        """The same bytes as each kind of bytes-like object."""
        folder = tempfile.mkdtemp()
        self.addCleanup(lambda: __import__("shutil").rmtree(folder))
        path = os.path.join(folder, "data")
        with open(path, "wb") as f:
            f.write(data)
        f = open(path, "rb")
        self.addCleanup(f.close)
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
        self.addCleanup(mapped.close)
        padded = b"xyz" + data + b"abc"
        return [("bytes", data), ("bytearray", bytearray(data)), ("memoryview", memoryview(data)),
                ("read-only slice", memoryview(padded)[3:-3]), ("mmap", mapped)]

    def test_every_kind_gives_the_same_results(self):
        for kind, pack in self.kinds(self.pack):
            with self.subTest(kind), zab.Context() as context:
                context.use_pack(pack)
                self.assertEqual(zab.pack_info(pack).entries, zab.pack_info(self.pack).entries)
                context.check_pack(pack, self.tunes)
                for kind_of_tune, tune in self.kinds(self.tunes[3]):
                    self.assertEqual(context.decode(tune), self.modules[3], kind_of_tune)
                    self.assertEqual(zab.tune_info(tune), zab.tune_info(self.tunes[3]))

    def test_no_copy_is_made(self):
        size = len(self.pack)
        self.assertGreater(size, 1000000)
        for kind, pack in self.kinds(self.pack):
            with self.subTest(kind), zab.Context() as context:
                tracemalloc.start()
                try:
                    context.use_pack(pack)
                    context.check_pack(pack, self.tunes)
                    zab.pack_info(pack)
                    peak = tracemalloc.get_traced_memory()[1]
                finally:
                    tracemalloc.stop()
                self.assertLess(peak, size // 20, kind)

    def test_a_module_handed_back_as_a_view_is_never_copied(self):
        big = small_mod(60000, salt=13)
        tunes, pack = encoded([big])
        container = zab.write_container([("pack", zab.UNIT_PACK, pack), ("big", zab.UNIT_TUNE, tunes[0])])
        with zab.Context() as context, zab.Container(container) as held:
            context.use_pack(pack)
            for what, decode in (("context", lambda: context.decode(tunes[0], view=True)),
                                 ("container", lambda: held.decode(context, "big", view=True))):
                with self.subTest(what):
                    self.assertEqual(len(decode()), len(big))  # first calls fill caches of their own (ctypes, walks)
                    tracemalloc.start()
                    try:
                        module = decode()
                        peak = tracemalloc.get_traced_memory()[1]
                    finally:
                        tracemalloc.stop()
                    self.assertLess(peak, len(big) // 20)
                    self.assertEqual(module, big)
                    self.assertTrue(module.readonly)
                    part = module[100:200]
                    del module  # the slice keeps the library's buffer
                    self.assertEqual(bytes(part), big[100:200])
            self.assertEqual(context.decode(tunes[0]), big)  # bytes by default

    def test_a_lent_buffer_cannot_change_under_the_library(self):
        data = bytearray(self.pack)
        lent = zab._library.Borrowed(data)
        with self.assertRaises(BufferError):
            data.extend(b"more")
        lent.release()
        data.extend(b"more")

    def test_text_is_refused_by_name(self):
        with zab.Context() as context, self.assertRaises(TypeError) as caught:
            context.decode("level1.zab")
        self.assertIn("bytes-like", str(caught.exception))


class SharedObjectsTest(unittest.TestCase):
    """A Context and a Container shared by threads give right results."""

    def test_a_shared_context_on_8_threads_decodes_10000_tunes_right(self):
        modules = [small_mod(8000 + 371 * i, salt=3 + 2 * i) for i in range(25)]
        tunes, pack = encoded(modules, lzo=True)
        wrong, failed = [], []
        with zab.Context() as shared:
            shared.use_pack(pack)

            def work(thread):
                for n in range(1250):
                    i = (thread * 7 + n) % len(tunes)
                    try:
                        if shared.decode(tunes[i]) != modules[i]:
                            wrong.append(i)
                    except zab.ZabError as failure:
                        failed.append(failure)
                    if n % 50 == 0:
                        shared.use_pack(pack)  # replaced while the others decode

            threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        self.assertEqual((len(wrong), failed), (0, []))

    def test_a_shared_container_and_a_context_closed_under_the_threads(self):
        modules = [small_mod(300 + 11 * i, salt=5 + 2 * i) for i in range(8)]
        tunes, pack = encoded(modules)
        units = [(b"pack", zab.UNIT_PACK, pack)] + [(b"t%d" % i, zab.UNIT_TUNE, t) for i, t in enumerate(tunes)]
        wrong, failed = [], []
        with zab.Container(zab.write_container(units)) as container:
            context = zab.Context()

            def work(thread):
                with zab.Context() as own:
                    for n in range(300):
                        i = (thread + n) % len(tunes)
                        if container.decode(own, "T%d" % i) != modules[i]:
                            wrong.append(i)
                        try:
                            if container.decode(context, i + 1) != modules[i]:
                                wrong.append(i)
                        except zab.ArgumentError:
                            pass  # closed by the main thread: refused, never a crash
                        except zab.ZabError as failure:
                            failed.append(failure)

            threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
            for thread in threads:
                thread.start()
            context.close()
            for thread in threads:
                thread.join()
        self.assertEqual((len(wrong), failed), (0, []))
        self.assertTrue(context.closed)


class EveryCallTest(unittest.TestCase):
    """The calls beyond decoding: containers written, checks, queries."""

    def test_containers_written_in_memory_and_to_a_file_read_back(self):
        modules = [small_mod(), small_mod(700, salt=91)]
        tunes, pack = encoded(modules)
        units = [("pack", zab.UNIT_PACK, pack), ("intro", zab.UNIT_TUNE, tunes[0]),
                 (b"level2", zab.UNIT_TUNE, bytearray(tunes[1])), ("notes", 9, b"hello")]
        with tempfile.TemporaryDirectory() as folder, zab.Context() as context:
            path = os.path.join(folder, "game.orn")
            zab.write_container_file(path, units, banner="my game")
            with self.assertRaises(zab.FileExistsError):
                zab.write_container_file(path, units)
            zab.write_container_file(path, units, banner="my game", replace=True)
            for container in (zab.Container(zab.write_container(units, banner="my game")),
                              zab.Container.from_file(path)):
                with container:
                    self.assertEqual(container.banner, b"my game")
                    self.assertEqual(container.version, zab.format_versions().container)
                    self.assertEqual(len(container), 4)
                    self.assertEqual([(u.id, u.type) for u in container],
                                     [(b"pack", 2), (b"intro", 1), (b"level2", 1), (b"notes", 9)])
                    self.assertEqual(container["LEVEL2"].index, 2)
                    self.assertEqual(container[3].size, 5)
                    self.assertEqual(container.data("notes"), b"hello")
                    self.assertEqual(container.decode(context, "level2"), modules[1])
                    self.assertEqual(container.decode(context, 1), modules[0])
        with self.assertRaises(zab.ArgumentError):
            zab.write_container([("nine char", 1, b"")])

    def test_damage_is_named_by_entry(self):
        modules = [small_mod(400 + 50 * i, salt=7 + 4 * i) for i in range(3)]
        tunes, pack = encoded(modules)
        entries = zab.pack_info(pack).entries
        self.assertEqual(len(entries), 3)
        damaged = bytearray(pack)
        damaged[len(pack) - 300] ^= 0x40  # in the last half of the last entry's PCM, which its signature sums
        with zab.Context() as context, tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "p.dul")
            zab.write_file(path, damaged)
            # Raw PCM whose signature no longer matches is not refused: the
            # signature alone proves nothing (a Joined head carries another
            # sample's); the checksum file is what sees such damage.
            context.check_tune(tunes[0], damaged)
            context.check_tune(tunes[2], damaged)
            context.check_pack(damaged, tunes)
            context.check_pack_file(path, tunes)
            zab.write_file(path, pack, replace=True)
            self.assertEqual(context.check_pack_file(path, tunes).version, zab.format_versions().pack)
            with self.assertRaises(zab.EntryCheckError) as caught:
                context.check_tune(tunes[2], pack[:len(pack) // 2])
            self.assertNotEqual(caught.exception.problem, zab.CHECK_PASSED)

    def test_a_tune_records_the_module_files_own_extension(self):
        with zab.Context() as context:
            context.begin_pack("e.dul")
            for name, recorded, module_name in (("FINALLY.MOD", ".MOD", "FINALLY.MOD"), ("song.mod", ".mod",
                                                "song.mod"), (zab.FORMAT_MOD, ".MOD", "song.MOD")):
                with self.subTest(name):
                    info = zab.tune_info(context.encode(small_mod(), name))
                    self.assertEqual(info.extension, ".mod")
                    self.assertEqual(info.recorded_extension, recorded)
                    self.assertEqual(info.module_name(os.path.splitext(module_name)[0]), module_name)
            tune = context.encode(small_mod(), "mod")
            self.assertEqual(zab.tune_info(zab.record_extension(tune, ".Mod")).recorded_extension, ".Mod")
            with self.assertRaises(zab.ArgumentError):
                zab.record_extension(tune, ".xm")

    def test_a_formats_name_is_taken_in_any_letter_case(self):
        cases = [(small_xm(), zab.FORMAT_XM, ["xm", "XM", "Xm", ".XM", ".xm", "song.XM"]),
                 (small_mod(), zab.FORMAT_MOD, ["mod", "MOD", "Mod", ".MOD"])]
        with zab.Context() as context:
            context.begin_pack("names.dul")
            for module, expected, names in cases:
                for name in names:
                    with self.subTest(name):
                        self.assertEqual(zab.module_info(module, name).format, expected)
                        self.assertEqual(zab.module_extent(module, name).end, len(module))
                        tune = context.encode(module, name)
                        self.assertEqual(zab.tune_info(tune).source_format, expected)
            with self.assertRaises(zab.ArgumentError):
                zab.module_info(small_xm(), "XMM")
            tune = context.encode(small_xm(), "Xm")
            pack = context.pack_bytes()
        with zab.Context() as decoder:
            decoder.use_pack(pack)
            self.assertEqual(decoder.decode(tune), small_xm())

    def test_queries_of_headers_files_and_extents(self):
        module = small_mod()
        tunes, pack = encoded([module], lzo=True)
        self.assertEqual(zab.tune_problem(tunes[0]), (zab.TUNE_READABLE, (1, 20)))
        self.assertEqual(zab.tune_problem(tunes[0][:20])[0], zab.TUNE_HEADER_CUT)
        self.assertEqual(zab.tune_problem(b"nothing")[0], zab.TUNE_NOT_TUNE)
        header = zab.tune_info(tunes[0], header_only=True)
        self.assertEqual((header.pack_name, header.samples), ("p.dul", []))
        info, problem = zab.pack_header(pack[:6])
        self.assertEqual((problem, info.version), (zab.PACK_HEADER_CUT, zab.format_versions().pack))
        self.assertEqual(zab.pack_header(pack)[1], zab.PACK_READABLE)
        self.assertTrue(zab.pack_header(pack)[0].compressed)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "p.dul")
            zab.write_file(path, pack)
            self.assertEqual(zab.pack_info_file(path), zab.pack_info(pack, decoded=True))
        extent = zab.module_extent(module, "mod")
        self.assertEqual((extent.known, extent.end, extent.cut_short(len(module))), (True, len(module), False))
        self.assertTrue(zab.module_extent(module[:-100], "mod").cut_short(len(module) - 100))
        self.assertEqual(zab.format_name(zab.FORMAT_IT), "Impulse Tracker Module")
        self.assertEqual(zab.encoding_name(zab.ENCODING_DELTA), "delta")
        self.assertTrue(zab.password_scrambles("secret"))
        self.assertFalse(zab.password_scrambles(""))
        self.assertFalse(zab.pack_name_stays_beside("../x.dul"))

    def test_packs_grown_from_files_spooled_and_counted(self):
        first, second = small_mod(), small_mod(600, salt=71)
        with tempfile.TemporaryDirectory() as folder, zab.Context() as context, zab.Context() as decoder:
            path = os.path.join(folder, "p.dul")
            context.begin_pack("p.dul")
            old = context.encode(first, "mod")
            self.assertIsNone(context.last_pack_figures)
            context.write_pack(path)
            self.assertEqual(context.last_pack_figures.entries, 1)
            context.begin_pack("p.dul", lzo=True)
            context.append_pack_file(path)
            context.spool_pack(folder)
            new = context.encode(second, "mod")
            context.stream_pack(path, replace=True)
            self.assertEqual(context.last_pack_figures.bytes, os.path.getsize(path))
            context.write_pack(path)
            figures = context.last_pack_figures
            self.assertEqual((figures.entries, figures.appended_entries), (2, 1))
            decoder.use_pack_file(path)
            self.assertEqual((decoder.decode(old), decoder.decode(new)), (first, second))

    def test_every_public_call_says_what_it_does(self):
        undocumented = []
        for name in zab.__all__:
            value = getattr(zab, name)
            if callable(value) and not (value.__doc__ or "").strip():
                undocumented.append(name)
        for cls in (zab.Context, zab.Container):
            for name, member in vars(cls).items():
                if not name.startswith("_") and not (getattr(member, "__doc__", "") or "").strip():
                    undocumented.append(f"{cls.__name__}.{name}")
        self.assertEqual(undocumented, [])

    def test_the_calls_bound_are_libzabs(self):
        include = os.path.join(os.path.dirname(__file__), "..", "..", "include")
        if not os.path.exists(os.path.join(include, "zab.h")):
            self.skipTest("no zab.h beside the binding")
        exported = set()
        for header in ("zab.h", "zab_files.h"):
            with open(os.path.join(include, header)) as f:
                exported |= set(re.findall(r"\b(zab_[a-z0-9_]+)\s*\(", f.read()))
        bound = set(zab._library.BOUND)
        self.assertEqual(bound - exported, set())
        # Left out on purpose: the tool's own steps of writing files (Python
        # has its own), which write_file, write_pack and stream_pack cover.
        self.assertEqual(zab._library.LEFT_OUT & bound, set())
        self.assertEqual(zab._library.LEFT_OUT - exported, set())



@unittest.skipUnless(hasattr(zab._lib, "zab_checksums_new"), "this libzab writes no checksum files")
class ChecksumsTest(unittest.TestCase):
    """Checksum files written and read through the binding see what the
    signature misses, name what differs, and come with containers."""

    def test_recorded_files_pass_and_any_change_is_named(self):
        modules = [small_mod(400 + 50 * i, salt=7 + 4 * i) for i in range(3)]
        tunes, pack = encoded(modules)
        sums = zab.Checksums()
        for i, tune in enumerate(tunes):
            sums.record_tune("t%d.zab" % i, tune, modules[i])
        sums.record_pack("p.dul", pack)
        self.assertEqual(sums.info, zab.ChecksumsInfo("p.dul", len(pack), 3, 3))
        with tempfile.TemporaryDirectory() as folder, zab.Context() as context:
            sums.write_file(os.path.join(folder, "p.dul.sums"))
            zab.write_file(os.path.join(folder, "p.dul"), pack)
            zab.write_file(os.path.join(folder, "t1.zab"), tunes[1])
            read = zab.Checksums.from_file(os.path.join(folder, "p.dul.sums"))
            self.assertEqual(read.to_bytes(), sums.to_bytes())
            read.verify_pack(memoryview(pack))
            read.verify_pack_file(os.path.join(folder, "p.dul"))
            read.verify_tune_file(os.path.join(folder, "t1.zab"))
            context.use_pack(pack)
            read.verify_module(tunes[1], context.decode(tunes[1]))
            first_half = bytearray(pack)
            first_half[len(pack) - 900] ^= 1  # early in the last sample: the signature does not see it
            context.check_pack(first_half, tunes)
            other_tune = bytearray(tunes[2])
            other_tune[-1] ^= 1
            cases = [
                ("a bit of the pack", lambda: read.verify_pack(first_half), zab.ChecksumError, zab.SUMS_PACK_ENTRY),
                ("the pack cut short", lambda: read.verify_pack(pack[:-1]), zab.ChecksumError,
                 zab.SUMS_PACK_LENGTH),
                ("a bit of a tune", lambda: read.verify_tune(other_tune, "t2.zab"), zab.ChecksumError,
                 zab.SUMS_TUNE),
                ("another module", lambda: read.verify_module(tunes[0], modules[1]), zab.ChecksumError,
                 zab.SUMS_MODULE),
                ("a tune not recorded", lambda: read.verify_tune(encoded([small_mod(99)])[0][0], "new.zab"),
                 zab.NotRecordedError, None),
                ("a damaged checksum file", lambda: zab.Checksums(sums.to_bytes()[:-3]), zab.DamagedError, None),
                ("a missing checksum file", lambda: zab.Checksums.from_file(os.path.join(folder, "no.sums")),
                 FileNotFoundError, None),
            ]
            for what, call, cls, part in cases:
                with self.subTest(what), self.assertRaises(cls) as caught:
                    call()
                self.assertIsInstance(caught.exception, zab.ZabError)
                if part is not None:
                    self.assertEqual(caught.exception.fault.part, part)
            with self.assertRaises(zab.ChecksumError) as caught:
                read.verify_pack(first_half)
            self.assertEqual(caught.exception.entry, 2)
            self.assertIn("pack entry 2 differs", str(caught.exception))
            grown = zab.Checksums(copy_of=read)
            grown.forget_tune("t0.zab")
            self.assertEqual(grown.info.tune_count, 2)
            with self.assertRaises(zab.NotRecordedError):
                grown.forget_tune("t0.zab")

    def test_a_container_carries_its_checksums_and_file_names(self):
        tunes, pack = encoded([small_mod()])
        sums = zab.Checksums()
        sums.record_tune("level1.zab", tunes[0])
        sums.record_pack("p.dul", pack)
        names = zab.write_unit_names([("level1", "level1.zab", "level1.mod")])
        units = [("pack", zab.UNIT_PACK, pack), ("level1", zab.UNIT_TUNE, tunes[0]),
                 ("names", zab.UNIT_NAMES, names), ("sums", zab.UNIT_CHECKSUMS, sums.to_bytes())]
        with zab.Container(zab.write_container(units)) as container:
            self.assertEqual(container.unit_names("level1"), ("level1.zab", "level1.mod"))
            with self.assertRaises(zab.UnitNotFoundError):
                container.unit_names("pack")
            carried = zab.Checksums.from_container(container)
            carried.verify_pack(pack)
            carried.verify_tune(container.data("level1"), "level1.zab")
        with zab.Container(zab.write_container(units[:2])) as bare, self.assertRaises(zab.UnitNotFoundError):
            zab.Checksums.from_container(bare)


if __name__ == "__main__":
    unittest.main()
