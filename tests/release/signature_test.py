"""The launcher's signature as the release check judges it, before any
rebuild: on good and doctored signatures of a tiny PE, with and without a
signer named. A signature is said to verify only by osslsigncode, against
the roots named; one that is not intact is refused, anchor or not."""

import contextlib
import datetime
import hashlib
import io
import os
import shutil
import tempfile
import time
import unittest

from asn1crypto import algos, cms, x509 as asn1_x509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.name import _ASN1Type
from cryptography.x509.oid import NameOID

import signatures
from release_check import authenticode, common, signature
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
        with open(cls.f.good, 'rb') as f:
            good = f.read()
        cls.doctor('payload_certificate', good, payload_certificate)
        cls.doctor('renamed_authority', good, lambda der: renamed_authority(der, cls.f))
        cls.doctor('mixed_digests', good, lambda der: mixed_digests(der, cls.f))
        # Another signing tool's layout: the same signature, another PE
        # checksum.
        other = bytearray(good)
        other[signatures._checksum_offset(good)] ^= 1
        cls.f['other_tool'] = os.path.join(cls.top, 'other_tool.exe')
        with open(cls.f.other_tool, 'wb') as f:
            f.write(other)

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
                ('huge_attribute', None, None, 'cannot be read'),
                ('payload_certificate', None, None, '1 certificates on no chain'),
                ('payload_certificate', 'leaf', 'root', '1 certificates on no chain'),
                ('renamed_authority', 'leaf', 'root', '2 certificates in the signature answer'),
                ('mixed_digests', None, None, 'signs a sha1 digest of the file with a sha256'),
                ('other_tool', None, None, 'sign the build with `./build.sh ... --sign-attach')):
            with self.subTest(fixture=fixture, signer=signer, ca=ca):
                with self.assertRaises(Refused) as refused:
                    self.examine(fixture, signer, ca)
                self.assertIn(reason, str(refused.exception))
                self.assertNotIn(SAID_VERIFIED, refused.exception.printed)

    def test_a_second_run_after_the_first_folder_is_gone(self):
        # The throwaway key that computes the file's digest is made again.
        for _ in range(2):
            work = tempfile.mkdtemp(dir=self.top)
            with contextlib.redirect_stdout(io.StringIO()):
                signature.examine('Mevane.exe', self.f.good, signature.Trust(), work)
            shutil.rmtree(work)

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

# Doctored signatures that need no key of the signer's: certificates and the
# timestamp token's signer are no part of what is signed.
def payload_certificate(der):
    """A certificate that no chain needs, carrying a program in an extension."""
    with open(__file__.replace('signature_test.py', 'tiny_pe.py'), 'rb') as f:
        program = f.read()
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'Payload')])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(7)
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.UnrecognizedExtension(x509.ObjectIdentifier('1.2.3.4.5'), program),
                           critical=False)
            .sign(key, hashes.SHA256()))
    certs = signatures._certificates(der) + [cert.public_bytes(serialization.Encoding.DER)]
    return signatures._with_certificates(der, certs)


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
    top = authenticode.AuthenticodeContentInfo.load(der)
    signed = top['content']
    spc = signed['encap_content_info']['content']
    digest = hashlib.sha1(b'any file').digest()
    content = authenticode.SpcIndirectDataContent({
        'data': authenticode.SpcAttributeTypeAndOptionalValue.load(spc['data'].dump()),
        'message_digest': algos.DigestInfo({'digest_algorithm': {'algorithm': 'sha1'},
                                            'digest': digest})}).dump()
    info = signed['signer_infos'][0]
    attrs = [a if a['type'].dotted != '1.2.840.113549.1.9.4' else
             cms.CMSAttribute({'type': 'message_digest', 'values': [
                 hashlib.sha256(authenticode.SpcIndirectDataContent.load(content).contents).digest()]})
             for a in info['signed_attrs']]
    info['signed_attrs'] = cms.CMSAttributes(attrs)
    with open(f.leaf_key, 'rb') as pem:
        key = serialization.load_pem_private_key(pem.read(), None)
    info['signature'] = key.sign(b'\x31' + info['signed_attrs'].dump(force=True)[1:],
                                 ec.ECDSA(hashes.SHA256()))
    signed['encap_content_info'] = authenticode.SpcContentInfo({
        'content_type': authenticode.SPC_INDIRECT_DATA,
        'content': authenticode.SpcIndirectDataContent.load(content)})
    return top.dump(force=True)


if __name__ == '__main__':
    unittest.main()
