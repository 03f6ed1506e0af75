"""The ZIP reader on archives cut short and garbled: each is read or
refused, never a traceback; an entry never unpacked beyond the size it
declares; and every way in which a ZIP is not what the build packs
refused before anything is built, by packing its three files again and
comparing bytes, with the place of the first difference named."""

import io
import os
import random
import shutil
import struct
import tempfile
import time
import unittest
import warnings
import zipfile
import zlib

import tiny_pe
from release import archive, packing
from release.common import Refused, package_version

EPOCH = 1420070400
LOCAL, CENTRAL = 30, 46  # the fixed part of a local header, of a central directory record


class Archive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Contents that do not compress, so that zip stores them, and
        # zipfile, told zip's fields, writes the very same archive.
        cls.top = tempfile.mkdtemp(prefix='archive.')
        cls.work = os.path.join(cls.top, 'work')
        os.mkdir(cls.work)
        rng = random.Random(20260105)
        cls.contents = [rng.randbytes(n) for n in (3000, 5000, 2048)]
        inputs = [os.path.join(cls.top, n) for n in ('Mevane.exe', 'ruffle.exe', 'game.swf')]
        for path, content in zip(inputs, cls.contents):
            with open(path, 'wb') as f:
                f.write(content)
        packing.pack(os.path.join(cls.top, 'Mevane.zip'), EPOCH, *inputs)
        with open(os.path.join(cls.top, 'Mevane.zip'), 'rb') as f:
            cls.good = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def read(self, data):
        """What the release check does with a ZIP before any build; the
        contents unpacked."""
        zip_file, entries = archive.read(data)
        paths = [archive.unpack(zip_file, entries[name], self.work) for name in archive.ZIP_NAMES]
        archive.compare(data, EPOCH, self.work, 'recorded')
        contents = []
        for path in paths:
            with open(path, 'rb') as f:
                contents.append(f.read())
        return contents

    def written(self, names=archive.ZIP_NAMES, before=None, after=None, between=None,
                comment=b''):
        """A ZIP of the three files, as zipfile writes them with the fields
        zip gives them: before(info) changes an entry before its local
        header is written, after(info) before the central directory is
        (which then says otherwise); between(i) may give bytes of its own to
        write before entry i (or the central directory); a name not among
        the three gets the launcher's bytes."""
        out = io.BytesIO()
        contents = dict(zip(archive.ZIP_NAMES, self.contents))
        with warnings.catch_warnings(), zipfile.ZipFile(out, 'w') as z:
            warnings.simplefilter('ignore')  # a name written twice
            infos = []
            for i, name in enumerate(names + ('',)):
                if between and between(i):
                    z.fp.seek(z.start_dir)
                    z.start_dir += z.fp.write(between(i))
                if not name:
                    break
                info = zipfile.ZipInfo(name, time.gmtime(EPOCH)[:6])
                info.create_version, info.extract_version = 30, 10
                info.external_attr = 0o100644 << 16
                if before:
                    before(info)
                with z.open(info, 'w') as entry:
                    info.flag_bits |= 2  # zip -9's, which zipfile clears as it opens
                    entry.write(contents.get(name, self.contents[0]))
                infos.append(info)
            if after:
                for info in infos:
                    after(info)
            z.comment = comment
        return out.getvalue()

    def test_the_packed_zip_is_read(self):
        self.assertEqual(self.read(self.good), self.contents)
        self.assertEqual(self.written(), self.good)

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
        disk = bytearray(self.good)
        disk[eocd + 4] = 1
        # Where build.sh's archive has the second and third local headers,
        # and the central directory.
        second = LOCAL + len('Mevane.exe') + len(self.contents[0])
        third = second + LOCAL + len('lecteur/ruffle.exe') + len(self.contents[1])
        central = third + LOCAL + len('lecteur/Mevane2015.swf') + len(self.contents[2])
        dll = zipfile.ZipInfo('lecteur/version.dll', time.gmtime(EPOCH)[:6])
        dll.file_size = dll.compress_size = len(b'MZ not really a DLL')
        dll.CRC = zlib.crc32(b'MZ not really a DLL')
        for what, data, said in (
                # What the end record must be before zipfile reads anything.
                ('no end record', self.good[:-22], 'no end of central directory record'),
                ('a comment', self.written(comment=b'hi'),
                 '2 bytes follow its end record (a comment of 2 bytes)'),
                ('bytes after it', self.good + b'\0', '1 bytes follow its end record'),
                ('a ZIP64 end locator', self.good[:eocd - 20] + b'PK\x06\x07' + bytes(16)
                 + self.good[eocd:], 'no short one'),
                ('a central directory too large to be build.sh\'s',
                 self.written(after=set_(comment=b'x' * 30000)), 'no short one'),
                ('bytes between the central directory and the end record',
                 self.good[:eocd] + bytes(4) + self.good[eocd:-6]
                 + struct.pack('<I', offset) + bytes(2),
                 'cannot be read as a ZIP archive: Bad magic number for central directory'),
                # The entries, before any is unpacked.
                ('a fourth entry', self.written(archive.ZIP_NAMES + ('lecteur/version.dll',)),
                 '"lecteur/version.dll"'),
                ('a name twice', self.written(archive.ZIP_NAMES + ('Mevane.exe',)),
                 '"Mevane.exe", a second time'),
                ('a missing entry', self.written(archive.ZIP_NAMES[:2]), 'no lecteur/Mevane2015.swf'),
                ('an encrypted entry', self.written(after=only('Mevane.exe', set_(flag_bits=3))),
                 'Mevane.exe is encrypted'),
                ('another method', self.written(before=set_(compress_type=zipfile.ZIP_BZIP2)),
                 'method 12'),
                # As zipfile unpacks them.
                ('a local header beyond the end', bytes(past_end),
                 'lecteur/Mevane2015.swf in Mevane.zip cannot be unpacked: Truncated file header'),
                ('another name in a local header', self.written(
                    before=only('Mevane.exe', set_(filename='mevane.exe')),
                    after=only('mevane.exe', set_(filename='Mevane.exe'))),
                 'Mevane.exe in Mevane.zip cannot be unpacked: File name in directory'),
                ('a CRC in the central directory that is not the data\'s', self.written(
                    after=only('Mevane.exe', set_(CRC=0))), 'Bad CRC-32 for file \'Mevane.exe\''),
                # Packed again: where the first difference lies.
                ('bytes in front of it', b'MZ' + bytes(100) + self.good,
                 'first differ at byte 0, in Mevane.exe\'s local header'),
                ('a program before the first entry', self.written(
                    between=lambda i: b'MZ' * 50 if i == 0 else b''),
                 'first differ at byte 0, in Mevane.exe\'s local header'),
                ('another order', self.written(archive.ZIP_NAMES[::-1]),
                 'first differ at byte 14, in Mevane.exe\'s local header'),
                ('deflated where build.sh stores', self.written(
                    before=only('Mevane.exe', set_(compress_type=zipfile.ZIP_DEFLATED))),
                 'first differ at byte 8, in Mevane.exe\'s local header'),
                ('a local time that is not the central directory\'s', self.written(
                    before=only('Mevane.exe', set_(date_time=(2016, 1, 1, 0, 0, 0))),
                    after=set_(date_time=time.gmtime(EPOCH)[:6])),
                 'first differ at byte 13, in Mevane.exe\'s local header'),
                ('extra fields in a local header', self.written(
                    before=only('Mevane.exe', set_(extra=b'up\x05\x00\x01abcd')),
                    after=set_(extra=b'')),
                 'first differ at byte 28, in Mevane.exe\'s local header'),
                ('a local entry the central directory does not list', self.written(
                    between=lambda i: dll.FileHeader() + b'MZ not really a DLL' if i == 1 else b''),
                 f'first differ at byte {second + 4}, in lecteur/ruffle.exe\'s local header'),
                ('bytes between entries', self.written(
                    between=lambda i: bytes(7) if i == 2 else b''),
                 f'first differ at byte {third}, in lecteur/Mevane2015.swf\'s local header'),
                ('bytes before the central directory', self.written(
                    between=lambda i: bytes(5) if i == 3 else b''),
                 f'first differ at byte {central}, in Mevane.exe\'s record in the central '
                 'directory'),
                ('extra fields in the central directory', self.written(
                    after=only('Mevane.exe', set_(extra=b'up\x05\x00\x01abcd'))),
                 f'first differ at byte {central + 30}, in Mevane.exe\'s record in the central '
                 'directory'),
                ('an entry\'s comment', self.written(after=only('Mevane.exe', set_(comment=b'x'))),
                 f'first differ at byte {central + 32}, in Mevane.exe\'s record'),
                ('a symbolic link', self.written(after=only('lecteur/ruffle.exe', set_(
                    external_attr=0o120777 << 16))), 'in lecteur/ruffle.exe\'s record'),
                ('a disk number in the end record', bytes(disk),
                 f'first differ at byte {eocd + 4}, in the end record')):
            with self.subTest(what):
                with self.assertRaises(Refused) as refused:
                    self.read(data)
                self.assertIn(said, str(refused.exception))

    def test_where_the_first_difference_lies(self):
        # One byte changed at each end of each part of build.sh's archive,
        # the archive cut short by one byte and grown by one; the whole
        # message once.
        self.read(self.good)
        at, places = 0, []
        for name, content in zip(archive.ZIP_NAMES, self.contents):
            data = at + LOCAL + len(name)
            places += [(at, f'in {name}\'s local header'), (data - 1, f'in {name}\'s local header'),
                       (data, f'in {name}\'s data'), (data + len(content) - 1, f'in {name}\'s data')]
            at = data + len(content)
        for name in archive.ZIP_NAMES:
            end = at + CENTRAL + len(name)
            places += [(at, f'in {name}\'s record in the central directory'),
                       (end - 1, f'in {name}\'s record in the central directory')]
            at = end
        places += [(at, 'in the end record'), (len(self.good) - 1, 'in the end record')]
        for n, where in places:
            with self.subTest(n=n):
                data = bytearray(self.good)
                data[n] ^= 1
                with self.assertRaises(Refused) as refused:
                    archive.compare(bytes(data), EPOCH, self.work, 'recorded')
                self.assertIn(f'at byte {n}, {where} of the ZIP', str(refused.exception))
        for data, said in (
                (self.good[:-1], f'at byte {len(self.good) - 1}, in the end record'),
                (self.good + b'\0', f'at byte {len(self.good)}, past the end record of the ZIP '
                 f'packed again ({len(self.good) + 1} bytes here, {len(self.good)} packed; zip '
                 f'recorded in BUILDINFO, {package_version("zip")} here); nothing was built')):
            with self.subTest(len(data)):
                with self.assertRaises(Refused) as refused:
                    archive.compare(data, EPOCH, self.work, 'recorded')
                self.assertIn(said, str(refused.exception))

    def test_an_entry_is_never_unpacked_beyond_its_declared_size(self):
        # A deflated launcher declared one byte short in both headers, with
        # the CRC of what it declares: the rest of its data is never
        # unpacked, and packed again it is not this ZIP.
        launcher, zip_path = os.path.join(self.top, 'tiny.exe'), os.path.join(self.top, 'tiny.zip')
        tiny_pe.make(launcher)
        packing.pack(zip_path, EPOCH, launcher, launcher, launcher)
        with open(zip_path, 'rb') as f:
            data = bytearray(f.read())
        short = tiny_pe.image()[:-1]
        central = data.find(b'PK\x01\x02')
        for at in (14, central + 16):
            struct.pack_into('<I', data, at, zlib.crc32(short))
            struct.pack_into('<I', data, at + 8, len(short))
        zip_file, entries = archive.read(bytes(data))
        self.assertEqual(entries['Mevane.exe'].compress_type, zipfile.ZIP_DEFLATED)
        self.assertEqual(os.path.getsize(archive.unpack(zip_file, entries['Mevane.exe'], self.work)),
                         len(short))
        with self.assertRaises(Refused) as refused:
            self.read(bytes(data))
        self.assertRegex(str(refused.exception), r"in Mevane\.exe's (local header|data) of the ZIP")


if __name__ == '__main__':
    unittest.main()
