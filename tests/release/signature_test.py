"""The launcher's signature as the release check judges it, before any
rebuild: on good and doctored signatures of a tiny PE, with and without a
signer named. A signature is said to verify only by osslsigncode, against
the roots named; one that is not intact is refused, anchor or not."""

import contextlib
import io
import os
import shutil
import tempfile
import time
import unittest

import signatures
from release_check import common, signature
from release_check.common import Refused

SAID_VERIFIED = 'osslsigncode verifies the signature'
TIMESTAMP_VERIFIED = 'OpenSSL verifies the timestamp'
UNVOUCHED = 'nobody vouched'


class Signatures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix='signatures.')
        cls.f = signatures.make(os.path.join(cls.top, 'fixtures'))
        roots = os.path.join(cls.top, 'roots.pem')
        with open(roots, 'w') as out:
            for name in ('root',):
                with open(cls.f[name]) as f:
                    out.write(f.read())
        cls.roots = roots
        # An unsigned attribute (which no key covers) whose type is one
        # object identifier of 60 KiB, within the size a table may have:
        # its decoding is slow, and must stay bounded.
        with open(cls.f.untimestamped, 'rb') as f:
            data = f.read()
        huge = signatures._tlv(0x30, signatures._tlv(0x06, b'\x81' * (60 << 10) + b'\x01')
                               + signatures._tlv(0x31, b'\x05\x00'))
        der = signatures._with_unsigned_attributes(signatures.signature_der(data), huge)
        cls.f['huge_attribute'] = os.path.join(cls.top, 'huge_attribute.exe')
        with open(cls.f.huge_attribute, 'wb') as f:
            f.write(signatures.with_signature(data, der))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def examine(self, fixture, signer=None, ca=None):
        """(examined or None, what was printed); Refused passes through with
        what was printed before it kept on the exception."""
        out = io.StringIO()
        work = tempfile.mkdtemp(dir=self.top)
        trust = signature.Trust(self.f.sha256[signer] if signer else None,
                                {'root': self.roots, 'other': self.f.other}.get(ca))
        with contextlib.redirect_stdout(out):
            try:
                found = signature.examine('Mevane.exe', self.f[fixture], trust, work)
            except Refused as e:
                e.printed = out.getvalue()
                raise
        return found, out.getvalue()

    def test_accepted(self):
        # fixture, signer named, roots named: what must be said, what never.
        for fixture, signer, ca, said, never in (
                ('good', 'leaf', 'root', [SAID_VERIFIED, 'CN=Mevane test signer', TIMESTAMP_VERIFIED,
                                          self.f.sha256['tsa']], [UNVOUCHED]),
                ('good', None, None, ['intact', 'claims to be CN=Mevane test signer', UNVOUCHED,
                                      self.f.sha256['leaf']], [SAID_VERIFIED, TIMESTAMP_VERIFIED]),
                ('good', None, 'root', [TIMESTAMP_VERIFIED, 'claims to be'], [SAID_VERIFIED]),
                ('untimestamped', 'leaf', 'root', [SAID_VERIFIED, 'carries no timestamp'], []),
                ('self_signed', None, None, ['claims to be CN=Someone else', UNVOUCHED],
                 [SAID_VERIFIED]),
                ('self_signed', 'other', 'other', [SAID_VERIFIED, 'CN=Someone else'], []),
                ('forged_countersignature', None, None,
                 ['legacy countersignature', 'CN=Mevane test TSA', UNVOUCHED], [SAID_VERIFIED]),
                ('forged_countersignature', 'leaf', 'root',
                 [SAID_VERIFIED, 'legacy countersignature', UNVOUCHED], [TIMESTAMP_VERIFIED]),
                ('edited_leaf_name', None, None, ['claims to be CN=Mevane test signer EDITED',
                                                  UNVOUCHED], [SAID_VERIFIED])):
            with self.subTest(fixture=fixture, signer=signer, ca=ca):
                found, printed = self.examine(fixture, signer, ca)
                self.assertIsNotNone(found)
                for text in said:
                    self.assertIn(text, printed)
                for text in never:
                    self.assertNotIn(text, printed)

    def test_refused(self):
        for fixture, signer, ca, reason in (
                ('good', 'leaf', None, 'through a chain to the system\'s CA bundle'),
                ('good', 'other', 'other', 'not by ' + self.f.sha256['other']),
                ('self_signed', 'leaf', 'root', 'not by ' + self.f.sha256['leaf']),
                ('self_signed', 'other', 'root', 'does not verify'),
                ('edited_leaf_name', 'edited_leaf', 'root', 'does not verify'),
                ('unsigned', 'leaf', 'root', 'is unsigned, but --signer asks'),
                ('decoy', None, None, '2 certificates in the signature answer'),
                ('unknown_digest_list', None, None, 'lists the digest algorithms 1.2.3.4.5.6.7'),
                ('second_unsigned_block', None, None, 'Mevane.exe: '),
                ('nested', None, None, 'second, nested signature'),
                ('short_win_certificate', None, None, 'says its signature is 8 bytes'),
                ('padded_table', None, None, 'besides its one signature'),
                ('digest_mismatch', None, None, 'does not hold'),
                ('huge_oid', None, None, 'more than a signature that build.sh makes'),
                ('huge_attribute', None, None, 'cannot be read')):
            with self.subTest(fixture=fixture, signer=signer, ca=ca):
                with self.assertRaises(Refused) as refused:
                    self.examine(fixture, signer, ca)
                self.assertIn(reason, str(refused.exception))
                self.assertNotIn(SAID_VERIFIED, refused.exception.printed)

    def test_a_step_over_its_bound_is_ended_with_all_it_started(self):
        common.STEP_SECONDS, saved = 1, common.STEP_SECONDS
        try:
            marker = os.path.join(self.top, 'still-running')
            done = common.run('sh', '-c', f'(sleep 3; touch {marker}) & sleep 30', bounded=True)
        finally:
            common.STEP_SECONDS = saved
        self.assertIsNone(done.returncode)
        time.sleep(3.5)
        self.assertFalse(os.path.exists(marker), 'a process the step started outlived it')

if __name__ == '__main__':
    unittest.main()
