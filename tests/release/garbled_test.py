"""The build's readers of outside input, given it cut at every length, garbled and huge: each
reads it or refuses it in its own words, never a traceback or a hang. (The check's readers have
rows of their own: archive_test, authenticode_test.)"""

import os
import random
import shutil
import tempfile
import unittest

import tiny_pe
from building import rows
from release import build, inputs, packing, signature
from release.common import Refused
from release.inputs import Stop

RANDOM = random.Random(7)


def garbled(data, n=1000):
    """data cut at every length, and n copies with a few bytes changed, put in or taken out."""
    out = [data[:i] for i in range(len(data) + 1)]
    for _ in range(n):
        b = bytearray(data)
        for _ in range(RANDOM.randint(1, 4)):
            i = RANDOM.randrange(len(b))
            b[i:i + RANDOM.randint(0, 8)] = os.urandom(RANDOM.randint(0, 8))
        out.append(bytes(b))
    return out


def check_player(path, data):
    with open(path, 'wb') as f:
        f.write(data)
    inputs.check_player(path)


def same_launcher(path, data, launcher):
    with open(path, 'wb') as f:
        f.write(data)
    if build.same_launcher(path, launcher) not in (True, False):
        raise AssertionError('neither yes nor no')


@rows({'the_player': 'player', 'a_certificate_table': 'table', 'an_earlier_zip': 'zip'})
class Garbled(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix='garbled.')
        cls.launcher = os.path.join(cls.top, 'Mevane.exe')
        tiny_pe.make(cls.launcher)
        swf = os.path.join(cls.top, 'jeu.swf')
        with open(swf, 'wb') as f:
            f.write(b'FWS' + bytes(range(256)))
        cls.zip = os.path.join(cls.top, 'Mevane.zip')
        packing.pack(cls.zip, 1700000000, cls.launcher, cls.launcher, swf)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def row(self, what):
        path = os.path.join(self.top, what)
        pe = tiny_pe.image()
        with open(self.zip, 'rb') as f:
            zip_data = f.read()
        read, refused, cases = {
            'player': (lambda d: check_player(path, d), Stop, garbled(pe)),
            'table': (lambda d: signature.certificate_table(d, 'Mevane.exe'), Refused, garbled(pe)),
            'zip': (lambda d: same_launcher(path, d, self.launcher), (), garbled(zip_data)),
        }[what]
        for data in cases:
            try:
                read(data)
            except refused:
                pass
        # Huge: 8 GiB, sparse, after a good beginning: never read whole.
        if what != 'table':
            with open(path, 'wb') as f:
                f.write(zip_data if what == 'zip' else pe)
                f.truncate(8 << 30)
            if what == 'player':
                inputs.check_player(path)  # a PE's headers, then zeros: taken, as a loader would
            else:
                self.assertFalse(build.same_launcher(path, self.launcher))
