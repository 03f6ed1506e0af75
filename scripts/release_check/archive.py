"""The ZIP of a release: read, judged against what pack-zip.sh writes, and
unpacked within bounds. Every record is read through field(), so that an
archive cut short anywhere is refused for that, never a traceback."""

import os
import stat
import struct
import zlib

from .common import Refused, listed, shown

ZIP_NAMES = ('Mevane.exe', 'lecteur/ruffle.exe', 'lecteur/Mevane2015.swf')


def field(layout, data, pos, what):
    """struct.unpack_from, refusing a record that runs past the end."""
    if pos < 0 or pos + struct.calcsize(layout) > len(data):
        raise Refused(f'Mevane.zip cannot be read as a ZIP archive: {what} runs past the end '
                      'of the file')
    return struct.unpack_from(layout, data, pos)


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
    _, _, _, _, count, cd_size, cd_offset, comment_size = field('<IHHHHIIH', data, eocd, 'its end record')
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
         offset) = field('<HHHHHHIIIHHHHHII', data, pos + 4, 'a central directory record')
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
        (_, lflags, _, _, _, _, _, _, nlen, elen) = field('<HHHHHIIIHH', data, offset + 4,
                                                          f'the local header of {name}')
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
        tag, length = field('<HH', block, pos, 'an extra field')
        ids.append('0x%04x%s' % (tag, ', Info-ZIP Unicode Path, which some extractors take for '
                                 'the name' if tag == 0x7075 else ''))
        pos += 4 + length
    return '; '.join(ids) or 'unreadable'


def hidden(data, start, end):
    if start == 0:
        return f'{end} bytes come before the first entry (a program put in front of the archive?)'
    local = data.find(b'PK\x03\x04', start, end)
    if local >= 0 and local + 30 <= end:
        nlen = field('<H', data, local + 26, 'a local header')[0]
        name = shown(data[local + 30:local + 30 + nlen])
        return (f'a local entry "{name}" that the central directory does not list, which an '
                'extractor reading the archive as a stream unpacks')
    return f'{end - start} bytes between entries that no entry accounts for'


def entry_path(work, name):
    """Where the ZIP's entry `name` is unpacked."""
    return os.path.join(work, name.replace('/', '_'))


def unpack(data, name, method, crc, csize, size, start, to, limit):
    """Unpacks one entry to `to`, a block at a time, no more than its
    declared size, which must be at most limit."""
    if size > limit:
        if name == 'Mevane.exe':
            raise Refused(f'Mevane.exe in Mevane.zip unpacks to {size} bytes, far more than any '
                          f'launcher ({limit} at most); it is not unpacked')
        raise Refused(f'{name} in Mevane.zip unpacks to {size} bytes, more than {limit}; '
                      'it is not unpacked')
    raw = memoryview(data)[start:start + csize]
    inflater = zlib.decompressobj(-15) if method else None
    written, check, block = 0, 0, 1 << 20
    with open(to, 'wb') as out:
        for at in range(0, len(raw), block):
            pending = raw[at:at + block]
            while pending:
                try:
                    piece = inflater.decompress(pending, block) if inflater else bytes(pending)
                except zlib.error as e:
                    raise Refused(f'{name} in Mevane.zip cannot be unpacked: {e}')
                pending = inflater.unconsumed_tail if inflater else b''
                written += len(piece)
                if written > size:
                    break
                check = zlib.crc32(piece, check)
                out.write(piece)
            if written > size:
                break
        if inflater and written <= size:
            piece = inflater.flush()
            written += len(piece)
            check = zlib.crc32(piece, check)
            out.write(piece)
    if written != size or check != crc:
        raise Refused(f'{name} in Mevane.zip does not unpack to the {size} bytes, with the CRC, '
                      'that the archive declares')
