#!/usr/bin/python3
"""A look at the fixtures of signatures.py, run by hand; not a CI test.

    /usr/bin/python3 tests/release/signatures_check.py [--rsa] [--maker OSSLSIGNCODE]

Makes the fixtures in a temporary folder (with the osslsigncode on PATH,
or --maker's) and prints how long that took; checks with cryptography and
asn1crypto that each doctored file is the one its docstring describes;
then prints, for each fixture and each osslsigncode found (2.9 at
/usr/bin/osslsigncode, and 2.5 where $OSSLSIGNCODE_25 names one, e.g. one
unpacked from Debian 12's package with dpkg-deb -x), the exit status and last Succeeded or Failed of

    osslsigncode verify -CAfile root.pem -TSA-CAfile root.pem -in FILE

with the line of its output that best says what failed, or how the
timestamp fared: osslsigncode ends with 0 also when only the timestamp
fails to verify. Two more rows trust other and forged_tsa instead, to show
those signatures hold in themselves. Last, extract-signature,
remove-signature, attach-signature and sign are run on good and unsigned.
Ends with 1 if a check of the fixtures themselves failed.
"""

import argparse
import datetime
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile
import time

from asn1crypto import cms, tsp
from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import signatures  # noqa: E402
import tiny_pe  # noqa: E402

VERSIONS = [("2.9", "/usr/bin/osslsigncode"),
            ("2.5", os.environ.get("OSSLSIGNCODE_25", ""))]

failures = []


def check(what, ok):
    print("  %-4s %s" % ("ok" if ok else "FAIL", what))
    if not ok:
        failures.append(what)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def verifies(public_key, signature, data):
    try:
        if isinstance(public_key, rsa.RSAPublicKey):
            public_key.verify(signature, data, padding.PKCS1v15(), hashes.SHA256())
        else:
            public_key.verify(signature, data, ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def cert(path):
    return x509.load_pem_x509_certificate(read(path))


def signer_info(data):
    info = signatures._signer_info(signatures.signature_der(data))
    return info, b"\x31" + info["signed_attrs"].dump()[1:]


def image_fields(data):
    """data's bytes before the certificate table, checksum and directory 4 zeroed."""
    offset, _ = signatures.certificate_table(data)
    image = bytearray(data[:offset])
    at = signatures._checksum_offset(data)
    image[at:at + 4] = bytes(4)
    at = signatures._directory_offset(data, 4)
    image[at:at + 8] = bytes(8)
    return bytes(image)


def differences(a, b):
    return [i for i in range(max(len(a), len(b)))
            if i >= len(a) or i >= len(b) or a[i] != b[i]]


def check_fixtures(f):
    files = {name: read(f[name]) for name in signatures.FIXTURES}
    good = files["good"]
    checksum_at = signatures._checksum_offset(good)
    directory_at = signatures._directory_offset(good, 4)
    table_at, _ = signatures.certificate_table(good)
    good_signature = signatures.signature_der(good)

    print("fixtures themselves:")
    check("unsigned is tiny_pe's image", files["unsigned"] == tiny_pe.image())
    check("every signed file's checksum holds", all(
        struct.unpack_from("<I", data, checksum_at)[0] == signatures.pe_checksum(data)
        for name, data in files.items() if name != "unsigned"))
    check("reading good's signature and writing it again changes no byte",
          signatures._with_signed_data(good_signature) == good_signature
          and signatures._replace_fields(signer_info(good)[0]) == signer_info(good)[0].dump()
          and signatures.with_signature(files["unsigned"], good_signature) == good)
    check("the signed files have unsigned's image, differing only in checksum and directory 4",
          all(image_fields(data) == image_fields(good) for name, data in files.items()
              if name not in ("unsigned", "digest_mismatch", "huge_oid")))

    leaf, intermediate = cert(f.leaf), cert(f.intermediate)
    info, signed = signer_info(good)
    check("good: the leaf's key verifies the signer's signature",
          verifies(leaf.public_key(), info["signature"].native, signed))
    token = [a for a in info["unsigned_attrs"]
             if a["type"].dotted == signatures.TIMESTAMP_TOKEN_OID][0]["values"][0]
    tst = tsp.TSTInfo.load(token["content"]["encap_content_info"]["content"].contents).native
    check("good: the token's imprint is the SHA-256 of the signature value",
          tst["message_imprint"]["hashed_message"]
          == hashlib.sha256(info["signature"].native).digest())

    certs = signatures._certificates(signatures.signature_der(files["decoy"]))
    decoy = cert(f.decoy_certificate)
    check("decoy: the decoy stands right before the leaf, same issuer and serial",
          certs.index(read_der(f.decoy_certificate)) + 1 == certs.index(read_der(f.leaf))
          and decoy.issuer == leaf.issuer and decoy.serial_number == leaf.serial_number)
    info, signed = signer_info(files["decoy"])
    check("decoy: the leaf's key verifies the signer's signature, the decoy's does not",
          verifies(leaf.public_key(), info["signature"].native, signed)
          and not verifies(decoy.public_key(), info["signature"].native, signed))
    check("decoy: the intermediate's signature on the decoy holds",
          verifies(intermediate.public_key(), decoy.signature, decoy.tbs_certificate_bytes))

    algorithms = signatures._signed_data(
        signatures.signature_der(files["unknown_digest_list"]))["digest_algorithms"]
    check("unknown_digest_list: one digest algorithm, 1.2.3.4.5.6.7",
          [a["algorithm"].dotted for a in algorithms] == [signatures.UNKNOWN_DIGEST_OID])

    der = signatures.signature_der(files["second_unsigned_block"])
    block = signatures._tlv(0xA1, signatures._attribute(
        signatures.NESTED_SIGNATURE_OID, signatures.signature_der(files["self_signed"])))
    check("second_unsigned_block: good's SignerInfo, then a [1] holding self_signed's",
          signatures._contents(signatures._signer_info(good_signature).dump()) + block in der
          and 0 <= len(der) - len(good_signature) - len(block) <= 8)   # lengths' growth

    info, _ = signer_info(files["nested"])
    check("nested: the timestamp and a nested signature in one unsigned block",
          sorted(a["type"].dotted for a in info["unsigned_attrs"])
          == sorted([signatures.TIMESTAMP_TOKEN_OID, signatures.NESTED_SIGNATURE_OID]))

    info, _ = signer_info(files["forged_countersignature"])
    counter = cms.SignerInfo.load(info["unsigned_attrs"][0]["values"][0].dump())
    forged = cert(f.forged_tsa)
    counter_signed = b"\x31" + counter["signed_attrs"].dump()[1:]
    attributes = {a["type"].native: a["values"][0].native for a in counter["signed_attrs"]}
    check("forged_countersignature: its signature verifies with forged_tsa's key",
          verifies(forged.public_key(), counter["signature"].native, counter_signed))
    check("forged_countersignature: messageDigest, signingTime, contentType as told",
          attributes["message_digest"] == hashlib.sha256(info["signature"].native).digest()
          and attributes["signing_time"] == signatures.FORGED_SIGNING_TIME
          and attributes["content_type"] == "data")
    check("forged_countersignature: forged_tsa in the certificates, after the others",
          signatures._certificates(signatures.signature_der(files["forged_countersignature"]))
          == signatures._certificates(signatures.signature_der(files["untimestamped"]))
          + [read_der(f.forged_tsa)])

    edited = cert(f.edited_leaf)
    info, signed = signer_info(files["edited_leaf_name"])
    check("edited_leaf_name: subject edited, issuer, serial, key and signature kept",
          edited.subject.rfc4514_string() == "CN=Mevane test signer EDITED"
          and edited.issuer == leaf.issuer and edited.serial_number == leaf.serial_number
          and edited.signature == leaf.signature
          and edited.public_key().public_numbers() == leaf.public_key().public_numbers())
    check("edited_leaf_name: the leaf's key verifies the signer, the intermediate's "
          "signature on the edited leaf fails",
          verifies(edited.public_key(), info["signature"].native, signed)
          and not verifies(intermediate.public_key(), edited.signature,
                           edited.tbs_certificate_bytes)
          and read_der(f.edited_leaf) in signatures._certificates(
              signatures.signature_der(files["edited_leaf_name"])))

    check("short_win_certificate: good but for dwLength 8 (and the checksum)",
          set(differences(good, files["short_win_certificate"]))
          <= set(range(checksum_at, checksum_at + 4)) | set(range(table_at, table_at + 4))
          and struct.unpack_from("<I", files["short_win_certificate"], table_at)[0] == 8)
    padded = files["padded_table"]
    check("padded_table: good, 4 KiB appended, directory 4's size grown by as much",
          padded[:len(good)][:checksum_at] == good[:checksum_at]
          and padded[checksum_at + 4:directory_at + 4] == good[checksum_at + 4:directory_at + 4]
          and padded[directory_at + 8:len(good)] == good[directory_at + 8:]
          and len(padded) == len(good) + 4096
          and signatures.certificate_table(padded)[1]
          == signatures.certificate_table(good)[1] + 4096)
    changed = set(differences(good, files["digest_mismatch"]))
    check("digest_mismatch: good but for the code's byte (and the checksum)",
          tiny_pe.CODE_OFFSET in changed
          and changed <= set(range(checksum_at, checksum_at + 4)) | {tiny_pe.CODE_OFFSET})
    def stamp_time(name):
        attribute = signer_info(files[name])[0]["unsigned_attrs"][0]
        value = attribute["values"][0]
        if attribute["type"].dotted == signatures.COUNTERSIGNATURE_OID:
            return {a["type"].native: a["values"][0].native
                    for a in value["signed_attrs"]}["signing_time"]
        return tsp.TSTInfo.load(value["content"]["encap_content_info"]["content"].contents
                                )["gen_time"].native
    expired = cert(f.expired_leaf)
    check("old_countersignature, stamped_1990: dated 2015-01-01 12:00, 1990-01-01 00:00",
          (stamp_time("old_countersignature"), stamp_time("stamped_1990"))
          == (signatures.OLD_SIGNING_TIME, signatures.STAMP_1990))
    check("expired_stamped: expired_leaf's life is over, the stamp lies within it",
          expired.not_valid_after < datetime.datetime.utcnow() and expired.not_valid_before
          < stamp_time("expired_stamped").replace(tzinfo=None) < expired.not_valid_after)
    edge = cert(f.edge_leaf)
    check("edge_leaf: its life from EDGE_NOT_BEFORE to EDGE_NOT_AFTER, to the second",
          (edge.not_valid_before, edge.not_valid_after) == (
              signatures.EDGE_NOT_BEFORE.replace(tzinfo=None),
              signatures.EDGE_NOT_AFTER.replace(tzinfo=None)))
    check("stamped_at_not_before, stamped_before_not_after, stamped_at_not_after: stamped at "
          "edge_leaf's notBefore, the second before its notAfter, and its notAfter",
          [stamp_time(name) for name in ("stamped_at_not_before", "stamped_before_not_after",
                                         "stamped_at_not_after")]
          == [signatures.EDGE_NOT_BEFORE, signatures.EDGE_NOT_AFTER - datetime.timedelta(seconds=1),
              signatures.EDGE_NOT_AFTER])
    check("expired_stamped_now: stamped after expired_leaf's notAfter",
          stamp_time("expired_stamped_now").replace(tzinfo=None) > expired.not_valid_after)
    info, _ = signer_info(files["dual"])
    nested = [a for a in info["unsigned_attrs"]
              if a["type"].dotted == signatures.NESTED_SIGNATURE_OID]
    check("dual: a SHA-1 signer, a SHA-256 signature nested in its unsigned attributes",
          info["digest_algorithm"]["algorithm"].native == "sha1" and len(nested) == 1
          and cms.ContentInfo.load(nested[0]["values"][0].dump())["content"]["signer_infos"][0][
              "digest_algorithm"]["algorithm"].native == "sha256")
    sbsigned = files["sbsigned"]
    length = struct.unpack_from("<I", sbsigned, signatures.certificate_table(sbsigned)[0])[0]
    check("sbsigned: dwLength 8 + the signature, without its padding of 1 to 7 bytes",
          length == 8 + len(signatures.signature_der(sbsigned))
          and 0 < signatures.certificate_table(sbsigned)[1] - length < 8)

    huge = signatures.signature_der(files["huge_oid"])
    oid = signatures._contents(huge)
    check("huge_oid: SEQUENCE { OID of 256 KiB: 0x81..., 0x01 }",
          oid[0] == 0x06 and signatures._contents(oid) == b"\x81" * (256 * 1024 - 1) + b"\x01"
          and signatures._tlv_at(huge, 0) == huge)


def read_der(path):
    return cert(path).public_bytes(serialization.Encoding.DER)


SAYS = re.compile(r"error|fail|mismatch|invalid|unable|corrupt|no signature", re.I)
SAYS_LITTLE = re.compile(r"^(Failed|PKCS7_verify error|CMS_verify error|Signature verification: "
                         r"failed|Failed (signing|timestamp)"
                         r" certificate chain retrieved from the signature:)$")
OPENSSL_ERROR = re.compile(r"^[0-9A-F]+:error:[0-9A-F]+:[^:]*:([^:]*):([^:]*):[^:]*:\d+:(.*)$")


def verify(binary, f, name, ca="root", tsa_ca="root"):
    """osslsigncode verify's exit status, last line and what it says failed."""
    done = subprocess.run([binary, "verify", "-CAfile", f[ca], "-TSA-CAfile", f[tsa_ca],
                           "-in", f[name]], capture_output=True, timeout=60)
    lines = [line.strip() for line in (done.stdout + done.stderr).decode(
        errors="replace").splitlines() if line.strip()]
    said = []
    for line in lines:
        error = OPENSSL_ERROR.match(line)
        if error:
            said.append("(openssl) %s: %s %s" % error.groups())
        elif SAYS.search(line) and not SAYS_LITTLE.match(line):
            said.append(line)
    # osslsigncode's own words first, then OpenSSL's, then the timestamp's
    said.sort(key=lambda line: (line.startswith("Warning"), line.startswith("(openssl)")))
    timestamp = [line for line in lines if "Timestamp Server Signature verification" in line]
    if timestamp and timestamp[0].endswith("failed"):
        said.insert(0, timestamp[0])
    said += timestamp + [line for line in lines if line == "Timestamp is not available"]
    verdicts = [line for line in done.stdout.decode(errors="replace").split()
                if line in ("Succeeded", "Failed")]
    verdict = verdicts[-1] if verdicts else "?"
    return done.returncode, verdict, said[0].strip() if said else ""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rsa", action="store_true", help="RSA 2048 keys, not P-256")
    parser.add_argument("--maker", help="the osslsigncode that signs the fixtures")
    arguments = parser.parse_args()
    versions = [(v, b) for v, b in VERSIONS if os.path.exists(b)]

    with tempfile.TemporaryDirectory() as folder:
        started = time.monotonic()
        f = signatures.make(folder, key_type="rsa" if arguments.rsa else "ec",
                            osslsigncode=arguments.maker)
        print("made in %.2f s (%s keys, signed by %s)" % (
            time.monotonic() - started, "RSA 2048" if arguments.rsa else "P-256",
            arguments.maker or os.environ.get("OSSLSIGNCODE") or "osslsigncode"))

        check_fixtures(f)

        print("\nosslsigncode verify -CAfile root.pem -TSA-CAfile root.pem:")
        rows = [(name, "root", "root") for name in signatures.FIXTURES]
        rows += [("self_signed", "other", "root"), ("forged_countersignature", "root",
                                                     "forged_tsa")]
        for name, ca, tsa_ca in rows:
            label = name if (ca, tsa_ca) == ("root", "root") else \
                "%s (-CAfile %s -TSA-CAfile %s)" % (name, ca, tsa_ca)
            print("%s: %s" % (label, signatures.DESCRIPTIONS[name]))
            for version, binary in versions:
                status, verdict, said = verify(binary, f, name, ca, tsa_ca)
                print("    %s exit %d %-10s %s" % (version, status, verdict, said[:140]))

        print("\nthe other commands, on good and unsigned:")
        for version, binary in versions:
            work = tempfile.mkdtemp(dir=folder)
            out = lambda name: os.path.join(work, name)  # noqa: E731
            steps = [
                ["extract-signature", "-in", f.good, "-out", out("good.sig")],
                ["remove-signature", "-in", f.good, "-out", out("removed.exe")],
                ["attach-signature", "-sigin", out("good.sig"), "-CAfile", f.root,
                 "-TSA-CAfile", f.root, "-in", f.unsigned, "-out", out("attached.exe")],
                ["sign", "-certs", f.leaf_chain, "-key", f.leaf_key, "-h", "sha256",
                 "-n", "Mevane", "-in", f.unsigned, "-out", out("signed.exe")],
            ]
            for step in steps:
                done = subprocess.run([binary] + step, capture_output=True)
                check("%s %s" % (version, step[0]), done.returncode == 0)
            check("%s attach-signature of good's extracted signature gives good" % version,
                  read(out("attached.exe")) == read(f.good))
            check("%s remove-signature of good gives unsigned, but for its checksum" % version,
                  set(differences(read(out("removed.exe")), read(f.unsigned)))
                  <= set(range(tiny_pe.CHECKSUM_OFFSET, tiny_pe.CHECKSUM_OFFSET + 4)))

    if failures:
        print("\n%d check(s) of the fixtures failed" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
