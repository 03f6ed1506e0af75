"""The ZIP reader on archives cut short and garbled: each is read or
refused, never a traceback; on each way in which a ZIP is not what
the build packs, refused for that before anything is built; and an
entry is never unpacked beyond the size it declares."""

import io
import os
import random
import shutil
import struct
import subprocess
import tempfile
import unittest
import warnings
import zipfile
import zlib

import tiny_pe
from release import archive, files, packing
from release.common import REPO, Refused


class Archive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix='archive.')
        inputs = [os.path.join(cls.top, n) for n in ('Mevane.exe', 'ruffle.exe', 'game.swf')]
        tiny_pe.make(inputs[0])
        tiny_pe.make(inputs[1])
        with open(inputs[2], 'wb') as f:
            f.write(b'CWS\x08\x00\x00\x00' + bytes(range(256)) * 8)
        cls.contents = []
        for path in inputs:
            with open(path, 'rb') as f:
                cls.contents.append(f.read())
        zip_path = os.path.join(cls.top, 'Mevane.zip')
        packing.pack(zip_path, 1420070400, *inputs)
        with open(zip_path, 'rb') as f:
            cls.good = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def read(self, data):
        """What the release check does with a ZIP before any build; the
        sizes unpacked."""
        zip_file, entries = archive.read(data)
        out = os.path.join(self.top, 'out')
        sizes = []
        for name in archive.ZIP_NAMES:
            archive.unpack(zip_file, entries[name], out, files.MAX_LAUNCHER)
            sizes.append(os.path.getsize(out))
        return sizes

    def written(self, names=archive.ZIP_NAMES, before=None, after=None, between=None,
                comment=b''):
        """A ZIP of the three files, as zipfile writes them: before(info)
        changes an entry before its local header is written, after(info)
        before the central directory is (which then says otherwise);
        between(i) may give bytes of its own to write before entry i (or
        the central directory); a name
        not among the three gets the launcher's bytes."""
        out = io.BytesIO()
        contents = dict(zip(archive.ZIP_NAMES, self.contents))
        with warnings.catch_warnings(), zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:
            warnings.simplefilter('ignore')  # a name written twice
            infos = []
            for i, name in enumerate(names + ('',)):
                if between and between(i):
                    z.fp.seek(z.start_dir)
                    z.start_dir += z.fp.write(between(i))
                if not name:
                    break
                info = zipfile.ZipInfo(name, (2015, 1, 1, 0, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = 0o100644 << 16
                if before:
                    before(info)
                z.writestr(info, contents.get(name, self.contents[0]))
                infos.append(info)
            if after:
                for info in infos:
                    after(info)
            z.comment = comment
        return out.getvalue()

    def test_the_packed_zip_is_read(self):
        self.assertEqual(self.read(self.good), [len(c) for c in self.contents])
        self.read(self.written())

    def test_cut_short_anywhere_is_refused(self):
        for length in range(len(self.good)):
            with self.subTest(length=length):
                with self.assertRaises(Refused):
                    self.read(self.good[:length])

    def test_garbled_is_read_or_refused(self):
        rng = random.Random(20261217)
        for _ in range(3000):
            data = bytearray(self.good)
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(len(data))
                if rng.random() < 0.2:
                    # A cut in the middle: everything after moves.
                    del data[at:at + rng.randint(1, 40)]
                else:
                    data[at] = rng.randrange(256)
            try:
                self.read(bytes(data))
            except Refused:
                pass

    def test_refused(self):
        def only(name, change):
            return lambda info: change(info) if info.filename == name else None

        def set_(**fields):
            return lambda info: [setattr(info, k, v) for k, v in fields.items()]

        eocd = self.good.rfind(b'PK\x05\x06')
        offset = struct.unpack_from('<I', self.good, eocd + 16)[0]
        past_end = bytearray(self.good)
        struct.pack_into('<I', past_end, self.good.rfind(b'PK\x01\x02') + 42, len(self.good))
        for what, data, said in (
                ('no end record', self.good[:-22], 'no end of central directory record'),
                ('a comment', self.written(comment=b'hi'), 'the archive has a comment'),
                ('bytes after it', self.good + b'\0', '1 bytes follow the end'),
                ('bytes in front of it', b'MZ' + bytes(100) + self.good, 'come before the archive'),
                ('a ZIP64 end locator', self.good[:eocd - 20] + b'PK\x06\x07' + bytes(16)
                 + self.good[eocd:], 'no short one'),
                ('a central directory too large to be build.sh\'s',
                 self.written(after=set_(comment=b'x' * 30000)), 'no short one'),
                ('bytes between the central directory and the end record',
                 self.good[:eocd] + bytes(4) + self.good[eocd:-6]
                 + struct.pack('<I', offset) + bytes(2), 'does not end where'),
                ('a local header beyond the end', bytes(past_end), 'has no local header'),
                ('a fourth entry', self.written(archive.ZIP_NAMES + ('lecteur/version.dll',)),
                 '"lecteur/version.dll"'),
                ('a name twice', self.written(archive.ZIP_NAMES + ('Mevane.exe',)),
                 '"Mevane.exe", a second time'),
                ('a missing entry', self.written(archive.ZIP_NAMES[:2]), 'no lecteur/Mevane2015.swf'),
                ('another order', self.written(archive.ZIP_NAMES[::-1]), 'not in the order'),
                ('an encrypted entry', self.written(after=only('Mevane.exe', set_(flag_bits=1))),
                 'Mevane.exe is encrypted'),
                ('a symbolic link', self.written(after=only('lecteur/ruffle.exe', set_(
                    external_attr=0o120777 << 16))), 'lecteur/ruffle.exe is marked as a symbolic link'),
                ('an entry\'s comment', self.written(after=only('Mevane.exe', set_(comment=b'x'))),
                 'Mevane.exe has a comment'),
                ('another method', self.written(before=set_(compress_type=zipfile.ZIP_BZIP2)),
                 'method 12'),
                ('extra fields in the central directory', self.written(
                    after=only('Mevane.exe', set_(extra=b'up\x05\x00\x01abcd'))),
                 'Mevane.exe carries extra fields in the central directory'),
                ('extra fields in a local header', self.written(
                    before=only('Mevane.exe', set_(extra=b'up\x05\x00\x01abcd')),
                    after=set_(extra=b'')), 'Mevane.exe carries extra fields in its local header'),
                ('another name in a local header', self.written(
                    before=only('Mevane.exe', set_(filename='mevane.exe')),
                    after=only('mevane.exe', set_(filename='Mevane.exe'))),
                 'Mevane.exe is called "mevane.exe" in its local header'),
                ('local sizes that are not the central directory\'s', self.written(
                    after=only('Mevane.exe', set_(CRC=0))), 'disagree on its flags, CRC or sizes'),
                ('a program before the first entry', self.written(
                    between=lambda i: b'MZ' * 50 if i == 0 else b''),
                 '100 bytes come before the first entry'),
                ('bytes between entries', self.written(
                    between=lambda i: bytes(7) if i == 2 else b''),
                 '7 bytes between entries'),
                ('bytes before the central directory', self.written(
                    between=lambda i: bytes(5) if i == 3 else b''), '5 bytes between entries'),
                ('a local entry the central directory does not list', self.hidden_entry(),
                 'a local entry "lecteur/version.dll" that the central directory does not list')):
            with self.subTest(what):
                with self.assertRaises(Refused) as refused:
                    self.read(data)
                self.assertIn(said, str(refused.exception))

    def hidden_entry(self):
        out = io.BytesIO()
        with zipfile.ZipFile(out, 'w') as z:
            for name, content in zip(archive.ZIP_NAMES, self.contents):
                z.writestr(name, content)
                if name == 'Mevane.exe':
                    z.writestr('lecteur/version.dll', b'MZ not really a DLL')
                    z.filelist.pop()
        return out.getvalue()

    def test_an_entry_is_never_unpacked_beyond_its_declared_size(self):
        # The launcher declared one byte short in both headers, with the CRC
        # of what it declares: the rest of its data is never unpacked.
        data = bytearray(self.good)
        short = self.contents[0][:-1]
        central = data.find(b'PK\x01\x02')
        for at in (14, central + 16):
            struct.pack_into('<I', data, at, zlib.crc32(short))
            struct.pack_into('<I', data, at + 8, len(short))
        self.assertEqual(self.read(bytes(data))[0], len(short))


if __name__ == '__main__':
    unittest.main()
