"""The ZIP reader on archives cut short and garbled: each is read or
refused, never a traceback; and on the rows that matter, what it says."""

import os
import random
import shutil
import subprocess
import tempfile
import unittest

import tiny_pe
from release_check import archive, files
from release_check.common import REPO, Refused


class Archive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix='archive.')
        inputs = [os.path.join(cls.top, n) for n in ('Mevane.exe', 'ruffle.exe', 'game.swf')]
        tiny_pe.make(inputs[0])
        tiny_pe.make(inputs[1])
        with open(inputs[2], 'wb') as f:
            f.write(b'CWS\x08\x00\x00\x00' + bytes(range(256)) * 8)
        zip_path = os.path.join(cls.top, 'Mevane.zip')
        subprocess.run([os.path.join(REPO, 'scripts', 'pack-zip.sh'), zip_path, '1420070400',
                        *inputs], check=True)
        with open(zip_path, 'rb') as f:
            cls.good = f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def read(self, data):
        """What the release check does with a ZIP before any build."""
        located, findings = archive.zip_entries(data)
        if findings:
            raise Refused('; '.join(findings))
        for name in archive.ZIP_NAMES:
            archive.unpack(data, name, *located[name], os.path.join(self.top, 'out'),
                           files.MAX_LAUNCHER)

    def test_the_packed_zip_is_read(self):
        self.read(self.good)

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

    def test_rows(self):
        eocd = self.good.rfind(b'PK\x05\x06')
        body = self.good[:self.good.rfind(b'PK\x01\x02', 0, eocd)]

        def ending(record):
            """body, then record as the whole central directory, then an end
            record that lists it."""
            return body + record + b'PK\x05\x06' + bytes(4) + (1).to_bytes(2, 'little') * 2 \
                + len(record).to_bytes(4, 'little') + len(body).to_bytes(4, 'little') + bytes(2)

        # A central directory record whose fields run into the end record;
        # and the last entry's local header moved into the archive's
        # comment, at the very end.
        short_record = ending(b'PK\x01\x02' + bytes(10))
        short_local = bytearray(self.good + b'PK\x03\x04' + bytes(2))
        short_local[eocd + 20:eocd + 22] = (6).to_bytes(2, 'little')
        last = self.good.rfind(b'PK\x01\x02', 0, eocd)
        short_local[last + 42:last + 46] = len(self.good).to_bytes(4, 'little')
        for what, data, said in (
                ('a central directory record cut short', short_record, 'runs past the end'),
                ('a local header cut short', bytes(short_local), 'runs past the end'),
                ('bytes in front of the archive', b'MZ' + bytes(100) + self.good,
                 'come before the archive'),
                ('no end record', self.good[:-22], 'no end of central directory record')):
            with self.subTest(what):
                with self.assertRaises(Refused) as refused:
                    self.read(data)
                self.assertIn(said, str(refused.exception))

if __name__ == '__main__':
    unittest.main()
