"""The Python binding on the real-module corpus: every module encoded into a
tune of one pack and decoded back byte for byte, the tune query, a container
read from bytes and from a file, passwords, and failures as ZabError."""

import os
import struct
import tempfile
import threading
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
            for stop in (lambda done, total: True, lambda done, total: 1 / 0):
                with self.assertRaises(zab.ZabError) as stopped:
                    encoder.stream_pack(other, progress=stop)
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
                self.assertTrue(caught.exception.message)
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


if __name__ == "__main__":
    unittest.main()
