"""Authenticode-signed PE files, good and doctored, for the release check's tests.

    fixtures = make(folder)            # about 0.2 s
    fixtures.good, fixtures["good"]    # paths in folder
    fixtures.sha256["leaf"]            # SHA-256 of a certificate's DER, hex

make(folder) writes a small test PKI and the tiny PE of tiny_pe.py, signed
and doctored in the ways FIXTURES lists (each fixture's docstring says
what it is). Nothing goes over the network and nothing is built: keys and
certificates come from cryptography, signatures from osslsigncode (one
from sbsign), timestamps from `openssl ts` (under faketime for a stamp of
another day), and the doctoring from asn1crypto pieces put together here
byte by byte, so that each doctored file differs from its base in the one
way it describes.

Every file whose bytes change has its PE checksum computed again, as
osslsigncode does when it signs: the checksum covers every byte of the
file, so a stale one would be a second fault beside the one meant.

Keys are EC P-256 by default, which osslsigncode 2.5 and 2.9 both sign and
verify with, and which are made in no time; make(folder, key_type="rsa")
makes RSA 2048 keys instead (about 0.4 s a key). osslsigncode is the one
on PATH unless the environment's OSSLSIGNCODE or the osslsigncode argument
names another; 2.5 and 2.9 both make the same fixtures.
"""

import datetime
import hashlib
import os
import struct
import subprocess

from asn1crypto import cms, core, parser, tsp, x509 as asn1_x509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

try:
    from . import tiny_pe
except ImportError:
    import tiny_pe

# Unsigned attributes of a SignerInfo.
TIMESTAMP_TOKEN_OID = "1.3.6.1.4.1.311.3.3.1"   # RFC 3161 token, Authenticode
NESTED_SIGNATURE_OID = "1.3.6.1.4.1.311.2.4.1"
COUNTERSIGNATURE_OID = "1.2.840.113549.1.9.6"   # PKCS #9

UNKNOWN_DIGEST_OID = "1.2.3.4.5.6.7"
# Within the life of the certificates make() makes, which begins a day before.
FORGED_SIGNING_TIME = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
OLD_SIGNING_TIME = datetime.datetime(2015, 1, 1, 12, 0, tzinfo=datetime.timezone.utc)
STAMP_1990 = datetime.datetime(1990, 1, 1, tzinfo=datetime.timezone.utc)
# edge_leaf's life, to the second, within its issuers' and the tsa's.
EDGE_NOT_BEFORE = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(days=5)
                   ).replace(microsecond=0)
EDGE_NOT_AFTER = EDGE_NOT_BEFORE + datetime.timedelta(days=3)


class Fixtures(dict):
    """Paths by name, also as attributes; .sha256 holds certificates' hashes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name) from None


# ---------------------------------------------------------------------------
# PE files: the certificate table (data directory 4) and the checksum.

def _directory_offset(data, index):
    e_lfanew = struct.unpack_from("<I", data, 0x3C)[0]
    return e_lfanew + 24 + 112 + 8 * index   # PE32+ optional header


def _checksum_offset(data):
    return struct.unpack_from("<I", data, 0x3C)[0] + 24 + 64


def certificate_table(data):
    """(file offset, size) of the certificate table, from data directory 4."""
    return struct.unpack_from("<II", data, _directory_offset(data, 4))


def pe_checksum(data):
    """The PE checksum of data: 16-bit sums with end-around carry, plus length."""
    at = _checksum_offset(data)
    words = bytes(data[:at]) + bytes(4) + bytes(data[at + 4:])
    if len(words) % 2:
        words += b"\0"
    total = sum(struct.unpack("<%dH" % (len(words) // 2), words))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def with_checksum(data):
    """data with its PE checksum field set to the checksum of its bytes."""
    data = bytearray(data)
    struct.pack_into("<I", data, _checksum_offset(data), pe_checksum(data))
    return bytes(data)


def signature_der(data):
    """The DER of the first WIN_CERTIFICATE in data's certificate table."""
    offset, _ = certificate_table(data)
    return _tlv_at(data, offset + 8)


def with_signature(data, der):
    """data without its certificate table, then one WIN_CERTIFICATE holding der.

    As osslsigncode writes it: revision 0x0200, type 0x0002 (PKCS #7), der
    padded with zeros to a multiple of 8, dwLength counting header, der and
    padding; data directory 4 and the checksum set to match.
    """
    offset, _ = certificate_table(data)
    image = bytearray(data[:offset] if offset else data)
    image += bytes(-len(image) % 8)
    entry = der + bytes(-len(der) % 8)
    table = struct.pack("<IHH", 8 + len(entry), 0x0200, 0x0002) + entry
    struct.pack_into("<II", image, _directory_offset(image, 4), len(image), len(table))
    return with_checksum(bytes(image) + table)


# ---------------------------------------------------------------------------
# DER, byte by byte, around pieces asn1crypto makes and reads.

def _length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def _tlv(tag, content):
    return bytes([tag]) + _length(len(content)) + content


def _tlv_at(data, at):
    """The whole TLV (single-byte tag, definite length) starting at data[at]."""
    first = data[at + 1]
    if first < 0x80:
        start, length = at + 2, first
    else:
        count = first & 0x7F
        start = at + 2 + count
        length = int.from_bytes(data[at + 2:start], "big")
    return bytes(data[at:start + length])


def _contents(der):
    """The content octets of one TLV."""
    whole = _tlv_at(der, 0)
    return whole[len(whole) - _content_length(whole):]


def _content_length(whole):
    first = whole[1]
    if first < 0x80:
        return first
    return int.from_bytes(whole[2:2 + (first & 0x7F)], "big")


def _replace_fields(value, **new):
    """The DER of the asn1crypto Sequence value, some fields given as DER.

    The fields not named keep the bytes they were read with.
    """
    body = b"".join(new[name] if name in new else value[name].dump()
                    for name, _, _ in value._fields)
    return _tlv(0x30, body)


def _attribute(oid, *values):
    """An Attribute: SEQUENCE { OID, SET { values } }, each value DER."""
    return _tlv(0x30, core.ObjectIdentifier(oid).dump()
                + _tlv(0x31, b"".join(sorted(values))))


def _signed_data(content_info):
    return cms.ContentInfo.load(content_info)["content"]


def _with_signed_data(content_info, **new):
    """content_info (DER) with fields of its SignedData given as DER."""
    outer = cms.ContentInfo.load(content_info)
    signed = _replace_fields(outer["content"], **new)
    return _replace_fields(outer, content=_tlv(0xA0, signed))


def _certificates(content_info):
    """The DER of each certificate in the signature, in its order."""
    return [c.chosen.dump() for c in _signed_data(content_info)["certificates"]]


def _with_certificates(content_info, ders):
    return _with_signed_data(content_info, certificates=_tlv(0xA0, b"".join(ders)))


def _signer_info(content_info):
    infos = _signed_data(content_info)["signer_infos"]
    assert len(infos) == 1
    return infos[0]


def _with_signer_info(content_info, der):
    return _with_signed_data(content_info, signer_infos=_tlv(0x31, der))


def _with_unsigned_attributes(content_info, *attributes):
    """content_info whose SignerInfo has attributes added to its unsigned ones."""
    info = _signer_info(content_info)
    have = [a.dump() for a in info["unsigned_attrs"]] if info["unsigned_attrs"] else []
    block = _tlv(0xA1, b"".join(sorted(have + list(attributes))))
    return _with_signer_info(content_info, _replace_fields(info, unsigned_attrs=block))


def _field(value, name, change):
    """The DER of the asn1crypto Sequence value, its field name changed
    (change: the field's asn1crypto value -> DER)."""
    return _replace_fields(value, **{name: change(value[name])})


def with_signer_field(content_info, name, change):
    """content_info with a field of its signer's SignerInfo changed."""
    return _with_signer_info(content_info, _field(_signer_info(content_info), name, change))


def in_token(content_info, change):
    """content_info with its timestamp token's SignedData changed (change:
    asn1crypto SignedData -> DER); the token is its one unsigned attribute."""
    info = _signer_info(content_info)
    token = cms.ContentInfo.load(info["unsigned_attrs"][0]["values"][0].dump())
    token = _replace_fields(token, content=_tlv(0xA0, change(token["content"])))
    attrs = _tlv(0xA1, _attribute(TIMESTAMP_TOKEN_OID, token))
    return _with_signer_info(content_info, _replace_fields(info, unsigned_attrs=attrs))


def with_authority_field(content_info, name, change):
    """content_info with a field of its timestamp token's SignerInfo changed."""
    return in_token(content_info, lambda signed: _replace_fields(signed, signer_infos=_tlv(
        0x31, _field(signed["signer_infos"][0], name, change))))


def replaced(der, path, change):
    """der with the value at path (indices, downwards) changed (change: its
    DER -> DER), each length around it written again."""
    if not path:
        return change(der)
    parts, rest = [], parser.parse(der)[4]
    while rest:
        parts.append(rest[:parser.peek(rest)])
        rest = rest[len(parts[-1]):]
    parts[path[0]] = replaced(parts[path[0]], path[1:], change)
    return _tlv(der[0], b"".join(parts))


# Places in an attribute certificate's DER, as paths for replaced().
AC_VERSION, AC_HOLDER, AC_ISSUER, AC_INNER_ALGORITHM = (0, 0), (0, 1), (0, 2), (0, 3)
AC_SERIAL, AC_NOT_BEFORE, AC_NOT_AFTER = (0, 4), (0, 5, 0), (0, 5, 1)
AC_NTP_TIME, AC_OFFSET = (0, 6, 0, 1, 0, 0), (0, 6, 0, 1, 0, 1)
AC_TIMING_POLICY, AC_OUTER_ALGORITHM, AC_VALUE = (0, 6, 1), (1,), (2,)


def generalized(at):
    """A GeneralizedTime's DER, to the second."""
    return _tlv(0x18, at.strftime("%Y%m%d%H%M%SZ").encode())


def bit_string(value):
    return _tlv(0x03, b"\0" + value)


def forged_attribute_certificate(content_info, template, value, carried=()):
    """content_info, a signature with an RFC 3161 token, the token given an
    attribute certificate as Microsoft's that anyone can make from
    template (the DER of one of Microsoft's): its holder the authority, by
    its subject and the SHA-1 of its DER; its issuer the authority's
    issuer; a day's validity around the stamp; value its signature value
    (a BIT STRING's contents). carried: certificates (DER) added to the
    token's before it."""
    token = _signer_info(content_info)["unsigned_attrs"][0]["values"][0]
    authority = token["content"]["certificates"][0].chosen
    at = tsp.TSTInfo.load(token["content"]["encap_content_info"]["content"].contents)[
        "gen_time"].native.replace(microsecond=0)
    holder = _tlv(0x30, _tlv(0xA1, _tlv(0xA4, authority.subject.dump())) + _tlv(
        0xA2, b"\x0a\x01\x01" + _tlv(0x30, core.ObjectIdentifier("1.3.14.3.2.26").dump())
        + bit_string(hashlib.sha1(authority.dump()).digest())))
    made = template
    for path, new in ((AC_HOLDER, holder),
                      (AC_ISSUER, _tlv(0xA0, _tlv(0x30, _tlv(0xA4, authority.issuer.dump())))),
                      (AC_NOT_BEFORE, generalized(at - datetime.timedelta(hours=1))),
                      (AC_NOT_AFTER, generalized(at + datetime.timedelta(hours=23))),
                      (AC_VALUE, bit_string(value))):
        made = replaced(made, path, lambda _: new)
    return in_token(content_info, lambda signed: _replace_fields(signed, certificates=_tlv(
        0xA0, b"".join(c.dump() for c in signed["certificates"]) + b"".join(carried) + made)))


def microsoft_attribute_certificate(content_info):
    """The DER of the attribute certificate in content_info's token."""
    token = _signer_info(content_info)["unsigned_attrs"][0]["values"][0]
    return next(c.dump() for c in token["content"]["certificates"] if c.dump()[0] == 0xA1)


# A program, as bytes that ride where no key covers them.
PROGRAM = _tlv(0x04, b"MZ" + bytes(200))


def payload_der(name="Payload", subject=None):
    """A self-signed certificate (of name, or of the cryptography Name
    subject) carrying a program in an extension."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = subject or x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(7)
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.UnrecognizedExtension(x509.ObjectIdentifier("1.2.3.4.5"),
                                                      tiny_pe.image()), critical=False)
            .sign(key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.DER)


def with_fake_root(content_info):
    """content_info, a self-signed certificate bearing its root's name (the
    intermediate's issuer) added: on a chain by name alone."""
    certs = [x509.load_der_x509_certificate(c) for c in _certificates(content_info)]
    root = next(c.issuer for c in certs if "intermediate" in c.subject.rfc4514_string())
    return _with_certificates(content_info, _certificates(content_info) + [payload_der(subject=root)])


def with_root_copy(content_info, root_pem):
    """content_info, the trusted root's own certificate (root_pem) added,
    its name and key kept, with a program among its extensions: its key
    still verifies the certificate below it, and a verifier takes the root
    from its own roots."""
    with open(root_pem, "rb") as pem:
        root = asn1_x509.Certificate.load(x509.load_pem_x509_certificate(pem.read())
                                          .public_bytes(serialization.Encoding.DER))
    tbs = root["tbs_certificate"]
    extension = _tlv(0x30, core.ObjectIdentifier("1.2.3.4.5").dump() + PROGRAM)
    tbs = _replace_fields(tbs, extensions=_tlv(0xA3, _tlv(
        0x30, b"".join(e.dump() for e in tbs["extensions"]) + extension)))
    return _with_certificates(content_info, _certificates(content_info) + [
        _replace_fields(root, tbs_certificate=tbs)])


def with_vouching_pair(content_info, root_pem):
    """content_info with three certificates added, made with two throwaway
    keys and a program in the first: the trusted root's name and key,
    issued by A; A, issued by B; B, issued by A. Each link's key verifies
    it, and each is issued by another carried one, so no chain has a top;
    yet no key a verifier trusts covers any of them."""
    with open(root_pem, "rb") as pem:
        root = x509.load_pem_x509_certificate(pem.read())
    now = _now()
    key_a, key_b = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    name_a, name_b = (x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, n)])
                      for n in ("Vouching A", "Vouching B"))

    def made(subject, public_key, issuer, key, program=False):
        builder = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
                   .public_key(public_key).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=1))
                   .not_valid_after(now + datetime.timedelta(days=30)))
        if program:
            builder = builder.add_extension(x509.UnrecognizedExtension(
                x509.ObjectIdentifier("1.2.3.4.5"), tiny_pe.image()), critical=False)
        return builder.sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER)
    return _with_certificates(content_info, _certificates(content_info) + [
        made(root.subject, root.public_key(), name_a, key_a, program=True),
        made(name_a, key_a.public_key(), name_b, key_b),
        made(name_b, key_b.public_key(), name_a, key_a)])


def with_edited(certificate_der, **names):
    """certificate_der with a program among its extensions, and other
    names (issuer=...) where given: its signature left as it was."""
    cert = asn1_x509.Certificate.load(certificate_der)
    tbs = cert["tbs_certificate"]
    extension = _tlv(0x30, core.ObjectIdentifier("1.2.3.4.5").dump() + PROGRAM)
    tbs = _replace_fields(tbs, extensions=_tlv(0xA3, _tlv(
        0x30, b"".join(e.dump() for e in tbs["extensions"]) + extension)), **names)
    return _replace_fields(cert, tbs_certificate=tbs)


# ---------------------------------------------------------------------------
# Keys and certificates.

def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)


class _Pki:
    def __init__(self, folder, key_type):
        self.folder = folder
        self.key_type = key_type
        self.paths = {}
        self.sha256 = {}
        self.certs = {}
        self.keys = {}

    def key(self):
        if self.key_type == "rsa":
            return rsa.generate_private_key(65537, 2048)
        return ec.generate_private_key(ec.SECP256R1())

    def certificate(self, name, common_name, key, issuer=None, ca=False, usage=None,
                    usage_critical=False, not_before=None, serial=None, subject=None,
                    not_after=None):
        """Writes NAME.pem (and NAME.key if key is new); issuer None: self-signed."""
        now = _now()
        subject = subject or x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
        issuer_cert = self.certs[issuer] if issuer else None
        issuer_key = self.keys[issuer] if issuer else key
        builder = (x509.CertificateBuilder()
                   .subject_name(subject)
                   .issuer_name(issuer_cert.subject if issuer_cert else subject)
                   .public_key(key.public_key())
                   .serial_number(serial or x509.random_serial_number())
                   .not_valid_before(not_before or now - datetime.timedelta(days=1))
                   .not_valid_after(not_after or now + datetime.timedelta(days=30))
                   .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True)
                   .add_extension(x509.KeyUsage(
                       digital_signature=not ca, content_commitment=False,
                       key_encipherment=False, data_encipherment=False,
                       key_agreement=False, key_cert_sign=ca, crl_sign=ca,
                       encipher_only=False, decipher_only=False), critical=True)
                   .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                                  critical=False)
                   .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                       issuer_key.public_key()), critical=False))
        if usage:
            builder = builder.add_extension(x509.ExtendedKeyUsage([usage]),
                                            critical=usage_critical)
        cert = builder.sign(issuer_key, hashes.SHA256())
        self.add(name, cert)
        if name not in self.keys:
            self.keys[name] = key
            self.paths[name + "_key"] = self.write(name + ".key", key.private_bytes(
                serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                serialization.NoEncryption()))
        return cert

    def add(self, name, cert):
        """Writes cert, a cryptography Certificate or DER, to NAME.pem."""
        der = cert if isinstance(cert, bytes) else cert.public_bytes(serialization.Encoding.DER)
        cert = x509.load_der_x509_certificate(der)
        self.certs[name] = cert
        self.sha256[name] = hashlib.sha256(der).hexdigest()
        self.paths[name] = self.write(name + ".pem", cert.public_bytes(serialization.Encoding.PEM))

    def der(self, name):
        return self.certs[name].public_bytes(serialization.Encoding.DER)

    def write(self, file_name, data):
        path = os.path.join(self.folder, file_name)
        with open(path, "wb") as out:
            out.write(data)
        return path


def _sign_bytes(key, data):
    if isinstance(key, rsa.RSAPrivateKey):
        return key.sign(data, padding.PKCS1v15(), hashes.SHA256())
    return key.sign(data, ec.ECDSA(hashes.SHA256()))


def _signature_algorithm(key):
    if isinstance(key, rsa.RSAPrivateKey):
        return cms.SignedDigestAlgorithm({"algorithm": "rsassa_pkcs1v15",
                                          "parameters": core.Null()}).dump()
    return cms.SignedDigestAlgorithm({"algorithm": "sha256_ecdsa"}).dump()


# ---------------------------------------------------------------------------
# The fixtures, in the order they are made. Each returns the file's bytes.

class _Maker:
    def __init__(self, folder, key_type, osslsigncode):
        self.folder = folder
        self.osslsigncode = osslsigncode
        self.pki = _Pki(folder, key_type)
        self.files = {}

    def path(self, name):
        return os.path.join(self.folder, name + ".exe")

    def run(self, *command):
        done = subprocess.run(command, capture_output=True)
        if done.returncode != 0:
            raise RuntimeError("%s failed (%d): %s%s" % (
                " ".join(command), done.returncode,
                done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")))

    def sign(self, base, out, signer, *more, digest="sha256"):
        """osslsigncode sign of file base with signer's key and chain file."""
        target = os.path.join(self.folder, out + ".exe.made")
        if os.path.exists(target):
            os.remove(target)   # osslsigncode 2.5 will not overwrite
        self.run(self.osslsigncode, "sign", *more,
                 "-certs", self.pki.paths.get(signer + "_chain", self.pki.paths[signer]),
                 "-key", self.pki.paths[signer + "_key"], "-h", digest, "-n", "Mevane",
                 "-in", self.path(base), "-out", target)
        with open(target, "rb") as made:
            data = made.read()
        os.remove(target)
        return data

    def signature(self, name):
        return signature_der(self.files[name])

    def timestamp_token(self, signature_value, at=None, work="tsa"):
        """An RFC 3161 token from `openssl ts` for the tsa, over signature_value,
        made in the subfolder work; at: the time it says, to the second, by
        faketime's clock stopped there."""
        work = os.path.join(self.folder, work)
        os.makedirs(work, exist_ok=True)
        config = os.path.join(work, "tsa.cnf")
        with open(config, "w") as out:
            out.write("[ tsa ]\ndefault_tsa = mevane\n[ mevane ]\n"
                      "serial = %s\n" % os.path.join(work, "serial")
                      + "signer_digest = sha256\ndefault_policy = 1.3.6.1.4.1.4146.2.3\n"
                      "digests = sha256\naccuracy = secs:1\nordering = no\n"
                      "tsa_name = no\ness_cert_id_chain = no\n")
        with open(os.path.join(work, "serial"), "w") as out:
            out.write("01\n")
        data = os.path.join(work, "signature-value")
        with open(data, "wb") as out:
            out.write(signature_value)
        query = os.path.join(work, "query.tsq")
        token = os.path.join(work, "token.der")
        self.run("openssl", "ts", "-query", "-data", data, "-sha256", "-cert",
                 "-out", query)
        clock = ["env", "TZ=UTC", "faketime", "-f", at.strftime("%Y-%m-%d %H:%M:%S")] if at else []
        self.run(*clock, "openssl", "ts", "-reply", "-config", config, "-queryfile", query,
                 "-signer", self.pki.paths["tsa"], "-inkey", self.pki.paths["tsa_key"],
                 "-token_out", "-out", token)
        with open(token, "rb") as made:
            return made.read()

    # -- the fixtures ------------------------------------------------------

    def unsigned(self):
        """The tiny PE of tiny_pe.py, without a certificate table."""
        return tiny_pe.image()

    def untimestamped(self):
        """Signed by leaf, the intermediate in the signature; no timestamp."""
        return self.sign("unsigned", "untimestamped", "leaf")

    def good(self):
        """untimestamped's signature with an RFC 3161 timestamp by tsa.

        The token, from `openssl ts -reply` over the SignerInfo's signature
        value, is the unsigned attribute 1.3.6.1.4.1.311.3.3.1, as
        `osslsigncode add -ts` puts it.
        """
        return self.stamped("untimestamped")

    def stamped(self, base, at=None, work=None):
        signature = self.signature(base)
        token = self.timestamp_token(_signer_info(signature)["signature"].native, at,
                                     work or ("tsa" if at is None else "tsa-" + base))
        stamped = _with_unsigned_attributes(signature, _attribute(TIMESTAMP_TOKEN_OID, token))
        return with_signature(self.files["unsigned"], stamped)

    def self_signed(self):
        """Signed by other, self-signed and no kin of root: the foreign signer."""
        return self.sign("unsigned", "self_signed", "other")

    def decoy(self):
        """good, with a decoy certificate placed before the leaf in the signature.

        The decoy has the leaf's subject, issuer name and serial number but
        a key of its own, and is signed by the intermediate: its chain holds,
        but its key does not verify the signer's signature; the real leaf's
        does.
        """
        signature = self.signature("good")
        ders = _certificates(signature)
        leaf = self.pki.der("leaf")
        at = ders.index(leaf)
        return with_signature(self.files["unsigned"], _with_certificates(
            signature, ders[:at] + [self.pki.der("decoy_certificate")] + ders[at:]))

    def unknown_digest_list(self):
        """good, with SignedData's digestAlgorithms the one unknown 1.2.3.4.5.6.7."""
        unknown = _tlv(0x30, core.ObjectIdentifier(UNKNOWN_DIGEST_OID).dump()
                       + core.Null().dump())
        return with_signature(self.files["unsigned"], _with_signed_data(
            self.signature("good"), digest_algorithms=_tlv(0x31, unknown)))

    def second_unsigned_block(self):
        """good, its SignerInfo ending in a second [1] unsigned-attributes block.

        The block holds one attribute 1.3.6.1.4.1.311.2.4.1 (nested
        signature) whose value is self_signed's whole ContentInfo, another
        valid signature of the same file.
        """
        signature = self.signature("good")
        info = _signer_info(signature).dump()
        block = _tlv(0xA1, _attribute(NESTED_SIGNATURE_OID, self.signature("self_signed")))
        return with_signature(self.files["unsigned"], _with_signer_info(
            signature, _tlv(0x30, _contents(info) + block)))

    def nested(self):
        """good with self_signed's signer nested in it by `osslsigncode sign -nest`.

        The nested signature is a 1.3.6.1.4.1.311.2.4.1 attribute beside the
        timestamp in the one unsigned-attributes block: two signatures.
        """
        return self.sign("good", "nested", "other", "-nest")

    def forged_countersignature(self, when=FORGED_SIGNING_TIME):
        """untimestamped with a PKCS #9 countersignature nobody vouches for.

        The countersignature (unsigned attribute 1.2.840.113549.1.9.6) is a
        SignerInfo by a throwaway key whose self-signed certificate
        "CN=Mevane test TSA" (forged_tsa) is valid from 2015-01-01 and is
        added to the signature's certificates. Its signed attributes:
        contentType id-data, signingTime FORGED_SIGNING_TIME (when make()
        was imported), messageDigest the SHA-256 of the outer signature
        value; its own signature over them verifies with forged_tsa's key.
        Its algorithms are written as osslsigncode writes the signer's.
        """
        signature = self.signature("untimestamped")
        key = self.pki.keys["forged_tsa"]
        cert = asn1_x509.Certificate.load(self.pki.der("forged_tsa"))
        outer_value = _signer_info(signature)["signature"].native
        signed_attributes = cms.CMSAttributes([
            {"type": "content_type", "values": ["data"]},
            {"type": "signing_time", "values": [cms.Time({"utc_time": when})]},
            {"type": "message_digest", "values": [hashlib.sha256(outer_value).digest()]},
        ]).dump()
        assert signed_attributes[0] == 0x31
        sid = cms.IssuerAndSerialNumber({
            "issuer": cert["tbs_certificate"]["issuer"],
            "serial_number": cert["tbs_certificate"]["serial_number"]})
        countersignature = _tlv(0x30, b"".join([
            core.Integer(1).dump(),
            sid.dump(),
            cms.DigestAlgorithm({"algorithm": "sha256", "parameters": core.Null()}).dump(),
            b"\xa0" + signed_attributes[1:],            # [0] IMPLICIT SET OF
            _signature_algorithm(key),
            core.OctetString(_sign_bytes(key, signed_attributes)).dump(),
        ]))
        signature = _with_certificates(
            signature, _certificates(signature) + [self.pki.der("forged_tsa")])
        return with_signature(self.files["unsigned"], _with_unsigned_attributes(
            signature, _attribute(COUNTERSIGNATURE_OID, countersignature)))

    def edited_leaf_name(self):
        """good, the leaf in the signature renamed "CN=Mevane test signer EDITED".

        The certificate is encoded again with the new subject but its
        signature is left as it was (edited_leaf): the leaf's key still
        verifies the signer's signature, the intermediate's signature on the
        certificate no longer holds.
        """
        signature = self.signature("good")
        ders = _certificates(signature)
        leaf = self.pki.der("leaf")
        ders[ders.index(leaf)] = self.pki.der("edited_leaf")
        return with_signature(self.files["unsigned"], _with_certificates(signature, ders))

    def short_win_certificate(self):
        """good, the WIN_CERTIFICATE's dwLength set to 8 (a header alone)."""
        data = bytearray(self.files["good"])
        offset, _ = certificate_table(data)
        struct.pack_into("<I", data, offset, 8)
        return with_checksum(data)

    def padded_table(self):
        """good, 4 KiB more in its certificate table after the signature.

        The bytes are four copies of the unsigned tiny PE, an executable
        smuggled where the signed digest does not reach; data directory 4's
        size covers them, the WIN_CERTIFICATE's dwLength stays as it was.
        """
        blob = self.files["unsigned"] * (4096 // len(self.files["unsigned"]))
        data = bytearray(self.files["good"] + blob)
        offset, size = certificate_table(data)
        struct.pack_into("<II", data, _directory_offset(data, 4), offset, size + len(blob))
        return with_checksum(data)

    def digest_mismatch(self):
        """good, the code section's first byte (ret) flipped after signing."""
        data = bytearray(self.files["good"])
        data[tiny_pe.CODE_OFFSET] ^= 0xFF
        return with_checksum(data)

    def old_countersignature(self):
        """forged_countersignature, its signingTime before the signer's certificate.

        OLD_SIGNING_TIME, 2015-01-01 12:00 UTC."""
        return self.forged_countersignature(OLD_SIGNING_TIME)

    def stamped_1990(self):
        """good, its token dated before the signer's certificate was made.

        Made by `openssl ts` under faketime at STAMP_1990, 1990-01-01 00:00:00 UTC."""
        return self.stamped("untimestamped", STAMP_1990)

    def expired_untimestamped(self):
        """Signed by expired_leaf, a leaf whose life ended ten days ago."""
        return self.sign("unsigned", "expired_untimestamped", "expired_leaf")

    def expired_stamped(self):
        """expired_untimestamped, with a token by tsa dated inside expired_leaf's life.

        Made by `openssl ts` under faketime, twenty days ago."""
        return self.stamped("expired_untimestamped", _now() - datetime.timedelta(days=20))

    def expired_stamped_now(self):
        """expired_untimestamped, with a token by tsa dated now, after its notAfter.

        expired_leaf's life ended ten days ago."""
        return self.stamped("expired_untimestamped", work="tsa-expired-now")

    def edge_untimestamped(self):
        """Signed by edge_leaf, whose life is EDGE_NOT_BEFORE to EDGE_NOT_AFTER.

        It began five days ago and ended two days ago, each to the second."""
        return self.sign("unsigned", "edge_untimestamped", "edge_leaf")

    def stamped_at_not_before(self):
        """edge_untimestamped, stamped by tsa at edge_leaf's notBefore second."""
        return self.stamped("edge_untimestamped", EDGE_NOT_BEFORE, "tsa-not-before")

    def stamped_before_not_after(self):
        """edge_untimestamped, stamped by tsa one second before edge_leaf's notAfter."""
        return self.stamped("edge_untimestamped", EDGE_NOT_AFTER - datetime.timedelta(seconds=1),
                            "tsa-before-not-after")

    def stamped_at_not_after(self):
        """edge_untimestamped, stamped by tsa at edge_leaf's notAfter second.

        OpenSSL counts the certificate expired then."""
        return self.stamped("edge_untimestamped", EDGE_NOT_AFTER, "tsa-not-after")

    def sha1_signed(self):
        """unsigned, signed by leaf with SHA-1."""
        return self.sign("unsigned", "sha1_signed", "leaf", digest="sha1")

    def dual(self):
        """sha1_signed with a SHA-256 signature by leaf nested in it: a dual signature.

        Nested by `osslsigncode sign -nest`, as `signtool /as` lays it."""
        return self.sign("sha1_signed", "dual", "leaf", "-nest")

    def sbsigned(self):
        """unsigned, signed by leaf with sbsign, whose dwLength counts no padding.

        osslsigncode counts it. Signed again while the signature needs none
        (an ECDSA signature's length varies). The signature holds the leaf alone."""
        target = os.path.join(self.folder, "sbsigned.exe.made")
        data = None
        while data is None or len(signature_der(data)) % 8 == 0:
            self.run("sbsign", "--key", self.pki.paths["leaf_key"], "--cert",
                     self.pki.paths["leaf"], "--output", target, self.path("unsigned"))
            with open(target, "rb") as made:
                data = made.read()
        return data

    def huge_oid(self):
        """unsigned with a WIN_CERTIFICATE holding a ContentInfo of one huge OID.

        The ContentInfo is SEQUENCE { OBJECT IDENTIFIER } whose content is
        256 KiB: 0x81 repeated, ending 0x01 (a single arc of ~1.8 million
        bits); revision 0x0200, type 0x0002.
        """
        oid = _tlv(0x06, b"\x81" * (256 * 1024 - 1) + b"\x01")
        return with_signature(self.files["unsigned"], _tlv(0x30, oid))


FIXTURES = [
    "unsigned", "untimestamped", "good", "self_signed", "decoy",
    "unknown_digest_list", "second_unsigned_block", "nested",
    "forged_countersignature", "edited_leaf_name", "short_win_certificate",
    "padded_table", "digest_mismatch", "huge_oid", "old_countersignature", "stamped_1990",
    "expired_untimestamped", "expired_stamped", "sbsigned", "expired_stamped_now",
    "edge_untimestamped", "stamped_at_not_before", "stamped_before_not_after",
    "stamped_at_not_after", "sha1_signed", "dual",
]

DESCRIPTIONS = {name: getattr(_Maker, name).__doc__.strip().splitlines()[0]
                for name in FIXTURES}


def _make_pki(pki):
    root_key, intermediate_key, leaf_key = pki.key(), pki.key(), pki.key()
    # The authorities' lives began before expired_leaf's.
    early = _now() - datetime.timedelta(days=90)
    pki.certificate("root", "Mevane test root", root_key, ca=True, not_before=early)
    pki.certificate("intermediate", "Mevane test intermediate", intermediate_key,
                    issuer="root", ca=True, not_before=early)
    leaf = pki.certificate("leaf", "Mevane test signer", leaf_key, issuer="intermediate",
                           usage=ExtendedKeyUsageOID.CODE_SIGNING)
    pki.paths["leaf_chain"] = pki.write("leaf_chain.pem", b"".join(
        pki.certs[name].public_bytes(serialization.Encoding.PEM)
        for name in ("leaf", "intermediate")))
    pki.certificate("tsa", "Mevane test TSA", pki.key(), issuer="root",
                    usage=ExtendedKeyUsageOID.TIME_STAMPING, usage_critical=True, not_before=early)
    pki.certificate("expired_leaf", "Mevane test signer, expired", pki.key(), issuer="intermediate",
                    usage=ExtendedKeyUsageOID.CODE_SIGNING,
                    not_before=_now() - datetime.timedelta(days=60),
                    not_after=_now() - datetime.timedelta(days=10))
    pki.paths["expired_leaf_chain"] = pki.write("expired_leaf_chain.pem", b"".join(
        pki.certs[name].public_bytes(serialization.Encoding.PEM)
        for name in ("expired_leaf", "intermediate")))
    pki.certificate("edge_leaf", "Mevane test signer, at its edges", pki.key(),
                    issuer="intermediate", usage=ExtendedKeyUsageOID.CODE_SIGNING,
                    not_before=EDGE_NOT_BEFORE, not_after=EDGE_NOT_AFTER)
    pki.paths["edge_leaf_chain"] = pki.write("edge_leaf_chain.pem", b"".join(
        pki.certs[name].public_bytes(serialization.Encoding.PEM)
        for name in ("edge_leaf", "intermediate")))
    pki.certificate("other", "Someone else", pki.key(),
                    usage=ExtendedKeyUsageOID.CODE_SIGNING)

    # The leaf's double: same subject, issuer and serial, another key.
    pki.certificate("decoy_certificate", None, pki.key(), issuer="intermediate",
                    usage=ExtendedKeyUsageOID.CODE_SIGNING, serial=leaf.serial_number,
                    subject=leaf.subject)
    # The throwaway authority of the forged countersignature.
    pki.certificate("forged_tsa", "Mevane test TSA", pki.key(),
                    usage=ExtendedKeyUsageOID.TIME_STAMPING, usage_critical=True,
                    not_before=datetime.datetime(2015, 1, 1, tzinfo=datetime.timezone.utc))
    # The leaf renamed, its issuer's signature left as it was.
    edited = asn1_x509.Certificate.load(pki.der("leaf"))
    tbs = _replace_fields(edited["tbs_certificate"], subject=asn1_x509.Name.build(
        {"common_name": "Mevane test signer EDITED"}).dump())
    pki.add("edited_leaf", _replace_fields(edited, tbs_certificate=tbs))


def make(folder, key_type="ec", osslsigncode=None):
    """Makes the PKI and every fixture in folder; returns their paths.

    Entries (paths): root, intermediate, leaf, leaf_chain (leaf then
    intermediate), tsa, expired_leaf, expired_leaf_chain, edge_leaf,
    edge_leaf_chain, other,
    decoy_certificate, forged_tsa, edited_leaf (PEM certificates); root_key,
    intermediate_key, leaf_key, tsa_key, expired_leaf_key, edge_leaf_key, other_key,
    decoy_certificate_key, forged_tsa_key (PEM PKCS #8 keys);
    one NAME.exe for each NAME of FIXTURES. .sha256[NAME] is the SHA-256 of
    each certificate's DER, in hex. The subfolder tsa holds the time-stamp
    query, token and `openssl ts` configuration good's timestamp came from.
    """
    os.makedirs(folder, exist_ok=True)
    maker = _Maker(folder, key_type,
                   osslsigncode or os.environ.get("OSSLSIGNCODE") or "osslsigncode")
    _make_pki(maker.pki)
    fixtures = Fixtures(maker.pki.paths)
    for name in FIXTURES:
        data = getattr(maker, name)()
        maker.files[name] = data
        with open(maker.path(name), "wb") as out:
            out.write(data)
        fixtures[name] = maker.path(name)
    fixtures.sha256 = dict(maker.pki.sha256)
    return fixtures
