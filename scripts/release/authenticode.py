"""What an Authenticode signature says of itself, without any trust: read(der), or `python3 -m
release.authenticode FILE [ROOTS]`, which prints the facts as JSON ({"refused": WHY} for one that
does not hold). It holds where its signer's and its timestamp's certificates' keys made them, the
stamp within the signer certificate's validity, and its DER is as rebuilt from what keys cover
(docs/distributing.md, "Signatures"): nothing rides that no key covers but Microsoft's attribute
certificate in a token, which the facts say. Who signed is not judged here. Run in a process of its
own under a time limit: hostile DER can be slow."""

import base64
import hashlib
import json
import pathlib
import sys

from asn1crypto import algos, cms, core, parser, pem, tsp, x509 as asn1_x509
from cryptography import x509
from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

SPC_INDIRECT_DATA = '1.3.6.1.4.1.311.2.1.4'
TIMESTAMPS = ('1.3.6.1.4.1.311.3.3.1', '1.2.840.113549.1.9.6')  # RFC 3161, countersignature
DIGESTS = {'sha256': hashes.SHA256, 'sha384': hashes.SHA384, 'sha512': hashes.SHA512}
# Microsoft's are some 860 bytes (two names, a 2048-bit signature): twice that leaves room for a
# longer key and names, and keeps what may ride in one, unsigned, below the smallest program.
ATTRIBUTE_CERTIFICATE_MAX = 2048
MALFORMED = (ValueError, TypeError, KeyError, IndexError, AttributeError, OverflowError)


class Unreadable(Exception):
    """The signature is not one intact Authenticode signature; says why."""


class _SignedData(cms.SignedData):
    """SignedData read as PKCS#7's, whatever version it says."""
    _spec_callbacks = {'encap_content_info': lambda _: cms.ContentInfo}


class _SignedContentInfo(core.Sequence):
    """A ContentInfo read as SignedData, whatever content type it says."""
    _fields = [('content_type', core.ObjectIdentifier), ('content', _SignedData, {'explicit': 0})]


def _tlv(tag, content):
    n = len(content).to_bytes((len(content).bit_length() + 7) // 8 or 1, 'big')
    return bytes([tag]) + (n if len(content) < 0x80 else bytes([0x80 | len(n)]) + n) + content


def _oid(dotted):
    return core.ObjectIdentifier(dotted).dump()


# The algorithm identifiers that signing tools write, each in a real signature among the rows:
# digests with NULL parameters; by the signer's key and digest, RSA as rsaEncryption or, with
# SHA-256, as sha256WithRSAEncryption (Microsoft's authority), ECDSA as ecdsa-with-SHA-n.
DIGEST_FORMS = {name: [_tlv(0x30, _oid(f'2.16.840.1.101.3.4.2.{n}') + b'\5\0')]
                for n, name in enumerate(DIGESTS, 1)}
SIGNATURE_FORMS = {**{('rsa', name): [_tlv(0x30, _oid('1.2.840.113549.1.1.1') + b'\5\0')]
                      for name in DIGESTS},
                   **{('ec', name): [_tlv(0x30, _oid(f'1.2.840.10045.4.3.{n}'))]
                      for n, name in enumerate(DIGESTS, 2)}}
SIGNATURE_FORMS['rsa', 'sha256'].append(_tlv(0x30, _oid('1.2.840.113549.1.1.11') + b'\5\0'))


# The rebuild is a tree of nodes (name, tag, body): body the contents, or nodes, or (tag None) the
# part's whole DER.
class _Context(str):
    """The name of a part that holds named parts: said before theirs."""


def _der(node):
    _, tag, body = node
    return body if tag is None else _tlv(tag, body if isinstance(body, bytes) else
                                         b''.join(map(_der, body)))


def _differs(node, original, names=(), index=0):
    """The names down to the deepest part of node where original (the DER in its place) differs from
    it; None where it does not."""
    if _der(node) == original:
        return None
    name, tag, body = node
    names += (name(original, index),) if callable(name) else (name,) * bool(name)
    if tag is not None and not isinstance(body, bytes) and original[:1] == bytes([tag]):
        parts, rest = [], parser.parse(original)[4]
        while rest:
            parts.append(rest[:parser.peek(rest)])
            rest = rest[len(parts[-1]):]
        found = next(filter(None, map(_differs, body, parts, [names] * len(body), range(len(body)))),
                     None)
        # Else a part more than rebuilt, named as its kind is (a certificate by what it claims), or
        # this one: its parts are fewer.
        if found is None and len(parts) > len(body) and body and callable(body[-1][0]):
            found = names + (body[-1][0](parts[len(body)], len(body)),)
        return found or names
    return names


def _claimed(original, index):
    try:
        said = 'claiming to be ' + x509.load_der_x509_certificate(original).subject.rfc4514_string()
    except Exception:  # any that cryptography cannot read
        said = 'an attribute certificate' if original[:1] == b'\xa1' else 'not an X.509 certificate'
    return _Context(f'certificate {index + 1} ({said[:120]})')


def _signer_node(info, cert, who, unsigned=()):
    """info rebuilt: its certificate's issuer and serial number, its signed attributes and
    signature, its algorithms as signing tools write them."""
    digest, tbs = info['digest_algorithm']['algorithm'].native, cert['tbs_certificate']
    forms = (DIGEST_FORMS[digest], SIGNATURE_FORMS.get((cert.public_key.algorithm, digest), [b'']))
    digest, signature = (given.dump() if given.dump() in f else f[0] for f, given in
                         zip(forms, (info['digest_algorithm'], info['signature_algorithm'])))
    return (f"{who}'s SignerInfo", 0x30, [
        (f"{who}'s version", 0x02, b'\1'),
        (f"{who}'s id", 0x30, [(f"the {n.replace('_', ' ')} in {who}'s id", None, tbs[n].dump())
                               for n in ('issuer', 'serial_number')]),
        (f"{who}'s digest algorithm", None, digest),
        (f"{who}'s signed attributes", None, info['signed_attrs'].dump()),
        (f"{who}'s signature algorithm", None, signature),
        (f"{who}'s signature value", 0x04, info['signature'].native), *unsigned])


def _content_info(name, whose, version, kind, content, certificates, signer):
    """A signature's or a token's ContentInfo of SignedData, for its one signer."""
    return (name, 0x30, [(f'{whose} content type', None, _oid('1.2.840.113549.1.7.2')),
                         (None, 0xA0, [(None, 0x30, [
                             (f'{whose} version', 0x02, bytes([version])),
                             (f'{whose} list of digest algorithms', 0x31, [(None, *signer[2][2][1:])]),
                             (f'{whose} signed content', 0x30, [(None, None, _oid(kind)),
                                                                (None, 0xA0, [content])]),
                             (f'{whose} certificate set', 0xA0, certificates),
                             (f'{whose} set of SignerInfos', 0x31, [signer])])])])


def _certificates(signed_data):
    return [c.chosen for c in signed_data['certificates'] or [] if c.name == 'certificate']


def _certificate_set(signed_data, starts, what, trusted, extra=None):
    """The certificate set rebuilt, in its order: extra (DER), and once each certificate on a
    chain up from starts whose every link the issuer's key verifies (a self-issued one's, its
    own: else a trusted root's edited copy would ride). trusted: (roots, uncovered), or None; a
    chain's top (a root it carries too) that is no root nor signed by one's key is said there."""
    certificates, kept, nodes = _certificates(signed_data), [], []
    while starts:
        cert = starts.pop()
        if cert.dump() not in kept and not (cert.self_issued and not _issued_by(cert, cert)):
            kept.append(cert.dump())
            starts += [c for c in certificates if _issued_by(cert, c)]
    for i, cert in enumerate(c.chosen for c in signed_data['certificates'] or []):
        if trusted and cert.dump() in kept and \
                not any(_issued_by(cert, c) for c in certificates if c.dump() in kept and c != cert) \
                and not any(cert.dump() == r.dump() or _issued_by(cert, r) for r in trusted[0]):
            trusted[1].append(f'{what}: {_claimed(cert.dump(), i)}: no key covers its bytes: '
                             'neither a certificate it carries nor a root trusted made its '
                             'signature (name the root it leads to with --ca)')
    for choice in signed_data['certificates'] or []:
        if choice.dump() == extra:
            nodes.append((_claimed, None, extra))
            extra = None
        elif choice.dump() in kept:
            kept.remove(choice.dump())
            tbs = choice.chosen['tbs_certificate']
            nodes.append((_claimed, 0x30, [(None, None, tbs.dump()), (
                'its outer signature algorithm', None, tbs['signature'].dump()), (
                'its signature value', 0x03, b'\0' + choice.chosen['signature_value'].native)]))
    return nodes


def _attribute_certificate(signed_data, authority):
    """The DER of the first of a token's certificates that is Microsoft's attribute certificate:
    [1], strictly RFC 5755's, ATTRIBUTE_CERTIFICATE_MAX bytes at most, its holder the
    authority's certificate by the digest of its DER and, where it names any, by its subject."""
    for der in (c.dump() for c in signed_data['certificates'] or []):
        try:
            attribute = cms.AttributeCertificateV2.load(b'\x30' + der[1:], strict=True)
            holder = der[0] == 0xA1 and len(der) <= ATTRIBUTE_CERTIFICATE_MAX and \
                attribute.native and attribute['ac_info']['holder']  # every field read
            digest = holder and holder['object_digest_info']
            if holder and not holder['base_certificate_id'] and all(
                    n.name == 'directory_name' and n.chosen == authority.subject
                    for n in holder['entity_name'] or []) and \
                    (digest['digested_object_type'].native, digest['object_digest'].native) == (
                        'public_key_cert', hashlib.new(digest['digest_algorithm']['algorithm'].native,
                                                       authority.dump()).digest()):
                return der
        except MALFORMED:
            pass
    return None


def _verify(key, signature, data, algorithm):
    """InvalidSignature unless key, an RSA or EC one, made signature over data."""
    key.verify(signature, data, *((padding.PKCS1v15(), algorithm) if isinstance(key, rsa.RSAPublicKey)
                                  else (ec.ECDSA(algorithm),)))


def _check_signer(info, certificates, content, what):
    """Checks that `info` signs `content` with the key of the one certificate it names; returns
    (certificate, signed attributes by dotted type)."""
    name = info['digest_algorithm']['algorithm'].native
    if name not in DIGESTS:
        raise Unreadable(f'{what}: digest algorithm {name} is not one of {", ".join(DIGESTS)}')
    attrs = {}
    for attr in info['signed_attrs'] or []:
        kind = attr['type'].dotted
        if kind in attrs or len(attr['values']) != 1:
            raise Unreadable(f'{what}: its signed attribute {kind} is not one value, once')
        attrs[kind] = attr['values'][0]
    if getattr(attrs.get('1.2.840.113549.1.9.4'), 'native', None) != hashlib.new(  # messageDigest
            name, content).digest():
        raise Unreadable(f'{what} does not hold: its signed digest is not that of what it signs')
    # Names compared as RFC 5280 and OpenSSL compare them, so that OpenSSL and this reader cannot
    # pick different certificates; two candidates refuse.
    sid = info['sid'].chosen
    found = [c for c in certificates if c['tbs_certificate']['issuer'] == sid['issuer']
             and c.serial_number == sid['serial_number'].native]
    if len(found) != 1:
        raise Unreadable(f'{what}: {len(found)} certificates in the signature answer to the '
                         'name of the one that made it; it must be exactly one')
    try:
        # What is signed is the DER of the signed attributes as a SET.
        _verify(_parsed(found[0])[1], info['signature'].native,
                b'\x31' + info['signed_attrs'].dump()[1:], DIGESTS[name]())
    except InvalidSignature:
        raise Unreadable(f'{what} does not hold: the key of the certificate it names did not '
                         'make it')
    return found[0], attrs


def _issued_by(cert, issuer):
    """Whether issuer's key made cert's signature, under cert's issuer name."""
    if cert.issuer != issuer.subject:
        return False
    parsed, key = _parsed(cert)[0], _parsed(issuer)[1]
    try:
        return _verify(key, parsed.signature, parsed.tbs_certificate_bytes,
                       parsed.signature_hash_algorithm) is None
    except (InvalidSignature, UnsupportedAlgorithm, ValueError, TypeError):
        return False


def _parsed(certificate):
    """(cryptography's reading, key, names); any exception (which, varies) says no."""
    try:
        parsed = x509.load_der_x509_certificate(certificate.dump())
        return parsed, parsed.public_key(), parsed.subject.rfc4514_string(), \
            parsed.issuer.rfc4514_string()
    except Exception as e:
        raise Unreadable(f'its signature holds a certificate that cannot be read, claiming to be '
                         f'{certificate.subject.human_friendly[:120]} ({type(e).__name__}: '
                         f'{str(e)[:200]})')


def x509_der(der):
    """The certificate of der where cryptography reads it, else None."""
    try:
        return _parsed(asn1_x509.Certificate.load(der)) and asn1_x509.Certificate.load(der)
    except (Unreadable,) + MALFORMED:
        return None


def _facts(certificate):
    _, _, subject, issuer = _parsed(certificate)
    return {'sha256': hashlib.sha256(certificate.dump()).hexdigest(), 'subject': subject,
            'issuer': issuer, 'der': base64.b64encode(certificate.dump()).decode()}


def _timestamp(info, signer, certificates, what, trusted):
    """(facts, rebuilt unsigned attributes, [a countersignature's certificate]) of the signer's
    first unsigned attribute of a timestamp's type, if any."""
    stamps = [a for a in info['unsigned_attrs'] or [] if a['type'].dotted in TIMESTAMPS]
    if not stamps:
        return None, (), []
    kind, value, stamped = stamps[0]['type'].dotted, stamps[0]['values'][0].dump(), \
        info['signature'].native
    if kind == TIMESTAMPS[0]:
        signed_data = _SignedContentInfo.load(value, strict=True)['content']
        content = signed_data['encap_content_info']['content'].contents
        tst = tsp.TSTInfo.load(content, strict=True)
        imprint = tst['message_imprint']
        if imprint['hashed_message'].native != hashlib.new(
                imprint['hash_algorithm']['algorithm'].native, stamped).digest():
            raise Unreadable(f'{what}: its timestamp is not of this signature')
        counter = signed_data['signer_infos'][0]
        authority, _ = _check_signer(counter, _certificates(signed_data), content,
                                     f'{what}: its timestamp')
        extra = _attribute_certificate(signed_data, authority)
        kept, when = _certificate_set(signed_data, [authority], f'{what}: its timestamp', trusted,
                                      extra), tst['gen_time'].native

        def token(certificates):
            return _content_info(_Context('its timestamp'), "the token's", 3, '1.2.840.113549.1.9.16.1.4',
                                 (None, 0x04, content), certificates,
                                 _signer_node(counter, authority, 'the authority'))
        # OpenSSL cannot read Microsoft's attribute certificate: it is given the token without it.
        node, facts = token(kept), {'kind': 'RFC 3161', 'stamped': base64.b64encode(stamped).decode(),
                                    'token': base64.b64encode(_der(token(
                                        [n for n in kept if n[2] != extra]))).decode()}
        facts.update({'attribute_certificate': len(extra)} if extra else {})
    else:
        counter = cms.SignerInfo.load(value, strict=True)
        authority, signed = _check_signer(counter, certificates, stamped,
                                          f'{what}: its countersignature')
        node = (_Context('its countersignature'),
                *_signer_node(counter, authority, 'the countersigner')[1:])
        when = getattr(signed.get('1.2.840.113549.1.9.5'), 'native', None)  # signingTime
        facts = {'kind': 'countersignature'}
    start, end = (signer['tbs_certificate']['validity'][n].native for n in ('not_before', 'not_after'))
    if when and not start <= when <= end:
        raise Unreadable(f'{what}: its timestamp of {when.isoformat()} lies outside its signer '
                         f'certificate\'s validity ({start.isoformat()} to {end.isoformat()})')
    attribute = (None, 0x30, [(None, None, _oid(kind)), (None, 0x31, [node])])
    return dict(facts, time=when and when.isoformat(), authority=_facts(authority)), \
        [("the signer's unsigned attributes", 0xA1, [attribute])], [authority] * (kind != TIMESTAMPS[0])


def read(der, roots=None):
    """The facts of an intact Authenticode signature (DER); Unreadable if it is not one, or does not
    hold. With roots (those trusted), facts['uncovered'] names what of it no key they vouch for
    covers."""
    what = 'its signature'
    try:
        signed_data = _SignedContentInfo.load(der, strict=True)['content']
        if not len(signed_data['signer_infos']):  # a bundle of certificates, as PKCS#7 may be
            raise Unreadable(f'{what} has no signer: it signs nothing')
        info, certificates = signed_data['signer_infos'][0], _certificates(signed_data)
        # Authenticode signs the content of the SpcIndirectDataContent: a type and value of the
        # file, then the DigestInfo of its digest.
        content = signed_data['encap_content_info']['content'].contents
        file_digest = algos.DigestInfo.load(content[parser.peek(content):], strict=True)
        signer, attrs = _check_signer(info, certificates, content, what)
        if getattr(attrs.get('1.2.840.113549.1.9.3'), 'dotted', None) != SPC_INDIRECT_DATA:
            raise Unreadable(f'{what}: its signed attributes do not say it signs a file')
        algorithm = file_digest['digest_algorithm']['algorithm'].native
        if algorithm != info['digest_algorithm']['algorithm'].native:
            raise Unreadable(f'{what} signs a {algorithm} digest of the file with a '
                             f'{info["digest_algorithm"]["algorithm"].native} signer; build.sh\'s '
                             'signing uses one algorithm for both')
        trusted = None if roots is None else (roots, [])
        stamp, unsigned, countersigner = _timestamp(info, signer, certificates, what, trusted)
        names = _differs(_content_info(
            _Context(what), 'its', 1, SPC_INDIRECT_DATA, (None, 0x30, content),
            _certificate_set(signed_data, [signer] + countersigner, what, trusted),
            _signer_node(info, signer, 'the signer', unsigned)), der)
        if names:
            raise Unreadable(': '.join(n for i, n in enumerate(names) if isinstance(n, _Context)
                                       or i == len(names) - 1) + ' is not as rebuilt from what its '
                             'keys cover and the forms that signing tools write: bytes ride there '
                             'that no key covers')
        return {'digest_algorithm': algorithm, 'file_digest': file_digest['digest'].native.hex(),
                'signer': _facts(signer), 'timestamp': stamp,
                'uncovered': trusted[1] if trusted else []}
    except MALFORMED as e:
        raise Unreadable(f'{what} cannot be read as Authenticode\'s PKCS#7 in DER '
                         f'({type(e).__name__}: {str(e)[:200]})')


if __name__ == '__main__':
    try:
        data, roots = pathlib.Path(sys.argv[1]).read_bytes(), None
        if len(sys.argv) > 2:  # the roots trusted, those cryptography reads
            found = pem.unarmor(pathlib.Path(sys.argv[2]).read_bytes(), multiple=True)
            roots = [c for c in (x509_der(d) for _, _, d in found) if c]
        # PEM, as osslsigncode extracts it, or a certificate table's entry: DER, then its padding
        # (never PEM found inside it).
        facts = read(pem.unarmor(data)[2] if data.startswith(b'-----BEGIN') else
                     data[:parser.peek(data)], roots)
    except ValueError as e:  # from pem or parser: read raises Unreadable alone
        facts = {'refused': f'its signature is neither PEM nor DER ({str(e)[:200]})'}
    except Unreadable as e:
        facts = {'refused': str(e)}
    json.dump(facts, sys.stdout)
