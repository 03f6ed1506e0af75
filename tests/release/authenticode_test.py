"""The signature reader, on DER alone: real signatures of other tools (in
real/, each with where it came from in real/README.md) read; each fixed
form of an algorithm seen in a real signature; doctored copies refused by
the place where they differ from the rebuild; garbled ones read or refused
as unreadable, never another exception."""

import datetime
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

from asn1crypto import cms, core, pem, x509 as asn1_x509
from cryptography.x509.oid import ExtendedKeyUsageOID

import signatures as S
from release import authenticode

REAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'real')
MICROSOFT_AUTHORITY = 'CN=Microsoft Time-Stamp Service'


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def arcs(algorithm):
    """An AlgorithmIdentifier's DER, a program added to its identifier as arcs."""
    return S._tlv(0x30, core.ObjectIdentifier(algorithm['algorithm'].dotted + ''.join(
        f'.{b}' for b in b'MZ' + bytes(14))).dump() + algorithm['parameters'].dump())


def parameters(algorithm):
    """An AlgorithmIdentifier's DER, a program as its parameters."""
    return S._tlv(0x30, algorithm['algorithm'].dump() + S.PROGRAM)


def no_null(algorithm):
    """An AlgorithmIdentifier's DER, without its NULL parameters: the same
    algorithm, in another form."""
    return S._tlv(0x30, algorithm['algorithm'].dump())


def spaced(sid):
    """An IssuerAndSerialNumber's DER, spaces added inside and around each
    common name of its issuer: the same name, as RFC 5280 compares names."""
    name = asn1_x509.Name.load(sid['issuer'].dump())
    for rdn in name.chosen:
        for attribute in rdn:
            if attribute['type'].native == 'common_name':
                attribute['value'] = asn1_x509.DirectoryString(
                    name='utf8_string', value=' ' + attribute['value'].native.replace(' ', '   ') + ' ')
    return S._tlv(0x30, name.dump(force=True) + sid['serial_number'].dump())


def version(n):
    return lambda _: core.Integer(n).dump()


def longer_length(value):
    """A value's DER, its length in the long form that DER forbids."""
    contents = value.contents
    return bytes([value.dump()[0], 0x82]) + len(contents).to_bytes(2, 'big') + contents


def with_oid_arc(value):
    return core.ObjectIdentifier(value.dotted + '.1').dump()


def in_certificate(der, subject, name, change):
    """der with a field of the certificate whose subject has `subject` changed."""
    ders = S._certificates(der)
    at = next(i for i, c in enumerate(ders) if subject in asn1_x509.Certificate.load(c).subject.human_friendly)
    ders[at] = S._field(asn1_x509.Certificate.load(ders[at]), name, change)
    return S._with_certificates(der, ders)


def token_certificates(der, change):
    """der with the DER of its token's certificate choices changed (change:
    list of DER -> list of DER)."""
    return S.in_token(der, lambda signed: S._replace_fields(signed, certificates=S._tlv(
        0xA0, b''.join(change([c.dump() for c in signed['certificates']])))))


def attribute_certificate(ders, change):
    """The certificate choices with their [1] attribute certificate changed
    (change: asn1crypto AttributeCertificateV2, edited in place) and
    encoded again."""
    at = next(i for i, c in enumerate(ders) if c[0] == 0xA1)
    attribute = cms.AttributeCertificateV2.load(b'\x30' + ders[at][1:])
    change(attribute)
    return ders[:at] + [b'\xa1' + attribute.dump(force=True)[1:]] + ders[at + 1:]


def holder_digest_of(ders, subject):
    """change: the holder named by the digest of the certificate with subject."""
    other = next(c for c in ders if c[0] == 0x30 and subject in asn1_x509.Certificate.load(c)
                 .subject.human_friendly)

    def change(attribute):
        attribute['ac_info']['holder']['object_digest_info']['object_digest'] = \
            core.OctetBitString(hashlib.sha1(other).digest())
    return change


def sized(ders, total):
    """The certificate choices, their attribute certificate given an
    extension that makes it total bytes."""
    def extension(size):
        return lambda attribute: attribute['ac_info'].__setitem__('extensions', [
            {'extn_id': '1.2.3.4.5', 'critical': False, 'extn_value': bytes(size)}])
    size = total - len(next(d for d in attribute_certificate(ders, extension(0)) if d[0] == 0xA1))
    while True:
        made = attribute_certificate(ders, extension(size))
        grown = len(next(d for d in made if d[0] == 0xA1)) - total
        if not grown:
            return made
        size -= grown


def in_attribute_certificate(der, path, change):
    """der with a value of its token's attribute certificate changed."""
    return token_certificates(der, lambda ders: [
        S.replaced(d, path, change) if d[0] == 0xA1 else d for d in ders])


class Reader(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix='authenticode.')
        cls.f = S.make(os.path.join(cls.top, 'fixtures'))
        cls.der = {name: S.signature_der(read(cls.f[name]))
                   for name in ('good', 'forged_countersignature', 'sbsigned', 'dual', 'sha1_signed',
                                'expired_stamped_now', 'stamped_at_not_before',
                                'stamped_before_not_after', 'stamped_at_not_after')}
        cls.der.update({name: read(os.path.join(REAL, name)) for name in os.listdir(REAL) if name.endswith('.der')})
        # osslsigncode's signatures with the other digests, by EC and RSA keys.
        pki = S._Pki(cls.top, 'rsa')
        pki.certificate('rsa', 'Mevane RSA signer', pki.key(), usage=ExtendedKeyUsageOID.CODE_SIGNING)
        for key, cert, chain in (('ec', cls.f.leaf_key, cls.f.leaf_chain),
                                 ('rsa', pki.paths['rsa_key'], pki.paths['rsa'])):
            for digest in ('sha384', 'sha512'):
                out = os.path.join(cls.top, f'{key}-{digest}.exe')
                subprocess.run(['osslsigncode', 'sign', '-certs', chain, '-key', cert, '-h', digest,
                                '-in', cls.f.unsigned, '-out', out], check=True, capture_output=True)
                cls.der[f'{key}-{digest}'] = S.signature_der(read(out))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def test_real_signatures(self):
        # file, its signer, its timestamp's authority, Microsoft's attribute
        # certificate's size, and how many of its bytes no key covers: its
        # serial (5), times (30), timing numbers (18 or 19) and signature
        # value (256).
        for name, signer, authority, attribute, uncovered in (
                ('shimx64-0.der', 'CN=Microsoft Windows UEFI Driver Publisher', MICROSOFT_AUTHORITY,
                 858, 309),
                ('shimx64-1.der', 'CN=Microsoft UEFI CA 2023 signer', MICROSOFT_AUTHORITY, 861, 310),
                ('conpty-x64.der', 'CN=Microsoft Corporation', MICROSOFT_AUTHORITY, 861, 310),
                ('sbsigned', 'CN=Mevane test signer', None, None, None)):
            with self.subTest(name):
                facts = authenticode.read(self.der[name])
                self.assertTrue(facts['signer']['subject'].startswith(signer), facts['signer'])
                stamp = facts['timestamp'] or {'authority': {'subject': None}}
                self.assertTrue(str(stamp['authority']['subject']).startswith(str(authority)))
                self.assertEqual(stamp.get('attribute_certificate'), attribute)
                self.assertEqual(stamp.get('attribute_certificate_uncovered'), uncovered)

    def test_each_fixed_form_has_a_real_signature(self):
        # The algorithm identifiers each real signature uses, by whom: every
        # form of the table is one of them, and every one is of the table.
        seen = set()
        for name, made_by in (('good', 'osslsigncode, and `openssl ts` for the token (EC)'),
                              ('ec-sha384', 'osslsigncode -h sha384 (EC)'),
                              ('ec-sha512', 'osslsigncode -h sha512 (EC)'),
                              ('rsa-sha384', 'osslsigncode -h sha384 (RSA)'),
                              ('rsa-sha512', 'osslsigncode -h sha512 (RSA)'),
                              ('sbsigned', 'sbsign (EC)'),
                              ('conpty-x64.der', 'Microsoft (RSA), and its authority\'s token')):
            with self.subTest(name, made_by=made_by):
                authenticode.read(self.der[name])
                for signed_data in signed_datas(self.der[name]):
                    info = signed_data['signer_infos'][0]
                    key = next(c.chosen.public_key.algorithm for c in signed_data['certificates']
                               if c.name == 'certificate' and c.chosen.serial_number ==
                               info['sid'].chosen['serial_number'].native)
                    digest = info['digest_algorithm']['algorithm'].native
                    forms = {info['digest_algorithm'].dump(): authenticode.DIGEST_FORMS[digest],
                             info['signature_algorithm'].dump():
                                 authenticode.SIGNATURE_FORMS[key, digest]}
                    for form, table in forms.items():
                        self.assertIn(form, table)
                        seen.add(form)
        # And SHA-2 without parameters, which RFC 5754 has readers take, as a
        # public authority's token lists its digest (no such token is in real/).
        seen |= {S._tlv(0x30, core.ObjectIdentifier(f'2.16.840.1.101.3.4.2.{n}').dump())
                 for n in (1, 2, 3)}
        table = {f for forms in (authenticode.DIGEST_FORMS, authenticode.SIGNATURE_FORMS)
                 for fs in forms.values() for f in fs}
        self.assertEqual(table, seen)

    def test_doctored(self):
        # Each place the rebuild fixes, doctored by a letter changed or bytes
        # added, with no key: refused, naming it. None: read, as a control.
        good, ms, counter = self.der['good'], self.der['conpty-x64.der'], \
            self.der['forged_countersignature']
        token = lambda der, name, change: S.in_token(der, lambda signed: S._field(signed, name, change))
        content_info = lambda der, name, change: S._field(cms.ContentInfo.load(der), name, change)
        signed_data = lambda der, name, change: S._with_signed_data(
            der, **{name: change(S._signed_data(der)[name])})
        countersigner = lambda name, change: S._with_unsigned_attributes(
            S._with_signer_info(counter, S._replace_fields(S._signer_info(counter), unsigned_attrs=b'')),
            S._attribute(S.COUNTERSIGNATURE_OID, S._field(cms.SignerInfo.load(
                S._signer_info(counter)['unsigned_attrs'][0]['values'][0].dump()), name, change)))
        encap = lambda change: lambda e: S._field(e, 'content_type', change)
        intermediate = 'Mevane test intermediate'
        AC = 'its signature: its timestamp: certificate 3 (an attribute certificate)'
        ms_attribute = S.microsoft_attribute_certificate(ms)
        root = pem.unarmor(read(self.f.root))[2]
        # Microsoft's attribute certificate with a value changed, and changes.
        ac = lambda path, change: in_attribute_certificate(ms, path, change)
        sha384 = lambda d: d.replace(b'\x01\x01\x0b', b'\x01\x01\x0c')
        integer = lambda n: lambda _: core.Integer(n).dump()
        empty_octets = lambda a: S._tlv(0x30, a['algorithm'].dump() + b'\4\0')
        stamp = datetime.datetime.fromisoformat(authenticode.read(ms)['timestamp']['time'])
        time = lambda offset: lambda _: S.generalized(stamp.replace(microsecond=0) + offset)
        two_days, second = datetime.timedelta(days=2), datetime.timedelta(seconds=1)
        for what, der, reason in (
                # Object identifiers.
                ('signer\'s signature algorithm, lengthened', S.with_signer_field(
                    good, 'signature_algorithm', arcs), "its signature: the signer's signature algorithm"),
                ('Microsoft signer\'s signature algorithm, lengthened', S.with_signer_field(
                    ms, 'signature_algorithm', arcs), "its signature: the signer's signature algorithm"),
                ('authority\'s signature algorithm, lengthened', S.with_authority_field(
                    good, 'signature_algorithm', arcs),
                 "its signature: its timestamp: the authority's signature algorithm"),
                ('Microsoft authority\'s signature algorithm, lengthened', S.with_authority_field(
                    ms, 'signature_algorithm', arcs),
                 "its signature: its timestamp: the authority's signature algorithm"),
                ('countersigner\'s signature algorithm, lengthened', countersigner(
                    'signature_algorithm', arcs),
                 "its signature: its countersignature: the countersigner's signature algorithm"),
                ('content type', content_info(good, 'content_type', with_oid_arc),
                 'its signature: its content type'),
                ('signed content\'s type', signed_data(good, 'encap_content_info', encap(with_oid_arc)),
                 'its signature: its signed content'),
                ('token\'s content type', token_content_type(good),
                 "its signature: its timestamp: the token's content type"),
                ('token\'s signed content\'s type', token(good, 'encap_content_info', encap(with_oid_arc)),
                 "its signature: its timestamp: the token's signed content"),
                ('timestamp attribute\'s type', S.with_signer_field(good, 'unsigned_attrs', lambda a: S._tlv(
                    0xA1, S._field(a[0], 'type', with_oid_arc))), "its signature: the signer's SignerInfo"),
                # Algorithms: their parameters, another form of the same.
                ('signer\'s signature algorithm with a program', S.with_signer_field(
                    good, 'signature_algorithm', parameters), "its signature: the signer's signature algorithm"),
                # SHA-2 without parameters or with NULL, each field in either
                # form, whatever the others' (a public authority's token lists
                # its digest without, its SignerInfo writes NULL).
                ('signer\'s digest algorithm without NULL', S.with_signer_field(
                    good, 'digest_algorithm', no_null), None),
                ('Microsoft authority\'s digest algorithm without NULL', S.with_authority_field(
                    ms, 'digest_algorithm', no_null), None),
                ('list of digest algorithms without NULL', signed_data(
                    good, 'digest_algorithms', lambda a: S._tlv(0x31, no_null(a[0]))), None),
                ('signer\'s digest algorithm and list without NULL', signed_data(S.with_signer_field(
                    good, 'digest_algorithm', no_null), 'digest_algorithms', lambda a: S._tlv(
                        0x31, no_null(a[0]))), None),
                ('signer\'s digest algorithm, an empty OCTET STRING its parameters',
                 S.with_signer_field(good, 'digest_algorithm', empty_octets),
                 "its signature: the signer's digest algorithm"),
                ('list of digest algorithms, an empty OCTET STRING its parameters', signed_data(
                    good, 'digest_algorithms', lambda a: S._tlv(0x31, empty_octets(a[0]))),
                 'its signature: its list of digest algorithms'),
                ('countersigner\'s digest algorithm with a program', countersigner(
                    'digest_algorithm', parameters),
                 "its signature: its countersignature: the countersigner's digest algorithm"),
                ('list of digest algorithms with a program', signed_data(
                    good, 'digest_algorithms', lambda a: S._tlv(0x31, parameters(a[0]))),
                 'its signature: its list of digest algorithms'),
                ('list of digest algorithms: an unknown one', S._with_signed_data(good, digest_algorithms=S._tlv(
                    0x31, S._tlv(0x30, core.ObjectIdentifier(S.UNKNOWN_DIGEST_OID).dump() + b'\5\0'))),
                 'its signature: its list of digest algorithms'),
                ('list of digest algorithms: one more', signed_data(
                    good, 'digest_algorithms', lambda a: S._tlv(0x31, a[0].dump() + parameters(a[0]))),
                 'its signature: its list of digest algorithms'),
                ('token\'s list of digest algorithms without NULL, its SignerInfo\'s NULL', token(
                    ms, 'digest_algorithms', lambda a: S._tlv(0x31, no_null(a[0]))), None),
                ('token\'s list of digest algorithms: another digest than its SignerInfo\'s', token(
                    good, 'digest_algorithms', lambda a: S._tlv(0x31, S._tlv(
                        0x30, core.ObjectIdentifier('2.16.840.1.101.3.4.2.2').dump()))),
                 "its signature: its timestamp: the token's list of digest algorithms"),
                ('intermediate\'s outer signature algorithm with a program', in_certificate(
                    good, intermediate, 'signature_algorithm', parameters),
                 # cryptography 43 (Debian 13) reads no such certificate.
                 (f'(claiming to be CN={intermediate}): its outer signature algorithm is not as rebuilt',
                  f'cannot be read, claiming to be Common Name: {intermediate} (')),
                ('Microsoft\'s PCA\'s outer signature algorithm, lengthened', in_certificate(
                    ms, 'Microsoft Code Signing PCA 2011', 'signature_algorithm', arcs),
                 'its signature: certificate 2 (claiming to be CN=Microsoft Code Signing PCA 2011,'
                 'O=Microsoft Corporation,L=Redmond,ST=Washington,C=US): its outer signature algorithm'),
                # Names.
                ('signer\'s id, its issuer spaced', S.with_signer_field(good, 'sid', lambda s: spaced(s.chosen)),
                 "its signature: the issuer in the signer's id"),
                ('Microsoft signer\'s id, its issuer spaced', S.with_signer_field(
                    ms, 'sid', lambda s: spaced(s.chosen)), "its signature: the issuer in the signer's id"),
                ('authority\'s id, its issuer spaced', S.with_authority_field(
                    good, 'sid', lambda s: spaced(s.chosen)),
                 "its signature: its timestamp: the issuer in the authority's id"),
                ('countersigner\'s id, its issuer spaced', countersigner('sid', lambda s: spaced(s.chosen)),
                 "its signature: its countersignature: the issuer in the countersigner's id"),
                ('signer\'s id, its serial number with a zero before', S.with_signer_field(
                    good, 'sid', lambda s: S._tlv(0x30, s.chosen['issuer'].dump() + S._tlv(
                        0x02, b'\0' + s.chosen['serial_number'].contents))),
                 "its signature: the serial number in the signer's id"),
                # Versions.
                ('signature\'s version', signed_data(good, 'version', version(2)), 'its signature: its version'),
                ('signer\'s version', S.with_signer_field(good, 'version', version(3)),
                 "its signature: the signer's version"),
                ('signer\'s version, 200 bytes', S.with_signer_field(
                    good, 'version', lambda _: S._tlv(0x02, b'\1' * 200)), "its signature: the signer's version"),
                ('token\'s version', token(good, 'version', version(4)),
                 "its signature: its timestamp: the token's version"),
                ('Microsoft token\'s version', token(ms, 'version', version(1)),
                 "its signature: its timestamp: the token's version"),
                ('authority\'s version', S.with_authority_field(good, 'version', version(3)),
                 "its signature: its timestamp: the authority's version"),
                ('countersigner\'s version', countersigner('version', version(2)),
                 "its signature: its countersignature: the countersigner's version"),
                # Lengths.
                ('signer\'s signature value, its length longer', S.with_signer_field(
                    good, 'signature', longer_length), "its signature: the signer's signature value"),
                # Certificate sets.
                ('a certificate more', S._with_certificates(good, S._certificates(good) + [S.payload_der()]),
                 '(claiming to be CN=Payload)'),
                ('a certificate more, first', S._with_certificates(good, [S.payload_der()] + S._certificates(good)),
                 'its signature: certificate 1 (claiming to be CN=Payload)'),
                ('a certificate twice', S._with_certificates(good, S._certificates(good) + [
                    d for d in S._certificates(good)
                    if asn1_x509.Certificate.load(d).subject.native['common_name'] == intermediate]),
                 f'(claiming to be CN={intermediate})'),
                ('a revocation list', S._with_signed_data(good, crls=S._tlv(0xA1, S.payload_der())),
                 'its signature: its set of SignerInfos'),
                ('no signer: a bundle of certificates', S._with_signed_data(
                    good, signer_infos=S._tlv(0x31, b'')), ('its signature has no signer',)),
                ('a second signer', signed_data(good, 'signer_infos', lambda s: S._tlv(0x31, s[0].dump() * 2)),
                 'its signature: its set of SignerInfos'),
                ('token: a certificate more', token_certificates(good, lambda ders: ders + [S.payload_der()]),
                 'its signature: its timestamp: certificate 2 (claiming to be CN=Payload)'),
                ('Microsoft token: a certificate more', token_certificates(ms, lambda ders: ders + [
                    S.payload_der()]), 'its signature: its timestamp: certificate 4 (claiming to be CN=Payload)'),
                ('Microsoft token: a second attribute certificate', token_certificates(
                    ms, lambda ders: ders + ders[-1:]),
                 'its signature: its timestamp: certificate 4 (an attribute certificate)'),
                ('Microsoft token: its attribute certificate encoded again', token_certificates(
                    ms, lambda ders: attribute_certificate(ders, lambda a: None)), None),
                ('Microsoft token: its attribute certificate of another certificate', token_certificates(
                    ms, lambda ders: attribute_certificate(ders, holder_digest_of(ders, 'PCA 2010'))),
                 f'{AC}: its holder'),
                ('Microsoft token: its attribute certificate, an extension, 2,048 bytes',
                 token_certificates(ms, lambda ders: sized(ders, 2048)), f'{AC}: its information'),
                ('Microsoft token: its attribute certificate, an extension, 2,049 bytes',
                 token_certificates(ms, lambda ders: sized(ders, 2049)), f'{AC}: its information'),
                # Microsoft's attribute certificate: what the token's certificates
                # derive, what Microsoft's hold fixed, and the fields no key
                # covers, each in its form.
                ('Microsoft token without the certificate that issued its authority',
                 token_certificates(ms, lambda ders: [
                     d for d in ders if d[0] == 0xA1
                     or 'PCA 2010' not in asn1_x509.Certificate.load(d).subject.human_friendly]),
                 'its signature: its timestamp: certificate 2 (an attribute certificate)'),
                ('its version v1', ac(S.AC_VERSION, lambda _: b'\2\1\0'), f'{AC}: its version'),
                ('its issuer another', ac(S.AC_ISSUER, lambda d: d.replace(b'PCA 2010', b'PCA 2011')),
                 f'{AC}: its issuer'),
                ('its signature algorithm sha384WithRSAEncryption', ac(S.AC_INNER_ALGORITHM, sha384),
                 f'{AC}: its signature algorithm'),
                ('its outer signature algorithm sha384WithRSAEncryption',
                 ac(S.AC_OUTER_ALGORITHM, sha384), f'{AC}: its outer signature algorithm'),
                ('its serial, 20 bytes', ac(S.AC_SERIAL, integer(2 ** 159 - 1)), None),
                ('its serial, 21 bytes', ac(S.AC_SERIAL, integer(2 ** 159)),
                 f'{AC}: its serial number'),
                ('its serial, a zero before', ac(S.AC_SERIAL, lambda d: S._tlv(0x02, b'\0' + d[2:])),
                 f'{AC}: its serial number'),
                ('its notBefore a UTCTime', ac(S.AC_NOT_BEFORE, lambda d: S._tlv(0x17, d[4:])), None),
                ('its notBefore with a fraction', ac(
                    S.AC_NOT_BEFORE, lambda d: S._tlv(0x18, d[2:-1] + b'.5Z')),
                 f'{AC}: its notBefore'),
                ('its notBefore two days and a second before the stamp', ac(
                    S.AC_NOT_BEFORE, time(-two_days - second)), f'{AC}: its notBefore'),
                ('its notAfter two days after the stamp', ac(S.AC_NOT_AFTER, time(two_days)), None),
                ('its notAfter missing', ac(S.AC_NOT_AFTER, lambda _: b''), f'{AC}: its validity'),
                ('its serial number missing', ac(S.AC_SERIAL, lambda _: b''), f'{AC}: its serial number'),
                ('its notAfter two days and a second after the stamp', ac(
                    S.AC_NOT_AFTER, time(two_days + second)), f'{AC}: its notAfter'),
                ('its NTP time, 5 bytes', ac(S.AC_NTP_TIME + (0,), integer(2 ** 39 - 1)), None),
                ('its NTP time, 6 bytes', ac(S.AC_NTP_TIME + (0,), integer(2 ** 39)),
                 f"{AC}: its timing metrics' NTP time"),
                ('its offset, a fourth number',
                 ac(S.AC_OFFSET, lambda d: S._tlv(0x30, d[2:] + b'\2\1\0')),
                 f"{AC}: its timing metrics' offset"),
                ('its timing metrics, a fifth time', ac(S.AC_NTP_TIME[:-1], lambda d: S._tlv(
                    0x30, d[2:] + S._tlv(0x30, b'\2\1\0\2\1\0'))), f"{AC}: its timing metrics"),
                ('its timing policy, a number changed',
                 ac(S.AC_TIMING_POLICY, lambda d: d[:-1] + b'\xa1'),
                 f'{AC}: its timing policy'),
                ('its signature value, 255 bytes', ac(S.AC_VALUE, lambda d: S.bit_string(d[5:-1])),
                 f'{AC}: its signature value'),
                ('its signature value, 268 bytes (the smallest program)', ac(
                    S.AC_VALUE, lambda _: S.bit_string(bytes(268))), f'{AC}: its signature value'),
                ('its signature value a program', ac(
                    S.AC_VALUE, lambda _: S.bit_string(S.tiny_pe.image())),
                 f'{AC}: its signature value'),
                # The attack of one: an attribute certificate as Microsoft's,
                # made by anyone for a token of another authority, a program
                # in it. Its issuer is not in the token: refused whole; given
                # its issuer too, by the field that holds the program.
                ('test authority: a forged attribute certificate',
                 S.forged_attribute_certificate(good, ms_attribute, bytes(256)),
                 'its signature: its timestamp: certificate 2 (an attribute certificate)'),
                ('test authority: a forged attribute certificate, a program in it',
                 S.forged_attribute_certificate(good, ms_attribute, S.tiny_pe.image()),
                 'its signature: its timestamp: certificate 2 (an attribute certificate)'),
                ('test authority: a forged attribute certificate, its issuer carried',
                 S.forged_attribute_certificate(good, ms_attribute, bytes(256), [root]), None),
                ('test authority: a forged attribute certificate, its issuer carried, a program in it',
                 S.forged_attribute_certificate(good, ms_attribute, S.tiny_pe.image(), [root]),
                 'its signature: its timestamp: certificate 3 (an attribute certificate): '
                 'its signature value'),
                ('Microsoft token: its attribute certificate as a [2]', token_certificates(
                    ms, lambda ders: [b'\xa2' + d[1:] if d[0] == 0xA1 else d for d in ders]),
                 'its signature: its timestamp: certificate 3 (not an X.509 certificate)'),
                # Unsigned attributes.
                ('the token\'s SignerInfo with an unsigned attribute', S.with_authority_field(
                    good, 'unsigned_attrs', lambda _: S._tlv(0xA1, S._attribute('1.2.3.4.5', S.PROGRAM))),
                 "its signature: its timestamp: the authority's SignerInfo"),
                ('the countersignature with an unsigned attribute', countersigner(
                    'unsigned_attrs', lambda _: S._tlv(0xA1, S._attribute('1.2.3.4.5', S.PROGRAM))),
                 'its signature: its countersignature'),
                ('a second unsigned attribute', S._with_unsigned_attributes(
                    good, S._attribute('1.2.3.4.5', S.PROGRAM)), "its signature: the signer's unsigned attributes")):
            with self.subTest(what):
                if reason is None:
                    authenticode.read(der)
                    continue
                with self.assertRaises(authenticode.Unreadable) as refused:
                    authenticode.read(der)
                said = str(refused.exception)
                reasons = reason if isinstance(reason, tuple) else (reason + ' is not as rebuilt',)
                self.assertTrue(any(r in said for r in reasons), said)

    def test_the_stamp_within_its_signer_certificates_life(self):
        # As OpenSSL counts (X509_cmp_time): from the notBefore second up to,
        # not including, the notAfter second.
        for name, refused in (('stamped_at_not_before', None), ('stamped_before_not_after', None),
                              ('stamped_at_not_after',
                               f'its timestamp of {S.EDGE_NOT_AFTER.isoformat()} '
                               'lies outside its signer certificate\'s validity'),
                              # Expired ten days ago, stamped now.
                              ('expired_stamped_now',
                               'lies outside its signer certificate\'s validity')):
            with self.subTest(name):
                if refused is None:
                    authenticode.read(self.der[name])
                    continue
                with self.assertRaises(authenticode.Unreadable) as said:
                    authenticode.read(self.der[name])
                self.assertIn(refused, str(said.exception))

    def test_words_for_what_is_not_read(self):
        good = self.der['good']

        def nested(levels):
            # good, an unsigned attribute more whose value is levels SEQUENCEs
            # one in another: the value lies 8 deep (ContentInfo, [0],
            # SignedData, its SET of SignerInfos, the SignerInfo, its [1], the
            # attribute, its SET of values), so the DER's depth is 8 + levels.
            value = b''
            for _ in range(levels):
                value = S._tlv(0x30, value)
            return S._with_unsigned_attributes(good, S._attribute('1.2.3.4.5', value))
        too_deep = 'its signature nests its DER more than 64 deep, deeper than any real signature'
        for what, der, said in (
                ('a dual signature', self.der['dual'],
                 'its signature is a SHA-1 signature with a SHA-256 signature nested in it: sign with '
                 'SHA-256 alone, or attach the nested one'),
                ('a SHA-1 signature alone', self.der['sha1_signed'],
                 'its signature: digest algorithm sha1 is not one of sha256, sha384, sha512'),
                ('64 deep', nested(56), "its signature: the signer's unsigned attributes is not as"),
                ('65 deep', nested(57), too_deep),
                ('1,500 deep', nested(1492), too_deep)):
            with self.subTest(what):
                with self.assertRaises(authenticode.Unreadable) as refused:
                    authenticode.read(der)
                self.assertIn(said, str(refused.exception))

    def test_a_root_nested_too_deep_is_not_read(self):
        # A root (as --ca or --sign-ca name it) whose name holds a value of an
        # unknown type 1,500 SEQUENCEs deep, which OpenSSL loads: compared
        # with the signer's names, it would end the reader in a RecursionError.
        root = asn1_x509.Certificate.load(pem.unarmor(read(self.f.root))[2])
        value = b''
        for _ in range(1500):
            value = S._tlv(0x30, value)
        name = S._tlv(0x30, S._tlv(0x31, S._tlv(0x30, core.ObjectIdentifier('1.2.3.4').dump()
                                                + value)))
        deep = S._replace_fields(root, tbs_certificate=S._replace_fields(
            root['tbs_certificate'], subject=name, issuer=name))
        roots, entry = os.path.join(self.top, 'deep-roots.pem'), os.path.join(self.top, 'good.der')
        with open(roots, 'wb') as f:
            f.write(pem.armor('CERTIFICATE', deep) + read(self.f.root))
        with open(entry, 'wb') as f:
            f.write(self.der['good'])
        done = subprocess.run([sys.executable, '-m', 'release.authenticode', entry, roots],
                              capture_output=True, text=True, timeout=120,
                              cwd=os.path.dirname(os.path.dirname(authenticode.__file__)))
        self.assertEqual((done.returncode, done.stderr), (0, ''))
        facts = json.loads(done.stdout)
        self.assertEqual((facts['signer']['sha256'], facts['uncovered']),
                         (self.f.sha256['leaf'], []))

    def test_garbled_signatures_are_read_or_refused(self):
        der = self.der['good']
        self.assertEqual(authenticode.read(der)['signer']['sha256'], self.f.sha256['leaf'])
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


def signed_datas(der):
    """The SignedData of a signature, then of its RFC 3161 token if it has one."""
    signed = S._signed_data(der)
    info = signed['signer_infos'][0]
    tokens = [a['values'][0].dump() for a in info['unsigned_attrs'] or []
              if a['type'].dotted == S.TIMESTAMP_TOKEN_OID]
    return [signed] + [cms.ContentInfo.load(t)['content'] for t in tokens]


def token_content_type(der):
    """der, its token's ContentInfo's content type given one arc more."""
    info = S._signer_info(der)
    token = cms.ContentInfo.load(info['unsigned_attrs'][0]['values'][0].dump())
    token = S._field(token, 'content_type', with_oid_arc)
    return S._with_signer_info(der, S._replace_fields(info, unsigned_attrs=S._tlv(
        0xA1, S._attribute(S.TIMESTAMP_TOKEN_OID, token))))


if __name__ == '__main__':
    unittest.main()
