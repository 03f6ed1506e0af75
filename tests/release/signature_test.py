"""The launcher's signature as the release check judges it, before any
rebuild: on good and doctored signatures of a tiny PE, with and without a
signer named. A signature is said to verify only by osslsigncode, against
the roots named; one that is not intact is refused, anchor or not."""

import base64
import contextlib
import datetime
import hashlib
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

from asn1crypto import algos, cms, core as asn1_core, parser as asn1_parser, pem as asn1_pem, x509 as asn1_x509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.name import _ASN1Type
from cryptography.x509.oid import NameOID

import signatures
from release import authenticode, common, signature
from release.common import Refused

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
        with open(cls.f.good, 'rb') as f:
            good = f.read()
        cls.doctor('payload_certificate', good, lambda der: signatures._with_certificates(
            der, signatures._certificates(der) + [signatures.payload_der()]))
        cls.doctor('renamed_authority', good, lambda der: renamed_authority(der, cls.f))
        cls.doctor('mixed_digests', good, lambda der: mixed_digests(der, cls.f))
        # Places where bytes rode that no key covers, refused whatever is
        # trusted; the reader's rows (authenticode_test) have each place.
        cls.doctor('fake_root', good, signatures.with_fake_root)
        cls.doctor('root_copy', good, lambda der: signatures.with_root_copy(der, cls.f.root))
        cls.doctor('other_certificate', good, other_certificate)
        # Certificates that a verifier's chain need not pass through, each
        # with a program in it: a second intermediate of the same name and
        # key after the genuine one; the root's own, named as issued by
        # another, so not self-issued; the authority's, whose root is not
        # carried. The PEM of a signature inside the signature, which a
        # reader looking for PEM would take for it.
        cls.doctor('vouching_pair', good,
                   lambda der: signatures.with_vouching_pair(der, cls.f.root))
        inter = cls.pem_der('intermediate')
        cls.doctor('intermediate_twin', good, lambda der: signatures._with_certificates(
            der, signatures._certificates(der) + [signatures.with_edited(inter)]))
        root = asn1_x509.Certificate.load(cls.pem_der('root'))
        renamed = asn1_x509.Name.build({'common_name': 'Mevane test root, renamed'}).dump()
        cls.doctor('root_renamed', good, lambda der: signatures._with_certificates(
            der, signatures._certificates(der) + [signatures.with_edited(root.dump(), issuer=renamed)]))
        cls.doctor('authority_edited', good, lambda der: signatures.in_token(
            der, lambda signed: signatures._replace_fields(signed, certificates=signatures._tlv(
                0xA0, b''.join(signatures.with_edited(c.dump()) for c in signed['certificates'])))))
        cls.doctor('pem_inside', good, lambda der: signatures._with_unsigned_attributes(
            der, signatures._attribute('1.2.3.4.5', asn1_core.OctetString(
                b'\n' + asn1_pem.armor('PKCS7', der) + b'\n').dump())))
        cls.doctor('signature_arcs', good, lambda der: signatures.with_signer_field(
            der, 'signature_algorithm', lambda a: signatures._tlv(0x30, asn1_core.ObjectIdentifier(
                a['algorithm'].dotted + '.77.90' + '.0' * 200).dump())))
        # Another encoding, which OpenSSL writes again in DER as it extracts it.
        cls.doctor('long_form_length', good, lambda der: signatures.with_signer_field(
            der, 'signature', lambda v: b'\x04\x82' + len(v.contents).to_bytes(2, 'big') + v.contents))
        # The digest algorithms listed without parameters, the SignerInfos
        # writing NULL, as a public authority's token does: no key covers
        # the lists.
        def listed(signed):
            return signatures._tlv(0x31, signatures._tlv(
                0x30, signed['digest_algorithms'][0]['algorithm'].dump()))
        cls.doctor('lists_without_null', good, lambda der: signatures.in_token(
            signatures._with_signed_data(der, digest_algorithms=listed(signatures._signed_data(der))),
            lambda signed: signatures._replace_fields(signed, digest_algorithms=listed(signed))))
        # The attack on the attribute-certificate exception: one as
        # Microsoft's, that anyone can make for this token, a program in its
        # signature value; then with its issuer, the root, in the token too.
        with open(os.path.join(os.path.dirname(__file__), 'real', 'conpty-x64.der'), 'rb') as f:
            template = signatures.microsoft_attribute_certificate(f.read())
        program = signatures.tiny_pe.image()
        cls.doctor('forged_attribute_certificate', good,
                   lambda der: signatures.forged_attribute_certificate(der, template, program))
        cls.doctor('forged_attribute_certificate_issuer_carried', good,
                   lambda der: signatures.forged_attribute_certificate(
                       der, template, program, [cls.pem_der('root')]))
        # DER nested 1,500 deep, which the reader's process refuses in words.
        deep = b''
        for _ in range(1500):
            deep = signatures._tlv(0x30, deep)
        cls.doctor('too_deep', good, lambda der: signatures._with_unsigned_attributes(
            der, signatures._attribute('1.2.3.4.5', deep)))
        cls.doctor('token_unsigned_attribute', good, lambda der: signatures.with_authority_field(
            der, 'unsigned_attrs', lambda _: signatures._tlv(
                0xA1, signatures._attribute('1.2.3.4.5', signatures.PROGRAM))))
        # An entry whose length covers bytes after the signature, which
        # osslsigncode still extracts.
        cls.f['long_entry'] = os.path.join(cls.top, 'long_entry.exe')
        data = bytearray(good + bytes(16))
        offset, size = signatures.certificate_table(data)
        struct.pack_into('<I', data, signatures._directory_offset(data, 4) + 4, size + 16)
        struct.pack_into('<I', data, offset, struct.unpack_from('<I', data, offset)[0] + 16)
        with open(cls.f.long_entry, 'wb') as f:
            f.write(signatures.with_checksum(data))
        # Bytes after the table; a table whose entry is of another revision.
        cls.f['trailing_bytes'] = os.path.join(cls.top, 'trailing_bytes.exe')
        with open(cls.f.trailing_bytes, 'wb') as f:
            f.write(signatures.with_checksum(good + bytes(8)))
        cls.f['other_revision'] = os.path.join(cls.top, 'other_revision.exe')
        data = bytearray(good)
        struct.pack_into('<H', data, signatures.certificate_table(data)[0] + 4, 0x100)
        with open(cls.f.other_revision, 'wb') as f:
            f.write(signatures.with_checksum(data))
        # Edits that no key made: the signer's signature value, and the file
        # digest it signs.
        with open(cls.f.untimestamped, 'rb') as f:
            untimestamped = f.read()
        cls.doctor('forged_signature', untimestamped, lambda der: signatures.with_signer_field(
            der, 'signature', lambda v: cms.OctetString(
                v.native[:-1] + bytes([v.native[-1] ^ 1])).dump()))
        # The launcher changed, and the digest the signature signs made that
        # of the changed file (from a signature of its own).
        changed = bytearray(signatures.tiny_pe.image())
        changed[signatures.tiny_pe.CODE_OFFSET] ^= 0xFF
        changed_path = os.path.join(cls.top, 'changed.exe')
        with open(changed_path, 'wb') as f:
            f.write(changed)
        subprocess.run(['osslsigncode', 'sign', '-certs', cls.f.leaf_chain, '-key', cls.f.leaf_key,
                        '-h', 'sha256', '-in', changed_path, '-out', changed_path + '.signed'],
                       check=True, capture_output=True)
        with open(changed_path + '.signed', 'rb') as f:
            content = signatures._signed_data(signatures.signature_der(f.read()))[
                'encap_content_info'].dump()
        cls.f['edited_digest'] = os.path.join(cls.top, 'edited_digest.exe')
        with open(cls.f.edited_digest, 'wb') as f:
            f.write(signatures.with_signature(bytes(changed), signatures._with_signed_data(
                signatures.signature_der(good), encap_content_info=content)))
        # The good timestamp token on another signature.
        with open(cls.f.self_signed, 'rb') as f:
            other = f.read()
        token = signatures._signer_info(signatures.signature_der(good))['unsigned_attrs'][0]
        cls.doctor('borrowed_token', other, lambda der: signatures._with_unsigned_attributes(
            der, token.dump()))
        # Another signing tool's layout: the same signature, another PE
        # checksum.
        other = bytearray(good)
        other[signatures._checksum_offset(good)] ^= 1
        cls.f['other_tool'] = os.path.join(cls.top, 'other_tool.exe')
        with open(cls.f.other_tool, 'wb') as f:
            f.write(other)

    @classmethod
    def pem_der(cls, name):
        with open(cls.f[name], 'rb') as f:
            return asn1_pem.unarmor(f.read())[2]

    @classmethod
    def doctor(cls, name, data, change):
        cls.f[name] = os.path.join(cls.top, name + '.exe')
        with open(cls.f[name], 'wb') as f:
            f.write(signatures.with_signature(data, change(signatures.signature_der(data))))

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
                # Its certificate expired, its stamp made within its life: it
                # verifies at the stamp's time.
                ('expired_stamped', 'expired_leaf', 'root', [SAID_VERIFIED, TIMESTAMP_VERIFIED], []),
                # Stamped at its certificate's first second, and at its last:
                # osslsigncode verifies it then, as the reader's rule says.
                ('stamped_at_not_before', 'edge_leaf', 'root', [SAID_VERIFIED, TIMESTAMP_VERIFIED],
                 []),
                ('stamped_before_not_after', 'edge_leaf', 'root', [SAID_VERIFIED, TIMESTAMP_VERIFIED],
                 []),
                ('lists_without_null', 'leaf', 'root', [SAID_VERIFIED, TIMESTAMP_VERIFIED], [])):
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
                ('edited_leaf_name', 'edited_leaf', 'root',
                 '(claiming to be CN=Mevane test intermediate) is not as'),
                ('unsigned', 'leaf', 'root', 'is unsigned, but --signer asks'),
                ('decoy', None, None, '2 certificates in the signature answer'),
                ('unknown_digest_list', None, None, 'its list of digest algorithms is not as rebuilt'),
                ('second_unsigned_block', None, None, 'its signature cannot be extracted'),
                ('nested', None, None, "its signature: the signer's unsigned attributes is not as"),
                ('short_win_certificate', None, None, 'says its signature is 8 bytes'),
                ('padded_table', None, None, 'holds 4096 bytes besides its one signature'),
                ('digest_mismatch', None, None, 'does not hold'),
                ('huge_oid', None, None, 'more than a signature that build.sh makes'),
                ('huge_attribute', None, None, 'cannot be read'),
                ('payload_certificate', None, None, '(claiming to be CN=Payload) is not as'),
                ('payload_certificate', 'leaf', 'root', '(claiming to be CN=Payload) is not as'),
                ('renamed_authority', 'leaf', 'root', '2 certificates in the signature answer'),
                ('mixed_digests', None, None, 'signs a sha1 digest of the file with a sha256'),
                ('long_entry', None, None, 'holds 16 bytes besides its one signature'),
                ('trailing_bytes', None, None, 'does not end the file'),
                ('other_revision', None, None, 'holds no Authenticode signature'),
                ('forged_signature', None, None, 'the key of the certificate it names did not'),
                ('edited_digest', None, None, 'its signed digest is not that of what it signs'),
                ('borrowed_token', None, None, 'its timestamp is not of this signature'),
                # A stamp outside the signer certificate's life: none that
                # Windows takes.
                # (faketime's clock may have ticked a second.)
                ('stamped_1990', None, None, 'its signature: its timestamp of 1990-01-01T00:00:'),
                ('old_countersignature', None, None, 'its signature: its timestamp of '
                 '2015-01-01T12:00:00+00:00 lies outside its signer certificate\'s validity ('),
                # Expired, and no stamp of a time within its life.
                ('expired_untimestamped', 'expired_leaf', 'root', 'certificate has expired'),
                # Stamped at its notAfter second, when OpenSSL counts it
                # expired; expired ten days ago, stamped now.
                ('stamped_at_not_after', 'edge_leaf', 'root',
                 f'its timestamp of {signatures.EDGE_NOT_AFTER.isoformat()} lies outside'),
                ('expired_stamped_now', 'expired_leaf', 'root',
                 'lies outside its signer certificate\'s validity'),
                ('dual', None, None, 'its signature is a SHA-1 signature with a SHA-256 signature '
                 'nested in it: sign with SHA-256 alone, or attach the nested one'),
                ('too_deep', None, None, 'its signature nests its DER more than 64 deep'),
                ('forged_attribute_certificate', 'leaf', 'root',
                 'its signature: its timestamp: certificate 2 (an attribute certificate) is not as'),
                ('forged_attribute_certificate_issuer_carried', 'leaf', 'root',
                 'its signature: its timestamp: certificate 3 (an attribute certificate): '
                 'its signature value is not as'),
                # With a signer named, a timestamp whose authority leads to no
                # root trusted: only a key nobody vouches for covers its
                # certificate.
                ('forged_countersignature', 'leaf', 'root',
                 '(claiming to be CN=Mevane test TSA): no key covers its bytes'),
                # Nothing rides that no key covers, whatever is trusted.
                ('intermediate_twin', 'leaf', 'root',
                 '(claiming to be CN=Mevane test intermediate): no key covers its bytes'),
                ('root_renamed', 'leaf', 'root', '(claiming to be CN=Mevane test root): no key covers'),
                # Two throwaway keys vouching for each other, below the root's
                # name and key: every certificate carried is issued by another.
                ('vouching_pair', 'leaf', 'root',
                 'certificate 3 (claiming to be CN=Mevane test root): no key covers its bytes'),
                ('authority_edited', 'leaf', 'root',
                 'its timestamp: certificate 1 (claiming to be CN=Mevane test TSA): no key covers'),
                ('pem_inside', None, None, "its signature: the signer's unsigned attributes is not as"),
                ('fake_root', 'leaf', 'root', '(claiming to be CN=Mevane test root) is not as'),
                ('root_copy', 'leaf', 'root', '(claiming to be CN=Mevane test root) is not as'),
                ('signature_arcs', 'leaf', 'root', "its signature: the signer's signature algorithm is not"),
                ('long_form_length', None, None, "its signature: the signer's signature value is not"),
                ('token_unsigned_attribute', 'leaf', 'root',
                 "its signature: its timestamp: the authority's SignerInfo is not as"),
                # OpenSSL reads no other kind of certificate.
                ('other_certificate', None, None, 'its signature cannot be extracted'),
                # Another tool's layout, said as such: another checksum;
                # sbsign's entry length, which counts no padding.
                ('other_tool', None, None, 'sign the build with `./build.sh ... --sign-attach'),
                ('sbsigned', None, None, 'but in another tool\'s layout (its checksum, padding or '
                 'lengths); sign the build with `./build.sh ... --sign-attach SIGNED`')):
            with self.subTest(fixture=fixture, signer=signer, ca=ca):
                with self.assertRaises(Refused) as refused:
                    self.examine(fixture, signer, ca)
                self.assertIn(reason, str(refused.exception))
                self.assertNotIn(SAID_VERIFIED, refused.exception.printed)

    def test_microsofts_token_as_openssl_reads_it(self):
        # OpenSSL cannot decode Microsoft's token as it is carried; without
        # its attribute certificate, as the facts give it, it reads it and
        # finds no chain to a bundle without Microsoft's roots.
        with open(os.path.join(os.path.dirname(__file__), 'real', 'conpty-x64.der'), 'rb') as f:
            der = f.read()
        stamp = authenticode.read(der)['timestamp']
        carried = signatures._signer_info(der)['unsigned_attrs'][0]
        for token, said in ((stamp['token'], 'unable to get local issuer certificate'),
                            (base64.b64encode(carried['values'][0].dump()).decode(), 'asn1')):
            with self.subTest(said):
                out = io.StringIO()
                with contextlib.redirect_stdout(out):
                    verified, _ = signature._timestamp('Mevane.exe', dict(stamp, token=token),
                                                       signature.Trust(),
                                                       tempfile.mkdtemp(dir=self.top))
                self.assertFalse(verified)
                self.assertIn('Mevane.exe: the token also carries Microsoft\'s attribute certificate, '
                              '861 bytes, as rebuilt from the token\'s certificates but for 310 bytes '
                              'that no key covers', out.getvalue())
                self.assertIn(said, out.getvalue().split('OpenSSL finds no chain')[1])

    def test_a_second_run_after_the_first_folder_is_gone(self):
        # Nothing that examine keeps from one run to the next lies in a folder that has gone.
        for _ in range(2):
            work = tempfile.mkdtemp(dir=self.top)
            with contextlib.redirect_stdout(io.StringIO()):
                signature.examine('Mevane.exe', self.f.good, signature.Trust(), work)
            shutil.rmtree(work)

    def test_the_tools_run_without_the_network(self):
        if not common.offline():
            self.skipTest('this system lets no process make a network namespace')
        said = common.run(*common.offline(), sys.executable, '-c',
                          'import socket; print([n for _, n in socket.if_nameindex()])')
        self.assertEqual(said.stdout.strip(), "['lo']")
        commands = []
        real = signature.run

        def recorded(*args, **kwargs):
            commands.append(args)
            return real(*args, **kwargs)
        signature.run = recorded
        try:
            self.examine('good', 'leaf', 'root')
        finally:
            signature.run = real
        tools = [c for c in commands if {'osslsigncode', 'openssl'} & set(c)
                 and '--help' not in c and 'req' not in c]
        self.assertTrue(tools)
        for command in tools:
            self.assertEqual(command[:len(common.offline())], common.offline(), command)

    def test_what_build_sh_asks(self):
        # signature.holds(LAUNCHER), in build.sh's process: the facts of the one signature that
        # holds for the file; Refused, and why, where none does.
        for fixture, said in (('unsigned', 'Mevane.exe carries no signature'),
                              ('padded_table', 'besides its one signature'),
                              ('stamped_1990', 'lies outside its signer certificate\'s validity')):
            with self.subTest(fixture):
                with self.assertRaises(Refused) as refused:
                    signature.holds(self.f[fixture])
                self.assertIn(said, str(refused.exception))
        facts = signature.holds(self.f.good)
        self.assertEqual(facts['digest_algorithm'], 'sha256')
        self.assertEqual(facts['signer']['sha256'], self.f.sha256['leaf'])
        self.assertEqual((facts['timestamp']['kind'], facts['timestamp']['authority']['sha256']),
                         ('RFC 3161', self.f.sha256['tsa']))
        for key in ('file_digest', 'timestamp'):
            self.assertIn(key, facts)
        for key in ('subject', 'issuer'):
            self.assertIn(key, facts['signer'])
        for key in ('time', 'authority'):
            self.assertIn(key, facts['timestamp'])
        self.assertIn('subject', facts['timestamp']['authority'])

    def test_roots_named_by_a_relative_path(self):
        # As build.sh takes --sign-ca, relative to the caller's folder: the
        # reader, which runs in a folder of its own, is given the same file.
        here = os.getcwd()
        os.chdir(self.top)
        try:
            found = signature.accepted(self.f.good, os.path.basename(self.roots))
        finally:
            os.chdir(here)
        self.assertEqual(found.facts['signer']['sha256'], self.f.sha256['leaf'])

    def test_signer_named(self):
        import argparse
        from release import verify
        digits = self.f.sha256['leaf']
        for value in (digits, digits.upper(), ':'.join(digits[i:i + 2] for i in range(0, 64, 2)),
                      self.f.leaf):
            self.assertEqual(verify.signer(value), digits)
        with self.assertRaises(argparse.ArgumentTypeError):
            verify.signer(self.f.good)
        # A usage error, before anything is read: status 2; a pipe named for
        # either file is refused, not waited on.
        pipe = os.path.join(self.top, 'pipe')
        os.mkfifo(pipe)
        for argv in ([], ['--signer', self.f.good, self.top], ['--ca', self.f.good, self.top],
                     ['--bogus', self.top], ['--signer', pipe, self.top], ['--ca', pipe, self.top]):
            # A process of its own, so that a wait on the pipe fails the row
            # rather than hold up the suite.
            with self.subTest(argv=argv):
                done = subprocess.run([sys.executable, '-m', 'release.verify', *argv],
                                      capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 2, done.stderr)

    def test_a_step_has_bounded_memory(self):
        done = common.run(sys.executable, '-c', f'bytearray({2 * common.STEP_MEMORY})',
                          bounded=True)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn('MemoryError', done.stderr)

    def test_a_step_over_its_bound_is_ended_with_all_it_started(self):
        # The step and what it starts hold a pipe open for as long as they live: once the step is
        # ended, no process may hold it, which is seen at once, however busy the machine.
        held = os.path.join(self.top, 'held')
        os.mkfifo(held)
        common.STEP_SECONDS, saved = 1, common.STEP_SECONDS
        try:
            done = common.run('sh', '-c', 'exec 3<>"$0"; sleep 30 & sleep 30', held, bounded=True)
        finally:
            common.STEP_SECONDS = saved
        self.assertIsNone(done.returncode)
        with self.assertRaises(OSError, msg='a process the step started outlived it'):
            os.close(os.open(held, os.O_WRONLY | os.O_NONBLOCK))

# Doctored signatures that need no key of the signer's: certificates and the
# timestamp token's signer are no part of what is signed.
def other_certificate(der):
    """An OtherCertificateFormat ([3]) beside the certificates."""
    other = signatures._tlv(0xA3, signatures._tlv(0x06, b'\x2a\x03') + signatures.PROGRAM)
    return signatures._with_signed_data(der, certificates=signatures._tlv(
        0xA0, b''.join(signatures._certificates(der)) + other))


def renamed_authority(der, f):
    """The timestamp token also holds a certificate of another name with the
    authority's key and serial number, issued by the same root as a name
    of another encoding, which its signer's id then names: a byte-for-byte
    match would pick it, OpenSSL the real one."""
    info = signatures._signer_info(der)
    token = cms.ContentInfo.load(info['unsigned_attrs'][0]['values'][0].dump())
    signed = token['content']
    with open(f.tsa, 'rb') as pem:
        real = x509.load_pem_x509_certificate(pem.read())
    now = datetime.datetime.now(datetime.timezone.utc)
    fake = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'Evil authority')]))
            .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'Mevane test root',
                                                       _type=_ASN1Type.PrintableString)]))
            .public_key(real.public_key()).serial_number(real.serial_number)
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(ec.generate_private_key(ec.SECP256R1()), hashes.SHA256()))
    fake_der = fake.public_bytes(serialization.Encoding.DER)
    sid = cms.IssuerAndSerialNumber({'issuer': asn1_x509.Certificate.load(fake_der).issuer,
                                     'serial_number': real.serial_number})
    certs = [c.chosen.dump() for c in signed['certificates']] + [fake_der]
    signer = signatures._replace_fields(signed['signer_infos'][0], sid=sid.dump())
    signed = signatures._replace_fields(signed, certificates=signatures._tlv(0xA0, b''.join(certs)),
                                        signer_infos=signatures._tlv(0x31, signer))
    token = signatures._replace_fields(token, content=signatures._tlv(0xA0, signed))
    attrs = signatures._tlv(0xA1, signatures._attribute(signatures.TIMESTAMP_TOKEN_OID, token))
    return signatures._with_signer_info(der, signatures._replace_fields(info, unsigned_attrs=attrs))


def mixed_digests(der, f):
    """Signed again by the signer's key, its file digest a SHA-1 one under a
    SHA-256 signer."""
    signed = signatures._signed_data(der)
    spc = signed['encap_content_info']['content'].contents  # the file's type and value, its digest
    content = signatures._tlv(0x30, spc[:asn1_parser.peek(spc)] + algos.DigestInfo({
        'digest_algorithm': {'algorithm': 'sha1', 'parameters': asn1_core.Null()},
        'digest': hashlib.sha1(b'any file').digest()}).dump())
    info = signed['signer_infos'][0]
    info['signed_attrs'] = cms.CMSAttributes([
        a if a['type'].dotted != '1.2.840.113549.1.9.4' else cms.CMSAttribute({
            'type': 'message_digest', 'values': [hashlib.sha256(signatures._contents(content)).digest()]})
        for a in info['signed_attrs']])
    with open(f.leaf_key, 'rb') as pem:
        key = serialization.load_pem_private_key(pem.read(), None)
    info['signature'] = key.sign(b'\x31' + info['signed_attrs'].dump(force=True)[1:],
                                 ec.ECDSA(hashes.SHA256()))
    encap = signatures._replace_fields(signed['encap_content_info'],
                                       content=signatures._tlv(0xA0, content))
    return signatures._with_signed_data(der, encap_content_info=encap,
                                        signer_infos=signatures._tlv(0x31, info.dump(force=True)))


if __name__ == '__main__':
    unittest.main()
