"""The ZIP of a release, read with Python's zipfile and refused before any build where it is no
ZIP that the build packs; its entries unpacked within bounds. The end record is checked first, so
that zipfile reads one bounded central directory; the local headers, which zipfile reads only as
it unpacks, are checked here against it."""

import io
import os
import stat
import struct
import zipfile
import zlib

from .common import Refused, listed, shown

ZIP_NAMES = ('Mevane.exe', 'lecteur/ruffle.exe', 'lecteur/Mevane2015.swf')
# Three records of short names: a larger central directory is no ZIP of build.sh's, and would
# only feed the reader.
MAX_DIRECTORY = 1 << 16
UNREADABLE = 'Mevane.zip cannot be read as a ZIP archive'
NOT_PACKED = 'Mevane.zip is not a ZIP that build.sh packs'
# What zipfile raises for an archive it cannot read.
BROKEN = (zipfile.BadZipFile, ValueError, struct.error, EOFError, NotImplementedError,
          zlib.error, OverflowError, RuntimeError)


def read(data):
    """(the ZipFile, its three entries' ZipInfo by name); Refused, with every way in which it is
    not what the build packs, otherwise."""
    end = data.rfind(b'PK\x05\x06', max(0, len(data) - 22 - 65535))
    if end < 0 or end + 22 > len(data):
        raise Refused(f'{UNREADABLE}: it has no end of central directory record')
    size, start, comment = struct.unpack_from('<IIH', data, end + 12)
    if comment:
        raise Refused(f'{NOT_PACKED}: the archive has a comment ({comment} bytes)')
    if end + 22 < len(data):
        raise Refused(f'{NOT_PACKED}: {len(data) - end - 22} bytes follow the end of the archive')
    if size > MAX_DIRECTORY or data[end - 20:end - 16] == b'PK\x06\x07':
        raise Refused(f'{NOT_PACKED}: its central directory is no short one of 32-bit records')
    if start + size != end:
        before = end - size - start
        raise Refused(f'{NOT_PACKED}: ' + (
            f'{before} bytes come before the archive (a program put in front of it?)'
            if before > 0 and data[end - size:end - size + 4] == b'PK\x01\x02' else
            'the central directory does not end where the archive\'s end record begins'))
    try:
        archive = zipfile.ZipFile(io.BytesIO(data))
    except BROKEN as e:
        raise Refused(f'{UNREADABLE}: {shown(e)}')
    findings, strays, entries = [], [], {}
    for info in archive.infolist():
        name = info.orig_filename
        if name not in ZIP_NAMES or name in entries:
            strays.append(f'  "{shown(name)}"' + (', a second time' if name in entries else ''))
            continue
        entries[name] = info
        mode = info.external_attr >> 16
        for wrong, what in (
                (info.flag_bits & 1, 'is encrypted'),
                (info.extra, 'carries extra fields in the central directory (build.sh packs none; '
                             'an Info-ZIP Unicode Path is taken for the name by some extractors)'),
                (info.comment, 'has a comment'),
                (info.create_system == 3 and stat.S_IFMT(mode) not in (0, stat.S_IFREG),
                 f'is marked as {"a symbolic link" if stat.S_ISLNK(mode) else "not a plain file"}'),
                (info.compress_type not in (0, 8),
                 f'is compressed with method {info.compress_type}, neither stored nor deflated')):
            if wrong:
                findings.append(f'{name} {what}')
    strays += [f'  no {name}' for name in ZIP_NAMES if name not in entries]
    if strays:
        raise Refused('Mevane.zip must hold exactly Mevane.exe, lecteur/ruffle.exe and '
                      'lecteur/Mevane2015.swf, once each; it is not the release build.sh makes:\n'
                      + listed(strays, 'more entries'))
    if list(entries) != list(ZIP_NAMES):
        findings.append('its entries are not in the order build.sh packs them')
    # The local side: one entry after another from the first byte, then the central directory.
    # Anything in between is data the central directory does not list, which an extractor that
    # reads the archive as a stream takes for entries of their own.
    pos = 0
    for name in ZIP_NAMES:
        info = entries[name]
        at = info.header_offset
        if at > pos:
            findings.append(hidden(data, pos, at))
        if data[at:at + 4] != b'PK\x03\x04' or at + 30 > len(data):
            raise Refused(f'{UNREADABLE}: {name} has no local header')
        flags, _, _, _, crc, csize, usize, nlen, elen = struct.unpack_from('<HHHHIIIHH', data, at + 6)
        local = data[at + 30:at + 30 + nlen]
        if local != name.encode():
            findings.append(f'{name} is called "{shown(local)}" in its local header: '
                            'extractors disagree on which name it has')
        if elen:
            findings.append(f'{name} carries extra fields in its local header')
        if (flags, crc, csize, usize) != (info.flag_bits, info.CRC, info.compress_size,
                                          info.file_size):
            findings.append(f'{name}: its local header and the central directory disagree on '
                            'its flags, CRC or sizes (is it encrypted?)')
        pos = at + 30 + nlen + elen + info.compress_size
    if archive.start_dir > pos:
        findings.append(hidden(data, pos, archive.start_dir))
    if findings:
        raise Refused(f'{NOT_PACKED}:\n' + '\n'.join('  ' + f for f in findings))
    return archive, entries


def hidden(data, start, end):
    if start == 0:
        return f'{end} bytes come before the first entry (a program put in front of the archive?)'
    local = data.find(b'PK\x03\x04', start, end)
    if local >= 0 and local + 30 <= end:
        nlen = struct.unpack_from('<H', data, local + 26)[0]
        return (f'a local entry "{shown(data[local + 30:local + 30 + nlen])}" that the central '
                'directory does not list, which an extractor reading the archive as a stream '
                'unpacks')
    return f'{end - start} bytes between entries that no entry accounts for'


def entry_path(work, name):
    """Where the ZIP's entry `name` is unpacked."""
    return os.path.join(work, 'zip.' + name.replace('/', '_'))


def unpack(archive, info, to, limit):
    """Unpacks one entry to `to`, a block at a time: its declared size, which must be at most
    limit, and never more; zipfile checks its CRC."""
    name = info.orig_filename
    if info.file_size > limit:
        raise Refused(f'{name} in Mevane.zip unpacks to {info.file_size} bytes, '
                      + ('far more than any launcher' if name == 'Mevane.exe' else 'more than')
                      + f' ({limit} at most); it is not unpacked')
    written = 0
    try:
        with archive.open(info) as entry, open(to, 'wb') as out:
            while block := entry.read(1 << 20):
                written += len(block)
                out.write(block)
    except BROKEN as e:
        raise Refused(f'{name} in Mevane.zip cannot be unpacked: {shown(e)}')
    if written != info.file_size:
        raise Refused(f'{name} in Mevane.zip does not unpack to the {info.file_size} bytes that '
                      'the archive declares')
