"""What an Authenticode signature says of itself, without any trust: read(der), or `python3 -m
release.authenticode FILE [ROOTS]`, which prints the facts as JSON ({"refused": WHY} for one that
does not hold). It holds where its signer's and its timestamp's certificates' keys made them, the
stamp within the signer certificate's validity as OpenSSL counts it, and its DER, nested no deeper
than MAX_DEPTH, is as rebuilt from what keys cover (docs/distributing.md, "Signatures"): nothing
rides that no key covers but the fields of Microsoft's attribute certificate in a token that no
key here can check, each bound to its form and their bytes counted in the facts. Who signed is not
judged here. Run in a process of its own under a time limit: hostile DER can be slow."""

import base64
import datetime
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
NESTED_SIGNATURE = '1.3.6.1.4.1.311.2.4.1'  # an unsigned attribute: a second signature, whole
TIMESTAMPS = ('1.3.6.1.4.1.311.3.3.1', '1.2.840.113549.1.9.6')  # RFC 3161, countersignature
DIGESTS = {'sha256': hashes.SHA256, 'sha384': hashes.SHA384, 'sha512': hashes.SHA512}
# The real signatures among the rows nest 23 to 26 deep, a token and its certificates within
# them: deeper DER than this is refused before any reader recurses into it.
MAX_DEPTH = 64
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
# digests with NULL parameters, or without parameters (RFC 5754 has readers take both: a public
# authority's token lists its digest so, and its SignerInfo writes NULL); by the signer's key and
# digest, RSA as rsaEncryption or, with SHA-256, as sha256WithRSAEncryption (Microsoft's
# authority), ECDSA as ecdsa-with-SHA-n.
DIGEST_FORMS = {name: [_tlv(0x30, _oid(f'2.16.840.1.101.3.4.2.{n}') + b'\5\0'),
                       _tlv(0x30, _oid(f'2.16.840.1.101.3.4.2.{n}'))]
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
        parts = _parts(original)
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


def _form(given, forms):
    """given's DER where it is one of forms; else the first of them, which differs from it."""
    return given.dump() if given.dump() in forms else forms[0]


def _signer_node(info, cert, who, unsigned=()):
    """info rebuilt: its certificate's issuer and serial number, its signed attributes and
    signature, its algorithms as signing tools write them."""
    digest, tbs = info['digest_algorithm']['algorithm'].native, cert['tbs_certificate']
    signature = _form(info['signature_algorithm'],
                      SIGNATURE_FORMS.get((cert.public_key.algorithm, digest), [b'']))
    digest = _form(info['digest_algorithm'], DIGEST_FORMS[digest])
    return (f"{who}'s SignerInfo", 0x30, [
        (f"{who}'s version", 0x02, b'\1'),
        (f"{who}'s id", 0x30, [(f"the {n.replace('_', ' ')} in {who}'s id", None, tbs[n].dump())
                               for n in ('issuer', 'serial_number')]),
        (f"{who}'s digest algorithm", None, digest),
        (f"{who}'s signed attributes", None, info['signed_attrs'].dump()),
        (f"{who}'s signature algorithm", None, signature),
        (f"{who}'s signature value", 0x04, info['signature'].native), *unsigned])


def _content_info(name, whose, version, kind, content, certificates, signer, signed_data):
    """A signature's or a token's ContentInfo of SignedData (signed_data, as read), for its one
    signer: its list of digest algorithms is that signer's one, in either of its forms."""
    listed = signed_data['digest_algorithms']
    digest = DIGEST_FORMS[signed_data['signer_infos'][0]['digest_algorithm']['algorithm'].native]
    return (name, 0x30, [(f'{whose} content type', None, _oid('1.2.840.113549.1.7.2')),
                         (None, 0xA0, [(None, 0x30, [
                             (f'{whose} version', 0x02, bytes([version])),
                             (f'{whose} list of digest algorithms', 0x31, [
                                 (None, None, _form(listed[0], digest) if len(listed) == 1
                                  else digest[0])]),
                             (f'{whose} signed content', 0x30, [(None, None, _oid(kind)),
                                                                (None, 0xA0, [content])]),
                             (f'{whose} certificate set', 0xA0, certificates),
                             (f'{whose} set of SignerInfos', 0x31, [signer])])])])


def _certificates(signed_data):
    return [c.chosen for c in signed_data['certificates'] or [] if c.name == 'certificate']


def _certificate_set(signed_data, starts, what, trusted, extra=(None, None)):
    """The certificate set rebuilt, in its order: extra (the DER of one more, and its node), and
    once each certificate on a chain up from starts whose every link the issuer's key verifies (a
    self-issued one's, its own: else a trusted root's edited copy would ride). trusted: (roots,
    uncovered), or None; each certificate kept that no chain of keys from a root covers is said
    there."""
    certificates, kept, nodes = _certificates(signed_data), [], []
    while starts:
        cert = starts.pop()
        if cert.dump() not in kept and not (cert.self_issued and not _issued_by(cert, cert)):
            kept.append(cert.dump())
            starts += [c for c in certificates if _issued_by(cert, c)]
    if trusted:
        anchored = _anchored([c for c in certificates if c.dump() in kept], trusted[0])
        for i, cert in enumerate(c.chosen for c in signed_data['certificates'] or []):
            if cert.dump() in kept and cert.dump() not in anchored:
                trusted[1].append(f'{what}: {_claimed(cert.dump(), i)}: no key covers its bytes: '
                                  'neither a root trusted nor a certificate whose chain leads to '
                                  'one made its signature (name the root it leads to with --ca)')
    for choice in signed_data['certificates'] or []:
        if choice.dump() == extra[0]:
            nodes.append(extra[1])
            extra = (None, None)
        elif choice.dump() in kept:
            kept.remove(choice.dump())
            tbs = choice.chosen['tbs_certificate']
            nodes.append((_claimed, 0x30, [(None, None, tbs.dump()), (
                'its outer signature algorithm', None, tbs['signature'].dump()), (
                'its signature value', 0x03, b'\0' + choice.chosen['signature_value'].native)]))
    return nodes


# Microsoft's attribute certificate in its tokens, a [1] of the token's certificates that OpenSSL
# cannot read: rebuilt from the token's certificates, but for the fields that no key here covers,
# each bound to its form (docs/distributing.md, "Signatures"). The longest of them, the
# signature value, is 256 bytes: shorter than any program (the smallest x86-64 PE is some 268).
SHA256_RSA = _tlv(0x30, _oid('1.2.840.113549.1.1.11') + b'\5\0')
SHA1 = _tlv(0x30, _oid('1.3.14.3.2.26'))  # the holder's digest, as Microsoft writes it
TIMING_METRICS = '1.3.6.1.4.1.601.10.4.1'
# The second attribute, the timing policy: the same bytes in every one seen.
TIMING_POLICY = bytes.fromhex('3036060a2b0601040184590a040231283026300c060a2b0601040184590a03'
                              '02a00a3008020100020307a120a10a300802010002030186a0')
SERIAL_MAX = 20  # bytes: RFC 5280's bound on a serial number
TIMING_INTEGER_MAX = 5  # bytes: a count of NTP seconds, positive, takes 5
SIGNATURE_VALUE = 256  # bytes: an RSA-2048 signature, as Microsoft's are
# Microsoft's validity is one day, begun some hours before the stamp: each of its times within two
# days of the stamp takes any such day with a day's room for the clocks, and leaves the times'
# digits no room to carry anything.
AROUND_STAMP = datetime.timedelta(days=2)


def _parts(der):
    """The DER of each value inside der, a constructed one, in order."""
    parts, rest = [], parser.parse(der)[4]
    while rest:
        parts.append(rest[:parser.peek(rest)])
        rest = rest[len(parts[-1]):]
    return parts


def _part(der, *path):
    """The DER of the value at path (indices, downwards) inside der; b'' where there is none."""
    try:
        for index in path:
            der = _parts(der)[index]
        return der
    except (ValueError, IndexError):
        return b''


def _free(name, der, form, free):
    """A node of a field that no key covers: der where form (der -> the count of its bytes that
    vary, or None) takes it, counted in free; else one that differs from it, also where der is
    missing (b'')."""
    try:
        count = form(der)
    except MALFORMED:
        count = None
    free.append(count or 0)
    return name, None, der if count is not None else der + b'\0'


def _integer(limit):
    """The form of an INTEGER in DER of at most limit bytes."""
    def form(der):
        value = core.Integer.load(der, strict=True)
        return len(value.contents) if core.Integer(value.native).dump() == der and \
            len(value.contents) <= limit else None
    return form


def _time(when):
    """The form of a GeneralizedTime or UTCTime in DER, to the second, within AROUND_STAMP of
    when."""
    def form(der):
        kind, pattern = {0x18: (core.GeneralizedTime, '%Y%m%d%H%M%SZ'),
                         0x17: (core.UTCTime, '%y%m%d%H%M%SZ')}[der[0]]
        at = kind.load(der, strict=True).native
        return len(der) - 2 if _tlv(der[0], at.strftime(pattern).encode()) == der and \
            abs(at - when) <= AROUND_STAMP else None
    return form


def _signature_value(der):
    """The form of a BIT STRING of SIGNATURE_VALUE whole bytes."""
    return SIGNATURE_VALUE if len(der) == 4 + 1 + SIGNATURE_VALUE and \
        der[:5] == _tlv(0x03, bytes(1 + SIGNATURE_VALUE))[:5] else None


def _count(der):
    """How many values der, a constructed one, holds; 0 where it is none."""
    try:
        return len(_parts(der))
    except ValueError:
        return 0


def _timing_metrics(der, free):
    """The first attribute rebuilt: its type, then one value of four times (the NTP time, offset,
    delay and expiration), each two or three integers (seconds, a fraction, a sign)."""
    value, metrics = _part(der, 1, 0), []
    for i, name in enumerate(('NTP time', 'offset', 'delay', 'expiration')):
        name, count = f"its timing metrics' {name}", _count(_part(value, i))
        integers = [_free(name, _part(value, i, j), _integer(TIMING_INTEGER_MAX), free)
                    for j in range(count if count in (2, 3) else 2)]
        metrics.append((name, 0x30, integers))
    return ('its timing metrics', 0x30, [(None, None, _oid(TIMING_METRICS)),
                                         (None, 0x31, [(None, 0x30, metrics)])])


def _attribute_certificate(der, authority, carried, when):
    """(node, the count of its bytes no key covers) of der, a token's Microsoft's attribute
    certificate, rebuilt: version v2; its holder the authority, by its subject and the SHA-1 of
    its DER; its issuer the authority's issuer, a certificate of carried whose key made the
    authority's; sha256WithRSAEncryption inside and out; a serial, a validity around when (the
    stamp's time), the timing metrics' numbers and a signature value, each bound to its form; the
    timing policy as Microsoft's. None where der is no [1] or carried holds no such issuer."""
    if der[:1] != b'\xa1' or not any(_issued_by(authority, c) for c in carried):
        return None
    tbs, info, free = authority['tbs_certificate'], _part(der, 0), []
    holder = [(None, 0xA1, [(None, 0xA4, [(None, None, tbs['subject'].dump())])]),
              (None, 0xA2, [(None, 0x0A, b'\1'),  # publicKeyCert
                            (None, None, SHA1),
                            (None, 0x03, b'\0' + hashlib.sha1(authority.dump()).digest())])]
    node = (_claimed, 0xA1, [
        ('its information', 0x30, [
            ('its version', 0x02, b'\1'),
            ('its holder', 0x30, holder),
            ('its issuer', 0xA0, [(None, 0x30, [(None, 0xA4, [(None, None,
                                                               tbs['issuer'].dump())])])]),
            ('its signature algorithm', None, SHA256_RSA),
            _free('its serial number', _part(info, 4), _integer(SERIAL_MAX), free),
            ('its validity', 0x30, [_free(f'its {name}', _part(info, 5, i), _time(when), free)
                                    for i, name in enumerate(('notBefore', 'notAfter'))]),
            ('its attributes', 0x30, [_timing_metrics(_part(info, 6, 0), free),
                                      ('its timing policy', None, TIMING_POLICY)])]),
        ('its outer signature algorithm', None, SHA256_RSA),
        _free('its signature value', _part(der, 2), _signature_value, free)])
    return node, sum(free)


def _depth(der):
    """How deep der nests, counting each constructed value, and DER whole inside an OCTET or BIT
    STRING (a token's TSTInfo, a certificate's extensions), as a level; walked with a list, not
    by recursion, and given up past MAX_DEPTH. Bytes that are not DER end the walk there: the
    readers then refuse them."""
    deepest, pending = 0, [(der, 1)]
    while pending and deepest <= MAX_DEPTH:
        data, depth = pending.pop()
        deepest = max(deepest, depth)
        try:
            while data:
                size = parser.peek(data)
                class_, method, tag, _, contents, _ = parser.parse(data[:size], strict=True)
                data = data[size:]
                if method == 1 and contents:
                    pending.append((contents, depth + 1))
                elif class_ == 0 and tag in (3, 4) and contents[tag == 3:]:
                    inner = contents[tag == 3:]
                    if inner[0] & 0x20 and parser.peek(inner) <= len(inner):
                        pending.append((inner, depth + 1))
        except ValueError:
            pass
    return deepest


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
    """The certificate of der where cryptography reads it and it nests no deeper than MAX_DEPTH
    (a root's name compared would recurse into it), else None."""
    try:
        if _depth(der) > MAX_DEPTH:
            return None
        return _parsed(asn1_x509.Certificate.load(der)) and asn1_x509.Certificate.load(der)
    except (Unreadable,) + MALFORMED:
        return None


def _facts(certificate):
    _, _, subject, issuer = _parsed(certificate)
    return {'sha256': hashlib.sha256(certificate.dump()).hexdigest(), 'subject': subject,
            'issuer': issuer, 'der': base64.b64encode(certificate.dump()).decode()}


def _anchored(chain, roots):
    """The DER of each certificate of chain covered by a key the roots vouch for: a root's own,
    one a root's key made, and, in turn, one that such a certificate's key made. Certificates that
    only vouch for each other (two of an attacker's keys, each signing the other's certificate)
    are not."""
    anchored = {c.dump() for c in chain
                if any(c.dump() == r.dump() or _issued_by(c, r) for r in roots)}
    grown = True
    while grown:
        found = {c.dump() for c in chain if c.dump() not in anchored and
                 any(_issued_by(c, a) for a in chain if a.dump() in anchored)}
        anchored |= found
        grown = bool(found)
    return anchored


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
        when = tst['gen_time'].native
        # Only the first [1] may be Microsoft's attribute certificate: a second is one more.
        choices = [c.dump() for c in signed_data['certificates'] or []]
        extra = next((der for der in choices if der[:1] == b'\xa1'), None)
        rebuilt = extra and _attribute_certificate(extra, authority, _certificates(signed_data),
                                                   when)
        extra = (extra, rebuilt[0]) if rebuilt else (None, None)
        kept = _certificate_set(signed_data, [authority], f'{what}: its timestamp', trusted, extra)

        def token(certificates):
            return _content_info(_Context('its timestamp'), "the token's", 3, '1.2.840.113549.1.9.16.1.4',
                                 (None, 0x04, content), certificates,
                                 _signer_node(counter, authority, 'the authority'), signed_data)
        # OpenSSL cannot read Microsoft's attribute certificate: it is given the token without it.
        node, facts = token(kept), {'kind': 'RFC 3161', 'stamped': base64.b64encode(stamped).decode(),
                                    'token': base64.b64encode(_der(token(
                                        [n for n in kept if n is not extra[1]]))).decode()}
        facts.update({'attribute_certificate': len(extra[0]),
                      'attribute_certificate_uncovered': rebuilt[1]} if rebuilt else {})
    else:
        counter = cms.SignerInfo.load(value, strict=True)
        authority, signed = _check_signer(counter, certificates, stamped,
                                          f'{what}: its countersignature')
        node = (_Context('its countersignature'),
                *_signer_node(counter, authority, 'the countersigner')[1:])
        when = getattr(signed.get('1.2.840.113549.1.9.5'), 'native', None)  # signingTime
        facts = {'kind': 'countersignature'}
    start, end = (signer['tbs_certificate']['validity'][n].native for n in ('not_before', 'not_after'))
    # OpenSSL's rule (X509_cmp_time): valid from the notBefore second up to, not including, the
    # notAfter second. A certificate's times are whole seconds, so a stamp's fraction of one, which
    # osslsigncode and OpenSSL are not given, changes nothing here.
    if when and not start <= when < end:
        raise Unreadable(f'{what}: its timestamp of {when.isoformat()} lies outside its signer '
                         f'certificate\'s validity (from {start.isoformat()} up to, not including, '
                         f'{end.isoformat()}, as OpenSSL counts it)')
    attribute = (None, 0x30, [(None, None, _oid(kind)), (None, 0x31, [node])])
    return dict(facts, time=when and when.isoformat(), authority=_facts(authority)), \
        [("the signer's unsigned attributes", 0xA1, [attribute])], [authority] * (kind != TIMESTAMPS[0])


def _spelled(digest):
    return digest.upper().replace('SHA', 'SHA-')


def _dual(info, what):
    """Unreadable, said as such, where info is a signer of a digest not taken with one of a digest
    taken nested in it, as `signtool /as` lays a dual signature."""
    outer = info['digest_algorithm']['algorithm'].native
    for attribute in info['unsigned_attrs'] or []:
        if outer not in DIGESTS and attribute['type'].dotted == NESTED_SIGNATURE:
            nested = _SignedContentInfo.load(attribute['values'][0].dump(), strict=True)['content']
            inner = nested['signer_infos'][0]['digest_algorithm']['algorithm'].native
            if inner in DIGESTS:
                raise Unreadable(f'{what} is a {_spelled(outer)} signature with a '
                                 f'{_spelled(inner)} signature nested in it: sign with '
                                 f'{_spelled(inner)} alone, or attach the nested one')


def read(der, roots=None):
    """The facts of an intact Authenticode signature (DER); Unreadable if it is not one, or does not
    hold. With roots (those trusted), facts['uncovered'] names what of it no key they vouch for
    covers. A token with Microsoft's attribute certificate has facts['timestamp'] say its size
    ('attribute_certificate') and how many of its bytes no key covers
    ('attribute_certificate_uncovered')."""
    what = 'its signature'
    if _depth(der) > MAX_DEPTH:
        raise Unreadable(f'{what} nests its DER more than {MAX_DEPTH} deep, deeper than any real '
                         'signature: it is not read')
    try:
        signed_data = _SignedContentInfo.load(der, strict=True)['content']
        if not len(signed_data['signer_infos']):  # a bundle of certificates, as PKCS#7 may be
            raise Unreadable(f'{what} has no signer: it signs nothing')
        info, certificates = signed_data['signer_infos'][0], _certificates(signed_data)
        _dual(info, what)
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
            _signer_node(info, signer, 'the signer', unsigned), signed_data), der)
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
    except OSError as e:
        facts = {'refused': f'a file it is given cannot be read ({str(e)[:200]})'}
    except ValueError as e:  # from pem or parser: read raises Unreadable alone
        facts = {'refused': f'its signature is neither PEM nor DER ({str(e)[:200]})'}
    except Unreadable as e:
        facts = {'refused': str(e)}
    json.dump(facts, sys.stdout)
