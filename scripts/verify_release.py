"""Checks that a release is, byte for byte, what build.sh makes of its commit.

Run through scripts/verify-release.sh, which installs what it needs:

    verify_release.py FOLDER... [--signer SHA256]

Each FOLDER holds what build.sh left in dist/: BUILDINFO, SHA256SUMS, and
Mevane.exe, Mevane.zip or both. Several folders are checked one after
another, each on its own, but a commit is built once for all of them. All
of it is outside input, perhaps made to pass, so:
- each of those four files is opened once, without following a link and
  without blocking, checked on that descriptor to be a regular file within
  its bound, and read from there; FOLDER is never written to, and anything
  else in it is listed as not examined;
- SHA256SUMS may list only those files, each once, and must cover each
  one present; BUILDINFO must have exactly the form build.sh writes;
- only a commit that a tag, a local branch or the remote's default branch
  holds is built, as an unprivileged user when run as root, without the
  network where the system allows it, away from the terminal;
- each launcher must be that build, unsigned or with one Authenticode
  signature that verifies over it (its signer and timestamp are shown);
- the ZIP must be, byte for byte, what scripts/pack-zip.sh packs from that
  launcher and the ZIP's own player and SWF file.

Exit status 0 when all of that holds (for every folder); 1 with the reason
when anything does not or cannot be checked; 2 for a usage error.
"""

import errno
import hashlib
import os
import pwd
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import zlib

MAX_TEXT = 64 << 10
MAX_LAUNCHER = 16 << 20
MAX_ZIP = 1 << 30
RELEASE_FILES = {'BUILDINFO': MAX_TEXT, 'SHA256SUMS': MAX_TEXT,
                 'Mevane.exe': MAX_LAUNCHER, 'Mevane.zip': MAX_ZIP}
ZIP_NAMES = ('Mevane.exe', 'lecteur/ruffle.exe', 'lecteur/Mevane2015.swf')
SCRIPTS = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(SCRIPTS)
# The launchers built in this run, by (commit, SOURCE_DATE_EPOCH).
REBUILT = {}


class Refused(Exception):
    """The release is not the build of its commit, or cannot be checked."""


def shown(text, limit=160):
    """Outside text as it may be printed: printable ASCII only, bounded."""
    if isinstance(text, bytes):
        text = text.decode('utf-8', 'replace')
    return ''.join(c if ' ' <= c <= '~' else '?' for c in text[:limit])


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def package_version(package):
    """The installed version of a Debian package, as packages.sh tells it."""
    return run('bash', '-c', '. "$1" && package_version "$2"', '-',
               os.path.join(SCRIPTS, 'packages.sh'), package).stdout.strip()


def listed(lines, what='more'):
    """The first ten of lines, then how many more, one to a line."""
    more = [f'  and {len(lines) - 10} {what}'] if len(lines) > 10 else []
    return '\n'.join(lines[:10] + more)


# --- the release's files -----------------------------------------------------

def take(folder_fd, name, limit, to):
    """Copies FOLDER/name to `to` from one descriptor; None when absent."""
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC
    try:
        fd = os.open(name, flags, dir_fd=folder_fd)
    except FileNotFoundError:
        return None
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise Refused(f'{name} is a symbolic link; the files of a release are plain files, '
                          'and nothing outside the folder is read')
        raise Refused(f'{name} cannot be opened: {e.strerror}')
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            kind = 'a folder' if stat.S_ISDIR(st.st_mode) else 'not a plain file'
            raise Refused(f'{name} is {kind}; the files of a release are plain files')
        if st.st_size > limit:
            raise Refused(f'{name} is {st.st_size} bytes, more than a release\'s {name} can be '
                          f'({limit}); it is not read')
        digest, size = hashlib.sha256(), 0
        with open(to, 'wb') as out:
            while size <= limit:
                block = os.read(fd, 1 << 20)
                if not block:
                    break
                size += len(block)
                digest.update(block)
                out.write(block)
        if size > limit:
            raise Refused(f'{name} grew beyond {limit} bytes while it was read')
        return digest.hexdigest()
    finally:
        os.close(fd)


def check_sums(text, present):
    sums, strays = {}, []
    lines = text.split('\n')
    if lines[-1] == '':
        lines.pop()
    for number, line in enumerate(lines, 1):
        m = re.fullmatch(r'([0-9a-f]{64}) [ *](BUILDINFO|Mevane\.exe|Mevane\.zip)', line)
        if not m:
            strays.append(f'  line {number}: {shown(line)}')
        elif m[2] in sums:
            raise Refused(f'SHA256SUMS lists {m[2]} more than once')
        else:
            sums[m[2]] = m[1]
    if strays:
        raise Refused('SHA256SUMS has lines that are not the checksum of BUILDINFO, Mevane.exe '
                      'or Mevane.zip, the only files of a release; they were not followed:\n'
                      + listed(strays))
    failed = []
    for name, digest in present.items():
        if name not in sums:
            raise Refused(f'SHA256SUMS does not cover {name}')
        if sums[name] != digest:
            failed.append(f'{name}: FAILED')
    if failed:
        raise Refused('SHA256SUMS does not match:\n' + '\n'.join(failed))


BUILDINFO_FIELDS = (
    ('Commit', r'[0-9a-f]{40}|[0-9a-f]{64}'),
    ('Uncommitted changes', r'yes|no'),
    ('SOURCE_DATE_EPOCH', r'[0-9]{1,12}'),
)
PACKAGE_LINE = r'Package: ([a-z0-9][a-z0-9+.-]+) ([0-9A-Za-z.+~:-]+|not installed|unknown)'


def parse_buildinfo(data):
    """The fields of a BUILDINFO exactly as build.sh writes it, or Refused."""
    if re.search(rb'[^\x20-\x7e\n]', data) or not data.endswith(b'\n'):
        raise Refused('BUILDINFO is not what build.sh writes: it holds bytes other than printable '
                      'ASCII text in lines that each end with a newline')
    lines = data.decode('ascii')[:-1].split('\n')
    info = {}
    for number, (field, pattern) in enumerate(BUILDINFO_FIELDS, 1):
        line = lines[number - 1] if number <= len(lines) else ''
        m = re.fullmatch(re.escape(field) + ': (.*)', line)
        if not m or not re.fullmatch(pattern, m[1]):
            if field == 'Commit':
                raise Refused(f'BUILDINFO names no commit (Commit: {shown(m[1]) if m else "missing"})')
            raise Refused(f'BUILDINFO line {number} is not what build.sh writes there '
                          f'("{field}: ..."): "{shown(line)}"')
        info[field] = m[1]
    packages = {}
    for number, line in enumerate(lines[3:], 4):
        m = re.fullmatch(PACKAGE_LINE, line)
        if not m:
            raise Refused(f'BUILDINFO line {number} is not what build.sh writes there '
                          f'("Package: NAME VERSION"): "{shown(line)}"')
        if m[1] in packages:
            raise Refused(f'BUILDINFO records package {m[1]} twice')
        packages[m[1]] = m[2]
    if not packages:
        raise Refused('BUILDINFO records no package, which every build.sh records')
    info['packages'] = packages
    return info


# --- the ZIP -------------------------------------------------------------------

def zip_entries(data):
    """Reads the ZIP's structure. Returns (entries, findings): the three
    entries by name, each (method, crc, compressed size, size, where its
    data begins), and every way in which the archive is not one that
    pack-zip.sh writes. Refuses an archive without exactly those three."""
    findings, strays, entries = [], [], {}
    eocd = data.rfind(b'PK\x05\x06', max(0, len(data) - 22 - 65535))
    if eocd < 0 or eocd + 22 > len(data):
        raise Refused('Mevane.zip cannot be read as a ZIP archive: it has no end of central '
                      'directory record')
    _, _, _, _, count, cd_size, cd_offset, comment_size = struct.unpack_from('<IHHHHIIH', data, eocd)
    if comment_size:
        findings.append(f'the archive has a comment ({comment_size} bytes)')
    if eocd + 22 + comment_size < len(data):
        findings.append(f'{len(data) - eocd - 22 - comment_size} bytes follow the end of the archive')
    if cd_offset + cd_size != eocd:
        findings.append('the central directory does not end where the archive\'s end record begins')
    if data[cd_offset:cd_offset + 4] != b'PK\x01\x02' and eocd >= cd_size and \
            data[eocd - cd_size:eocd - cd_size + 4] == b'PK\x01\x02':
        raise Refused(f'Mevane.zip is not a ZIP that build.sh packs: {eocd - cd_size - cd_offset} '
                      'bytes come before the archive (a program put in front of it?)')
    order, pos = [], cd_offset
    for _ in range(count):
        if data[pos:pos + 4] != b'PK\x01\x02':
            raise Refused('Mevane.zip cannot be read as a ZIP archive: its central directory is broken')
        (made, _, flags, method, _, _, crc, csize, size, nlen, elen, clen, _, _, attrs,
         offset) = struct.unpack_from('<HHHHHHIIIHHHHHII', data, pos + 4)
        raw = data[pos + 46:pos + 46 + nlen]
        extra = data[pos + 46 + nlen:pos + 46 + nlen + elen]
        pos += 46 + nlen + elen + clen
        name = raw.decode('utf-8', 'replace')
        if name not in ZIP_NAMES:
            strays.append(f'  "{shown(raw)}"')
            continue
        if name in entries:
            strays.append(f'  {name}, a second time')
            continue
        order.append(name)
        if flags & 1:
            findings.append(f'{name} is encrypted')
        if elen:
            findings.append(f'{name} carries extra fields in the central directory ({extra_ids(extra)})')
        if clen:
            findings.append(f'{name} has a comment')
        if made >> 8 == 3 and stat.S_IFMT(attrs >> 16) not in (0, stat.S_IFREG):
            kind = 'a symbolic link' if stat.S_ISLNK(attrs >> 16) else 'not a plain file'
            findings.append(f'{name} is marked as {kind}')
        if method not in (0, 8):
            findings.append(f'{name} is compressed with method {method}, neither stored nor deflated')
        entries[name] = (method, flags, crc, csize, size, offset, raw)
    strays += [f'  no {name}' for name in ZIP_NAMES if name not in entries]
    if strays:
        raise Refused('Mevane.zip must hold exactly Mevane.exe, lecteur/ruffle.exe and '
                      'lecteur/Mevane2015.swf, once each; it is not the release build.sh makes:\n'
                      + listed(strays, 'more entries'))
    if order != list(ZIP_NAMES):
        findings.append('its entries are not in the order build.sh packs them')
    # The local side: one entry after another from the first byte, then the
    # central directory. Anything in between is data the central directory
    # does not list, which an extractor that reads the archive as a stream
    # takes for entries of their own.
    pos = 0
    located = {}
    for name in ZIP_NAMES:
        method, flags, crc, csize, size, offset, raw = entries[name]
        if offset > pos:
            findings.append(hidden(data, pos, offset))
        if data[offset:offset + 4] != b'PK\x03\x04':
            raise Refused(f'Mevane.zip cannot be read as a ZIP archive: {name} has no local header')
        (_, lflags, _, _, _, _, _, _, nlen, elen) = struct.unpack_from('<HHHHHIIIHH', data, offset + 4)
        lname = data[offset + 30:offset + 30 + nlen]
        if lname != raw:
            findings.append(f'{name} is called "{shown(lname)}" in its local header: '
                            'extractors disagree on which name it has')
        if elen:
            kinds = extra_ids(data[offset + 30 + nlen:offset + 30 + nlen + elen])
            findings.append(f'{name} carries extra fields in its local header ({kinds})')
        if lflags & 1 and not flags & 1:
            findings.append(f'{name} is encrypted')
        start = offset + 30 + nlen + elen
        located[name] = (method, crc, csize, size, start)
        pos = start + csize + (16 if lflags & 8 else 0)
    if cd_offset > pos:
        findings.append(hidden(data, pos, cd_offset))
    return located, findings


def extra_ids(block):
    ids, pos = [], 0
    while pos + 4 <= len(block):
        tag, length = struct.unpack_from('<HH', block, pos)
        ids.append('0x%04x%s' % (tag, ', Info-ZIP Unicode Path, which some extractors take for '
                                 'the name' if tag == 0x7075 else ''))
        pos += 4 + length
    return '; '.join(ids) or 'unreadable'


def hidden(data, start, end):
    if start == 0:
        return f'{end} bytes come before the first entry (a program put in front of the archive?)'
    local = data.find(b'PK\x03\x04', start, end)
    if local >= 0 and local + 30 <= end:
        nlen = struct.unpack_from('<H', data, local + 26)[0]
        name = shown(data[local + 30:local + 30 + nlen])
        return (f'a local entry "{name}" that the central directory does not list, which an '
                'extractor reading the archive as a stream unpacks')
    return f'{end - start} bytes between entries that no entry accounts for'


def entry_path(work, name):
    """Where the ZIP's entry `name` is unpacked."""
    return os.path.join(work, name.replace('/', '_'))


def unpack(data, name, method, crc, csize, size, start, to, limit):
    """Unpacks one entry to `to`, no more than its declared size."""
    if size > limit:
        if name == 'Mevane.exe':
            raise Refused(f'Mevane.exe in Mevane.zip unpacks to {size} bytes, far more than any '
                          f'launcher ({limit} at most); it is not unpacked')
        raise Refused(f'{name} in Mevane.zip unpacks to {size} bytes, more than {limit}; '
                      'it is not unpacked')
    raw = data[start:start + csize]
    if method == 0:
        out = bytes(raw)
    else:
        inflater = zlib.decompressobj(-15)
        try:
            out = inflater.decompress(raw, size + 1)
        except zlib.error as e:
            raise Refused(f'{name} in Mevane.zip cannot be unpacked: {e}')
    if len(out) != size or zlib.crc32(out) != crc:
        raise Refused(f'{name} in Mevane.zip does not unpack to the {size} bytes, with the CRC, '
                      'that the archive declares')
    with open(to, 'wb') as f:
        f.write(out)


# --- Authenticode ----------------------------------------------------------------

class E(tuple):
    """One DER element: its tag, where its header and content begin, its end."""
    tag = property(lambda self: self[0])
    head = property(lambda self: self[1])
    start = property(lambda self: self[2])
    end = property(lambda self: self[3])


def der(data, pos):
    """The DER element at pos."""
    tag, first = data[pos], data[pos + 1]
    if first < 0x80:
        length, start = first, pos + 2
    else:
        n = first & 0x7f
        if n == 0 or n > 4:
            raise ValueError('not DER')
        length, start = int.from_bytes(data[pos + 2:pos + 2 + n], 'big'), pos + 2 + n
    if start + length > len(data):
        raise ValueError('element runs past its end')
    return E((tag, pos, start, start + length))


def children(data, element):
    """The elements inside a constructed element."""
    out, pos = [], element.start
    while pos < element.end:
        out.append(der(data, pos))
        pos = out[-1].end
    if pos != element.end:
        raise ValueError('elements run past their container')
    return out


def body(data, element):
    return bytes(data[element.start:element.end])


def whole(data, element):
    return bytes(data[element.head:element.end])


def oid(data, element):
    if element.tag != 6:
        raise ValueError('not an object identifier')
    parts, value = [], 0
    for byte in body(data, element):
        value = (value << 7) | (byte & 0x7f)
        if not byte & 0x80:
            parts.append(value)
            value = 0
    first = min(parts[0] // 40, 2)
    return '.'.join(map(str, [first, parts[0] - 40 * first] + parts[1:]))


def algorithm(data, element):
    """The digest named by an AlgorithmIdentifier, None if not a known one."""
    return DIGESTS.get(oid(data, children(data, element)[0]))


DIGESTS = {'1.3.14.3.2.26': 'sha1', '2.16.840.1.101.3.4.2.1': 'sha256',
           '2.16.840.1.101.3.4.2.2': 'sha384', '2.16.840.1.101.3.4.2.3': 'sha512'}
SIGNED_DATA = '1.2.840.113549.1.7.2'
SPC_INDIRECT_DATA = '1.3.6.1.4.1.311.2.1.4'
TST_INFO = '1.2.840.113549.1.9.16.1.4'
CONTENT_TYPE, MESSAGE_DIGEST, SIGNING_TIME = ('1.2.840.113549.1.9.3', '1.2.840.113549.1.9.4',
                                              '1.2.840.113549.1.9.5')
COUNTER_SIGNATURE = '1.2.840.113549.1.9.6'
RFC3161_TIMESTAMP = '1.3.6.1.4.1.311.3.3.1'


def pe_layout(data):
    """(checksum offset, certificate directory offset, table offset, table
    size) of a PE32+ file, or None when it is not one."""
    if len(data) < 64 or data[:2] != b'MZ':
        return None
    pe = struct.unpack_from('<I', data, 60)[0]
    if pe + 24 + 152 > len(data) or data[pe:pe + 4] != b'PE\0\0':
        return None
    opt = pe + 24
    if struct.unpack_from('<H', data, opt)[0] != 0x20b or struct.unpack_from('<I', data, opt + 108)[0] < 5:
        return None
    offset, size = struct.unpack_from('<II', data, opt + 144)
    return opt + 64, opt + 144, offset, size


class Signed:
    """What a checked signature says: signer, certificate digest, timestamp."""


def signer_info(data, info, certs, content, work, what):
    """Checks one PKCS#7 SignerInfo over `content`: its message digest and
    its signature by the certificate it names, which must be among certs.
    Returns (certificate DER, signature bytes, signed attributes by OID)."""
    fields = children(data, info)
    digest_name = algorithm(data, fields[2])
    if not digest_name or fields[3].tag != 0xa0:
        raise Refused(f'{what}: no signed attributes with a known digest')
    attrs = {}
    for attribute in children(data, fields[3]):
        kind, values = children(data, attribute)
        attrs[oid(data, kind)] = children(data, values)[0]
    if fields[5].tag != 4:
        raise Refused(f'{what}: the signature value is not where it belongs')
    signature = body(data, fields[5])
    md = attrs.get(MESSAGE_DIGEST)
    if md is None or body(data, md) != hashlib.new(digest_name, content).digest():
        raise Refused(f'{what} does not verify: the signed digest is not that of what it signs')
    issuer, serial = (whole(data, e) for e in children(data, fields[1]))
    cert = None
    for c in certs:
        tbs = children(data, children(data, c)[0])
        at = 1 if tbs[0].tag == 0xa0 else 0
        if whole(data, tbs[at]) == serial and whole(data, tbs[at + 2]) == issuer:
            cert = whole(data, c)
    if cert is None:
        raise Refused(f'{what}: the certificate that made it is not in the signature')
    # What is signed is the signed attributes, tagged as a SET.
    signed = b'\x31' + whole(data, fields[3])[1:]
    paths = {n: os.path.join(work, n) for n in ('cert.der', 'key.pem', 'sig.bin', 'attrs.der')}
    for n, blob in (('cert.der', cert), ('sig.bin', signature), ('attrs.der', signed)):
        with open(paths[n], 'wb') as f:
            f.write(blob)
    key = run('openssl', 'x509', '-inform', 'DER', '-in', paths['cert.der'], '-pubkey', '-noout')
    if key.returncode:
        raise Refused(f'{what}: its certificate cannot be read ({shown(key.stderr)})')
    with open(paths['key.pem'], 'w') as f:
        f.write(key.stdout)
    verify = run('openssl', 'dgst', '-' + digest_name, '-verify', paths['key.pem'],
                 '-signature', paths['sig.bin'], paths['attrs.der'])
    if verify.returncode or 'Verified OK' not in verify.stdout:
        raise Refused(f'{what} does not verify with the key of the certificate it names')
    return cert, signature, attrs


def names(cert_der, work):
    path = os.path.join(work, 'names.der')
    with open(path, 'wb') as f:
        f.write(cert_der)
    out = run('openssl', 'x509', '-inform', 'DER', '-in', path, '-noout', '-subject', '-issuer',
              '-nameopt', 'RFC2253')
    found = dict(line.split('=', 1) for line in out.stdout.splitlines() if '=' in line)
    return shown(found.get('subject', '?')), shown(found.get('issuer', '?'))


def signed_data(data, content_info, what):
    """(content type, content element, certificates, signer infos) of a
    PKCS#7 SignedData ContentInfo."""
    top = children(data, content_info)
    if oid(data, top[0]) != SIGNED_DATA or top[1].tag != 0xa0:
        raise Refused(f'{what} is not a PKCS#7 signature')
    sd = children(data, children(data, top[1])[0])
    inner = children(data, sd[2])
    if len(inner) != 2 or inner[1].tag != 0xa0:
        raise Refused(f'{what} signs no content')
    certs = []
    for el in sd[3:-1]:
        if el.tag == 0xa0:
            certs = children(data, el)
    return oid(data, inner[0]), children(data, inner[1])[0], certs, children(data, sd[-1])


def check_signature(exe, label, work):
    """None for an unsigned launcher; else a Signed, once its certificate
    table holds one Authenticode signature that verifies over the file."""
    layout = pe_layout(exe)
    if layout is None:
        raise Refused(f'{label} is not a 64-bit Windows executable')
    checksum_at, directory_at, table, size = layout
    if table == 0 and size == 0:
        return None
    if table + size != len(exe) or size < 8:
        raise Refused(f'{label}: its certificate table does not end the file, as a signature\'s does '
                      f'({len(exe) - table - size} bytes lie beyond it)')
    length, revision, kind = struct.unpack_from('<IHH', exe, table)
    if revision != 0x200 or kind != 2 or length > size:
        raise Refused(f'{label}: its certificate table holds no Authenticode signature')
    blob_at = table + 8
    try:
        content_info = der(exe, blob_at)
    except (ValueError, IndexError):
        raise Refused(f'{label}: its certificate table holds no signature that can be read')
    rest = exe[content_info.end:table + size]
    if len(rest) > 7 or rest.strip(b'\0'):
        raise Refused(f'{label}: its certificate table holds {len(rest)} bytes besides its one '
                      'signature; build.sh\'s signing puts nothing else there')
    try:
        signed = Signed()
        content_type, spc, certs, infos = signed_data(exe, content_info, f'{label}: its signature')
        if content_type != SPC_INDIRECT_DATA or len(infos) != 1:
            raise Refused(f'{label}: its signature is not one Authenticode signature of a file')
        digest_info = children(exe, children(exe, spc)[1])
        file_digest = algorithm(exe, digest_info[0])
        hashed = hashlib.new(file_digest or 'sha256')
        hashed.update(exe[:checksum_at])
        hashed.update(exe[checksum_at + 4:directory_at])
        hashed.update(exe[directory_at + 8:table])
        if not file_digest or hashed.digest() != body(exe, digest_info[1]):
            raise Refused(f'{label}: its signature does not verify: the file is not what was signed')
        # Authenticode signs the content of the SpcIndirectDataContent.
        cert, signature, attrs = signer_info(exe, infos[0], certs, body(exe, spc), work,
                                             f'{label}: its signature')
        ct = attrs.get(CONTENT_TYPE)
        if ct is None or oid(exe, ct) != SPC_INDIRECT_DATA:
            raise Refused(f'{label}: its signature does not say it signs a file')
        signed.subject, signed.issuer = names(cert, work)
        signed.fingerprint = hashlib.sha256(cert).hexdigest()
        signed.timestamp = timestamp(exe, infos[0], certs, signature, work, label)
        return signed
    except (ValueError, IndexError, KeyError, struct.error):
        raise Refused(f'{label}: its signature cannot be read as an Authenticode signature')


def timestamp(data, info, certs, signature, work, label):
    """'by WHOM at WHEN' for a timestamp that verifies, None without one.
    The signer's unsigned attributes may hold that timestamp and nothing
    else."""
    unsigned = [f for f in children(data, info)[6:] if f.tag == 0xa1]
    if not unsigned:
        return None
    found = None
    what = f'{label}: its timestamp'
    for attribute in children(data, unsigned[0]):
        kind_el, values = children(data, attribute)
        kind, value = oid(data, kind_el), children(data, values)[0]
        if found or kind not in (RFC3161_TIMESTAMP, COUNTER_SIGNATURE):
            raise Refused(f'{label}: its signature carries more than the signature and its '
                          f'timestamp (an unsigned attribute {shown(kind)})')
        if kind == RFC3161_TIMESTAMP:
            content_type, octets, tsa_certs, infos = signed_data(data, value, what)
            if content_type != TST_INFO or len(infos) != 1 or octets.tag != 4:
                raise Refused(f'{what} is not an RFC 3161 timestamp')
            tst = children(data, der(data, octets.start))
            imprint = children(data, tst[2])
            digest_name = algorithm(data, imprint[0])
            if not digest_name or body(data, imprint[1]) != hashlib.new(digest_name, signature).digest():
                raise Refused(f'{what} is not of this signature')
            cert = signer_info(data, infos[0], tsa_certs, body(data, octets), work, what)[0]
            when = body(data, tst[4]).decode('ascii', 'replace')
        else:
            cert, _, attrs = signer_info(data, value, certs, signature, work, what)
            st = attrs.get(SIGNING_TIME)
            when = body(data, st).decode('ascii', 'replace') if st else '?'
            if len(when) == 13:  # UTCTime, two-digit year
                when = ('19' if when[:2] >= '50' else '20') + when
        subject, _ = names(cert, work)
        m = re.match(r'(\d{4})(\d\d)(\d\d)(\d\d)(\d\d)(\d\d)', when)
        found = f'by {subject} at ' + ('%s-%s-%s %s:%s:%s UTC' % m.groups() if m else shown(when))
    return found


# --- the commit and its rebuild ------------------------------------------------------

def git(*args):
    return run('git', '-C', REPO, *args)


def published(commit):
    """Says which refs hold the commit; refuses one that no tag, local
    branch or default branch of a remote holds."""
    kind = git('cat-file', '-t', commit)
    shallow = git('rev-parse', '--is-shallow-repository').stdout.strip() == 'true'
    if shallow:
        advice = (f'fetch the release\'s tag (git -C {REPO} fetch --depth 1 origin tag TAG) or the '
                  f'whole history (git -C {REPO} fetch --unshallow --tags), then run this again')
    else:
        advice = ('fetch the branches and tags of the repository the release comes from '
                  f'(git -C {REPO} fetch --tags origin), then run this again')
    if kind.returncode:
        if shallow:
            raise Refused(f'commit {commit} is not in {REPO}, a shallow clone that holds only part '
                          f'of the history: {advice}')
        raise Refused(f'commit {commit} is not in {REPO}: {advice}')
    if kind.stdout.strip() != 'commit':
        raise Refused(f'BUILDINFO names {commit}, which is a {shown(kind.stdout.strip())} object, '
                      'not a commit; build.sh records the commit itself')
    defaults = set()
    for line in git('for-each-ref', '--format=%(refname) %(symref)', 'refs/remotes').stdout.splitlines():
        ref, _, target = line.partition(' ')
        if ref.endswith('/HEAD') and target:
            defaults.add(target)
    holders, others = [], []
    refs = git('for-each-ref', '--contains', commit, '--format=%(refname)',
               'refs/heads', 'refs/tags', 'refs/remotes').stdout.splitlines()
    for ref in refs:
        if ref.startswith('refs/heads/'):
            holders.append('branch ' + ref[11:])
        elif ref.startswith('refs/tags/'):
            holders.append('tag ' + ref[10:])
        elif ref in defaults:
            holders.append('branch ' + ref[13:])
        elif not ref.endswith('/HEAD'):
            others.append(ref[13:])
    if holders:
        print(f'Commit {commit} is on {", ".join(holders)}')
        return
    if others:
        raise Refused(
            f'commit {commit} is held only by {", ".join(shown(o) for o in others[:5])}, which is '
            'no tag or branch of the repository itself but a remote-tracking ref of another kind '
            '(a pull request or a fork, as fetched), so it is not published and nothing of it was '
            'run. If you trust it, name it as a branch of your own '
            f'(git -C {REPO} branch NAME {shown(others[0])}), then run this again')
    if shallow:
        raise Refused(f'no branch or tag of {REPO} is known to hold commit {commit}: this is a '
                      'shallow clone, whose branches\' history stops short, so it cannot tell. '
                      f'Nothing of that commit was run; {advice}')
    raise Refused(f'no branch or tag of {REPO} holds commit {commit}, so it is no published commit '
                  '(one left behind by a rewritten history, or fetched by its id, could be anything), '
                  'and nothing of it was run. If the release comes from a published branch or tag, '
                  + advice)


def rebuild(commit, epoch, work):
    """Builds the commit again in a clone of its own and returns the
    launcher. As root, the build runs as nobody; where the system lets it,
    without the network; always in a session of its own, without the
    terminal and with a clean environment. A commit already built in this
    run, with the same SOURCE_DATE_EPOCH, is not built again."""
    if (commit, epoch) in REBUILT:
        print(f'Commit {commit} was built again above (SOURCE_DATE_EPOCH={epoch}): '
              'that build is compared')
        return REBUILT[(commit, epoch)]
    place = tempfile.mkdtemp(prefix='rebuild.', dir=work)
    source = os.path.join(place, 'source')
    os.makedirs(os.path.join(place, 'home'))
    os.makedirs(os.path.join(place, 'tmp'))
    # Objects copied, not linked: the clone is handed to another user.
    for step in (('clone', '-q', '--no-hardlinks', '--no-checkout', REPO, source),
                 ('-C', source, '-c', 'advice.detachedHead=false', 'checkout', '-q', commit)):
        done = run('git', *step, env={k: v for k, v in os.environ.items() if not k.startswith('GIT_')})
        if done.returncode:
            raise Refused(f'commit {commit} cannot be checked out for the rebuild: {shown(done.stderr, 400)}')
    command = ['env', '-i', 'PATH=/usr/bin:/bin', 'HOME=' + os.path.join(place, 'home'),
               'TMPDIR=' + os.path.join(place, 'tmp'), f'SOURCE_DATE_EPOCH={epoch}', './build.sh']
    who = 'as this user'
    if os.geteuid() == 0:
        nobody = pwd.getpwnam('nobody')
        for root, dirs, files in os.walk(place):
            for name in dirs + files:
                os.lchown(os.path.join(root, name), nobody.pw_uid, nobody.pw_gid)
        os.lchown(place, nobody.pw_uid, nobody.pw_gid)
        os.chmod(work, 0o711)
        command = ['setpriv', f'--reuid={nobody.pw_uid}', f'--regid={nobody.pw_gid}',
                   '--clear-groups', '--'] + command
        who = 'as the user nobody'
    isolate = ['unshare', '--net'] if os.geteuid() == 0 else ['unshare', '--map-current-user', '--net']
    probe = run(*isolate, 'true')
    if probe.returncode == 0:
        command = isolate + command
        network = 'without the network'
    else:
        network = ('with the network, as this system lets no process here make a network '
                   f'namespace ({shown(probe.stderr.strip())})')
    print(f'Building commit {commit} again (SOURCE_DATE_EPOCH={epoch}), {who}, {network}')
    log_path = os.path.join(place, 'build.log')
    with open(log_path, 'wb') as log:
        child = subprocess.Popen(command, cwd=source, stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT, start_new_session=True)
        try:
            status = child.wait()
        finally:
            if child.poll() is None:
                os.killpg(child.pid, signal.SIGTERM)
    if status != 0:
        with open(log_path, errors='replace') as log:
            sys.stderr.write(log.read()[-8000:])
        raise Refused(f'commit {commit} could not be built here (build.sh\'s messages above)')
    with open(os.path.join(source, 'dist', 'Mevane.exe'), 'rb') as f:
        REBUILT[(commit, epoch)] = f.read()
    return REBUILT[(commit, epoch)]


# --- the verdict ----------------------------------------------------------------------

def read_launcher(label, path, work, signer):
    """Checks a launcher's signature, if any, before anything is built, and
    says who signed it. Returns (label, path, unsigned bytes, how)."""
    with open(path, 'rb') as f:
        exe = f.read()
    signed = check_signature(exe, label, work)
    if signed is None:
        if signer:
            raise Refused(f'{label} is unsigned, but --signer asks for a signature by {signer}')
        print(f'{label}: unsigned')
        return label, path, exe, 'unsigned'
    print(f'{label}: signed by {signed.subject}, issued by {signed.issuer}, '
          f'certificate SHA-256 {signed.fingerprint}')
    print(f'{label}: the signature verifies over the file (its chain of trust is Windows\'s '
          'to judge, not checked here)')
    if signed.timestamp:
        print(f'{label}: timestamped {signed.timestamp}, and the timestamp verifies')
    else:
        print(f'{label}: the signature carries no timestamp, so Windows stops accepting it when '
              'the certificate expires')
    if signer and signer != signed.fingerprint:
        raise Refused(f'{label} is signed by certificate {signed.fingerprint}, not by {signer}, '
                      'the signer asked for')
    stripped = path + '.unsigned'
    removed = run('osslsigncode', 'remove-signature', '-in', path, '-out', stripped)
    if removed.returncode:
        raise Refused(f'{label}: its signature cannot be removed: {shown(removed.stderr, 400)}')
    with open(stripped, 'rb') as f:
        return label, path, f.read(), 'once its signature is removed'


def same_launcher(launcher, rebuilt, commit):
    """Whether a launcher read by read_launcher is the rebuilt one."""
    label, _, unsigned, how = launcher
    if unsigned == rebuilt:
        print(f'{label}: matches the build of commit {commit}, {how}')
        return True
    print(f'{label}: differs from the build of commit {commit}, {how} '
          f'({len(unsigned)} bytes here, {len(rebuilt)} rebuilt)')
    return False


def first_difference(a, b):
    n = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))
    return f'first difference at byte {n}; {len(a)} bytes here, {len(b)} packed'


USAGE = 'usage: scripts/verify-release.sh FOLDER... [--signer CERTIFICATE-SHA256]'


def main(argv):
    folders, signer = [], None
    i = 0
    while i < len(argv):
        if argv[i] == '--signer' and i + 1 < len(argv):
            signer = argv[i + 1].replace(':', '').lower()
            if not re.fullmatch(r'[0-9a-f]{64}', signer):
                print(f'verify-release.sh: --signer {shown(argv[i + 1])}: not the SHA-256 of a '
                      'certificate (64 hexadecimal digits)', file=sys.stderr)
                return 2
            i += 2
        elif argv[i].startswith('-'):
            print(f'verify-release.sh: {shown(argv[i])} is not understood', file=sys.stderr)
            print(USAGE, file=sys.stderr)
            return 2
        else:
            folders.append(os.path.abspath(argv[i]))
            i += 1
    if not folders:
        print(USAGE, file=sys.stderr)
        return 2
    # Lines in the order they were said, also where both streams go to one
    # file.
    sys.stdout.reconfigure(line_buffering=True)
    work = tempfile.mkdtemp(prefix='verify-release.')
    statuses = []
    try:
        for number, folder in enumerate(folders):
            if len(folders) > 1:
                print(f'{"" if number == 0 else chr(10)}== {folder}')
            # What a release unpacks goes once it is checked; the rebuilds
            # stay, for the releases after it.
            place = tempfile.mkdtemp(prefix='release.', dir=work)
            try:
                statuses.append(verify(folder, signer, place, work))
            except Refused as e:
                print(f'verify-release.sh: {e}', file=sys.stderr)
                statuses.append(1)
            finally:
                shutil.rmtree(place, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if len(folders) > 1:
        print(f'\nverify-release.sh: {statuses.count(0)} of {len(folders)} releases match their '
              'commit (status, folder):')
        for folder, status in zip(folders, statuses):
            print(f'  {status} {folder}')
    return max(statuses)


def verify(folder, signer, work, top):
    """Checks the release in `folder`, with what it reads kept in `work`;
    a rebuild goes under `top`."""
    try:
        folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as e:
        raise Refused(f'{folder}: not a folder that can be read ({e.strerror})')
    release = os.path.join(work, 'release')
    os.mkdir(release)
    try:
        present = {}
        for name, limit in RELEASE_FILES.items():
            digest = take(folder_fd, name, limit, os.path.join(release, name))
            if digest is not None:
                present[name] = digest
        others = sorted(set(os.listdir(folder_fd)) - set(RELEASE_FILES))
    finally:
        os.close(folder_fd)
    for name in ('BUILDINFO', 'SHA256SUMS'):
        if name not in present:
            raise Refused(f'{folder} holds no {name}')
    launchers = [n for n in ('Mevane.exe', 'Mevane.zip') if n in present]
    if not launchers:
        raise Refused(f'{folder} holds neither Mevane.exe nor Mevane.zip')
    with open(os.path.join(release, 'SHA256SUMS'), 'rb') as f:
        sums = f.read().decode('utf-8', 'replace')
    check_sums(sums, {n: d for n, d in present.items() if n != 'SHA256SUMS'})
    with open(os.path.join(release, 'BUILDINFO'), 'rb') as f:
        info = parse_buildinfo(f.read())
    commit, epoch = info['Commit'], info['SOURCE_DATE_EPOCH']

    zip_data = None
    if 'Mevane.zip' in present:
        with open(os.path.join(release, 'Mevane.zip'), 'rb') as f:
            zip_data = f.read()
        located, findings = zip_entries(zip_data)
        if findings:
            raise Refused('Mevane.zip is not a ZIP that build.sh packs:\n'
                          + '\n'.join('  ' + f for f in findings))
        for name, limit in zip(ZIP_NAMES, (MAX_LAUNCHER, MAX_ZIP, MAX_ZIP)):
            unpack(zip_data, name, *located[name], entry_path(work, name), limit)

    launchers_read = []
    if 'Mevane.exe' in present:
        launchers_read.append(read_launcher('Mevane.exe', os.path.join(release, 'Mevane.exe'),
                                            work, signer))
    zipped = entry_path(work, 'Mevane.exe')
    if zip_data is not None:
        launchers_read.append(read_launcher('Mevane.exe in Mevane.zip', zipped, work, signer))

    published(commit)
    rebuilt = rebuild(commit, epoch, top)
    good = ok = True
    for launcher in launchers_read:
        ok = same_launcher(launcher, rebuilt, commit)
        good &= ok
    if zip_data is not None:
        for entry in ZIP_NAMES[1:]:
            with open(entry_path(work, entry), 'rb') as f:
                content = f.read()
            print(f'{entry} in Mevane.zip: SHA-256 {hashlib.sha256(content).hexdigest()}, '
                  f'{len(content)} bytes. Not built from this repository, so not checked against '
                  'the commit: compare it with what its makers publish.')
        if 'Mevane.exe' in present:
            with open(os.path.join(release, 'Mevane.exe'), 'rb') as a, open(zipped, 'rb') as b:
                if a.read() != b.read():
                    print('Mevane.zip: its Mevane.exe is not the release\'s Mevane.exe, which '
                          'build.sh packs into it')
                    good = False
        if ok:
            packed = os.path.join(work, 'packed.zip')
            done = run(os.path.join(SCRIPTS, 'pack-zip.sh'), packed, epoch, zipped,
                       *(entry_path(work, entry) for entry in ZIP_NAMES[1:]))
            if done.returncode:
                raise Refused(f'the ZIP cannot be packed again here: {shown(done.stderr, 400)}')
            with open(packed, 'rb') as f:
                again = f.read()
            if again == zip_data:
                print('Mevane.zip: byte for byte the ZIP that build.sh packs from these three files')
            else:
                here = package_version('zip')
                print('Mevane.zip: not the ZIP that build.sh packs from these three files '
                      f'({first_difference(zip_data, again)}; zip '
                      f'{info["packages"].get("zip", "unrecorded")} in BUILDINFO, {here} here)')
                good = False
    if others:
        print(f'Not examined, as no release file is called so: '
              f'{", ".join(shown(o, 60) for o in others[:10])}'
              + (f' and {len(others) - 10} more' if len(others) > 10 else ''))
    if good:
        print(f'verify-release.sh: {folder} matches commit {commit}, byte for byte '
              f'({", ".join(["BUILDINFO"] + launchers)})')
        return 0
    print(f'verify-release.sh: {folder} is not the build of commit {commit}')
    if info['Uncommitted changes'] == 'yes':
        print('BUILDINFO says it was built with uncommitted changes, which this rebuild of the '
              'commit lacks.')
    differ = []
    for package, version in info['packages'].items():
        here = package_version(package)
        if here != version:
            differ.append(f'  {package}: {version} in BUILDINFO, {here} here')
    if differ:
        print('Packages whose version here is not the recorded one:\n' + '\n'.join(differ))
    else:
        print('Every recorded package has the recorded version here.')
    return 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
