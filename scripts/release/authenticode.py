"""What an Authenticode signature says of itself, read with asn1crypto (strict
DER) and checked with cryptography, without any trust: read(der), or
`python3 -m release.authenticode FILE.pem`, which prints the facts as
JSON ({"refused": WHY} for a signature that does not hold).

It holds where its one signer, and its timestamp's, made their signed
attributes with their certificates' keys over what they sign. Nothing
rides in it that no key covers: each certificate lies on a chain from a
signing one, each link made by the issuer's key; the one unsigned
attribute is the signer's timestamp; no revocation list, no algorithm
parameters, no version CMS does not define. Who signed is not judged here.
Run in a process of its own under a time limit: hostile DER can be slow.
"""

import base64
import hashlib
import json
import sys

from asn1crypto import algos, cms, core, pem
from asn1crypto import tsp  # noqa: F401 (makes cms read an RFC 3161 token's TSTInfo)
from cryptography import x509
from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

SPC_INDIRECT_DATA = '1.3.6.1.4.1.311.2.1.4'
RFC3161_TIMESTAMP = '1.3.6.1.4.1.311.3.3.1'
NESTED_SIGNATURE = '1.3.6.1.4.1.311.2.4.1'
DIGESTS = {'sha1': hashes.SHA1, 'sha256': hashes.SHA256, 'sha384': hashes.SHA384,
           'sha512': hashes.SHA512}


class Unreadable(Exception):
    """The signature is not one intact Authenticode signature; says why."""


# Authenticode's content, which asn1crypto does not know: SignedData whose
# encapsulated content is an SpcIndirectDataContent, not an OCTET STRING.
class SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [('type', core.ObjectIdentifier), ('value', core.Any, {'optional': True})]


class SpcIndirectDataContent(core.Sequence):
    _fields = [('data', SpcAttributeTypeAndOptionalValue), ('message_digest', algos.DigestInfo)]


class SpcContentInfo(core.Sequence):
    _fields = [('content_type', core.ObjectIdentifier),
               ('content', SpcIndirectDataContent, {'explicit': 0})]


class SpcSignedData(core.Sequence):
    _fields = [(name, SpcContentInfo if name == 'encap_content_info' else spec, *params)
               for name, spec, *params in cms.SignedData._fields]


class AuthenticodeContentInfo(core.Sequence):
    _fields = [('content_type', cms.ContentType), ('content', SpcSignedData, {'explicit': 0})]


def _bare(what, value, *algorithms):
    """Refuses a version CMS does not know and parameters in an algorithm:
    places where bytes could ride that no key covers."""
    if not isinstance(value['version'].native, str):
        raise Unreadable(f'{what}: its version is none CMS knows')
    for algorithm in algorithms:
        if algorithm['parameters'].dump() not in (b'', b'\x05\x00'):
            raise Unreadable(f'{what}: its algorithm {algorithm["algorithm"].dotted} carries '
                             'parameters, which build.sh\'s signing never adds')


def _one_signer(signed_data, what):
    """The one SignerInfo of a SignedData that lists its digest alone."""
    infos = signed_data['signer_infos']
    if len(infos) != 1:
        raise Unreadable(f'{what} has {len(infos)} signers; a release has one')
    listed = [a['algorithm'].native for a in signed_data['digest_algorithms']]
    if listed != [infos[0]['digest_algorithm']['algorithm'].native]:
        raise Unreadable(f'{what} lists the digest algorithms {", ".join(listed)}, not just '
                         'the one its signer used')
    _bare(what, signed_data, *signed_data['digest_algorithms'])
    return infos[0]


def _certificates(signed_data):
    # OpenSSL's PKCS7, which osslsigncode reads first, has no other kind.
    return [c.chosen for c in signed_data['certificates'] or []]


def _signers_certificate(info, certificates, what):
    """The one certificate that the SignerInfo names. OpenSSL and this reader
    must not be able to pick different ones, so two candidates refuse."""
    sid = info['sid']
    if sid.name == 'issuer_and_serial_number':
        # Names compared as RFC 5280 and OpenSSL compare them, not byte for
        # byte: another encoding of the same name is the same name.
        issuer = sid.chosen['issuer']
        serial = sid.chosen['serial_number'].native
        found = [c for c in certificates
                 if c['tbs_certificate']['issuer'] == issuer
                 and c['tbs_certificate']['serial_number'].native == serial]
    else:
        found = [c for c in certificates if c.key_identifier == sid.chosen.native]
    if len(found) != 1:
        raise Unreadable(f'{what}: {len(found)} certificates in the signature answer to the '
                         'name of the one that made it; it must be exactly one')
    return found[0]


def _verify(key, signature, data, algorithm):
    """InvalidSignature unless key made signature over data."""
    if isinstance(key, rsa.RSAPublicKey):
        key.verify(signature, data, padding.PKCS1v15(), algorithm)
    elif isinstance(key, ec.EllipticCurvePublicKey):
        key.verify(signature, data, ec.ECDSA(algorithm))
    else:
        raise InvalidSignature('neither an RSA nor an EC key')


def _check_signer(info, certificates, content, what):
    """Checks that `info` signs `content` with its certificate's key; returns
    (certificate, signed attributes by dotted type)."""
    name = info['digest_algorithm']['algorithm'].native
    if name not in DIGESTS:
        raise Unreadable(f'{what}: digest algorithm {name} is not one Authenticode uses')
    _bare(what, info, info['digest_algorithm'], info['signature_algorithm'])
    if isinstance(info['signed_attrs'], core.Void):
        raise Unreadable(f'{what}: it has no signed attributes')
    attrs = {}
    for attr in info['signed_attrs']:
        kind = attr['type'].dotted
        if kind in attrs or len(attr['values']) != 1:
            raise Unreadable(f'{what}: its signed attribute {kind} is not one value, once')
        attrs[kind] = attr['values'][0]
    digest = attrs.get('1.2.840.113549.1.9.4')  # messageDigest
    if digest is None or digest.native != hashlib.new(name, content).digest():
        raise Unreadable(f'{what} does not hold: its signed digest is not that of what it signs')
    certificate = _signers_certificate(info, certificates, what)
    try:
        # What is signed is the DER of the signed attributes as a SET.
        _verify(_parsed(certificate)[1], info['signature'].native,
                b'\x31' + info['signed_attrs'].dump()[1:], DIGESTS[name]())
    except InvalidSignature:
        raise Unreadable(f'{what} does not hold: the key of the certificate it names did not '
                         'make it')
    return certificate, attrs


def _issued_by(cert, issuer):
    """Whether issuer's key made cert's signature, under cert's issuer name."""
    if cert.issuer != issuer.subject:
        return False
    parsed, key = _parsed(cert)[0], _parsed(issuer)[1]
    try:
        _verify(key, parsed.signature, parsed.tbs_certificate_bytes,
                parsed.signature_hash_algorithm)
        return True
    except (InvalidSignature, UnsupportedAlgorithm, ValueError, TypeError):
        return False


def _only_chains(signed_data, starts, what):
    """Refuses certificates on no chain from those in starts (the signer's,
    a countersignature's), each link verified by the issuer's key, and any
    revocation list."""
    if not isinstance(signed_data['crls'], core.Void):
        raise Unreadable(f'{what} carries revocation lists, which build.sh\'s signing never adds')
    certificates = _certificates(signed_data)
    for cert in certificates:
        _bare(f'{what}: a certificate', cert['tbs_certificate'], cert['signature_algorithm'])
    path = []
    for cert in starts:
        while cert is not None and cert.dump() not in path:
            path.append(cert.dump())
            # The top of a chain: a root verifies under its own key, else
            # nothing covers its bytes (a copy of a trusted root, edited).
            if cert.self_issued and not _issued_by(cert, cert):
                raise Unreadable(f'{what}: a certificate that names itself as its issuer is not '
                                 'signed by its own key, so no key covers its bytes')
            issuers = [c for c in certificates if _issued_by(cert, c)]
            if len(issuers) > 1:
                raise Unreadable(f'{what}: {len(issuers)} of its certificates are the issuer of '
                                 'one of them')
            cert = issuers[0] if issuers else None
    extra = [c for c in certificates if c.dump() not in path]
    if extra:
        raise Unreadable(f'{what} carries {len(extra)} certificates on no chain of its signer or '
                         'timestamp authority (claiming to be '
                         f'{", ".join(c.subject.human_friendly for c in extra[:3])})')


def _parsed(certificate):
    """(the certificate as cryptography reads it, its key, its names). Which
    exception cryptography raises for a certificate it cannot read differs
    from release to release (ValueError, InvalidVersion, UnsupportedAlgorithm
    once the key is asked for): any is taken to mean that."""
    try:
        parsed = x509.load_der_x509_certificate(certificate.dump())
        return parsed, parsed.public_key(), parsed.subject.rfc4514_string(), \
            parsed.issuer.rfc4514_string()
    except Exception as e:
        raise Unreadable(f'its signature holds a certificate that cannot be read '
                         f'({type(e).__name__}: {str(e)[:200]})')


def _certificate_facts(certificate):
    _, _, subject, issuer = _parsed(certificate)
    return {'sha256': hashlib.sha256(certificate.dump()).hexdigest(),
            'subject': subject, 'issuer': issuer,
            'der': base64.b64encode(certificate.dump()).decode()}


def _timestamp(info, certificates, what, stamp_authority):
    """The timestamp, the one unsigned attribute a signer may have. A
    countersignature's certificate, which lies among the signature's own,
    is added to stamp_authority."""
    if isinstance(info['unsigned_attrs'], core.Void):
        return None
    attrs = list(info['unsigned_attrs'])
    kinds = [a['type'].dotted for a in attrs]
    if NESTED_SIGNATURE in kinds:
        raise Unreadable(f'{what}: it carries a second, nested signature; a release has one')
    if len(attrs) != 1 or len(attrs[0]['values']) != 1 or \
            kinds[0] not in (RFC3161_TIMESTAMP, 'counter_signature', '1.2.840.113549.1.9.6'):
        raise Unreadable(f'{what}: its unsigned attributes ({", ".join(kinds)}) are more than '
                         'one timestamp')
    value = attrs[0]['values'][0]
    stamped = info['signature'].native
    if kinds[0] == RFC3161_TIMESTAMP:
        what = f'{what}: its timestamp'
        token = cms.ContentInfo.load(value.dump(), strict=True)
        if token['content_type'].native != 'signed_data':
            raise Unreadable(f'{what} is not a signed token')
        signed_data = token['content']
        content = signed_data['encap_content_info']
        counter = _one_signer(signed_data, what)
        if content['content_type'].native != 'tst_info':
            raise Unreadable(f'{what} is not an RFC 3161 token')
        tst = content['content'].parsed
        imprint = tst['message_imprint']
        name = imprint['hash_algorithm']['algorithm'].native
        if name not in DIGESTS or imprint['hashed_message'].native != hashlib.new(name, stamped).digest():
            raise Unreadable(f'{what} is not of this signature')
        authority, _ = _check_signer(counter, _certificates(signed_data),
                                     content['content'].contents, what)
        _only_chains(signed_data, [authority], what)
        result = {'kind': 'RFC 3161', 'time': tst['gen_time'].native.isoformat(),
                  'token': base64.b64encode(token.dump()).decode(),
                  'stamped': base64.b64encode(stamped).decode()}
    else:
        what = f'{what}: its countersignature'
        counter = cms.SignerInfo.load(value.dump(), strict=True)
        authority, signed = _check_signer(counter, certificates, stamped, what)
        stamp_authority.append(authority)
        when = signed.get('1.2.840.113549.1.9.5')  # signingTime
        result = {'kind': 'countersignature', 'time': when.native.isoformat() if when else None}
    if not isinstance(counter['unsigned_attrs'], core.Void):
        raise Unreadable(f'{what} carries unsigned attributes, which no key covers')
    return dict(result, authority=_certificate_facts(authority))


def read(der):
    """The facts of an intact Authenticode signature (DER); Unreadable if it
    is not one, or does not hold."""
    what = 'its signature'
    try:
        top = AuthenticodeContentInfo.load(der, strict=True)
        if top['content_type'].native != 'signed_data':
            raise Unreadable(f'{what} is not PKCS#7 signed data')
        signed_data = top['content']
        spc = signed_data['encap_content_info']
        if spc['content_type'].dotted != SPC_INDIRECT_DATA:
            raise Unreadable(f'{what} does not sign a file\'s digest (content type '
                             f'{spc["content_type"].dotted})')
        info = _one_signer(signed_data, what)
        certificates = _certificates(signed_data)
        # Authenticode signs the content of the SpcIndirectDataContent.
        signer, attrs = _check_signer(info, certificates, spc['content'].contents, what)
        kind = attrs.get('1.2.840.113549.1.9.3')  # contentType
        if kind is None or kind.dotted != SPC_INDIRECT_DATA:
            raise Unreadable(f'{what}: its signed attributes do not say it signs a file')
        file_digest = spc['content']['message_digest']
        algorithm = file_digest['digest_algorithm']['algorithm'].native
        if algorithm != info['digest_algorithm']['algorithm'].native:
            raise Unreadable(f'{what} signs a {algorithm} digest of the file with a '
                             f'{info["digest_algorithm"]["algorithm"].native} signer; build.sh\'s '
                             'signing uses one algorithm for both')
        countersigner = []
        stamp = _timestamp(info, certificates, what, countersigner)
        _only_chains(signed_data, [signer] + countersigner, what)
        return {'digest_algorithm': algorithm, 'file_digest': file_digest['digest'].native.hex(),
                'signer': _certificate_facts(signer), 'timestamp': stamp}
    except (ValueError, TypeError, KeyError, IndexError, AttributeError, OverflowError) as e:
        raise Unreadable(f'{what} cannot be read as Authenticode\'s PKCS#7 in DER '
                         f'({type(e).__name__}: {str(e)[:200]})')


if __name__ == '__main__':
    try:
        with open(sys.argv[1], 'rb') as f:
            kind, _, der = pem.unarmor(f.read())
        if kind != 'PKCS7':
            raise Unreadable(f'its signature, as extracted, is a PEM {kind}, not a PKCS7')
        json.dump(read(der), sys.stdout)
    except ValueError as e:  # from pem.unarmor: read raises Unreadable alone
        json.dump({'refused': f'its signature, as extracted, is not PEM ({str(e)[:200]})'},
                  sys.stdout)
    except Unreadable as e:
        json.dump({'refused': str(e)}, sys.stdout)
