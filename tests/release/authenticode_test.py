"""The signature reader on garbled signatures: each is read or refused as
unreadable, never another exception."""

import random
import shutil
import tempfile
import unittest

import signatures
from release import authenticode


class Garbled(unittest.TestCase):
    def test_garbled_signatures_are_read_or_refused(self):
        top = tempfile.mkdtemp(prefix='authenticode.')
        try:
            f = signatures.make(top)
            with open(f.good, 'rb') as exe:
                der = signatures.signature_der(exe.read())
        finally:
            shutil.rmtree(top, ignore_errors=True)
        self.assertEqual(authenticode.read(der)['signer']['sha256'], f.sha256['leaf'])
        rng = random.Random(1217)
        outcomes = {'read': 0, 'refused': 0}
        for _ in range(3000):
            data = bytearray(der)
            for _ in range(rng.randint(1, 3)):
                at = rng.randrange(len(data))
                kind = rng.random()
                if kind < 0.15:
                    del data[at:at + rng.randint(1, 64)]
                elif kind < 0.3:
                    data[at:at] = rng.randbytes(rng.randint(1, 16))
                else:
                    data[at] = rng.randrange(256)
            try:
                authenticode.read(bytes(data))
                outcomes['read'] += 1
            except authenticode.Unreadable:
                outcomes['refused'] += 1
        print(outcomes)


if __name__ == '__main__':
    unittest.main()
