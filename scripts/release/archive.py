"""The ZIP of a release, judged before any build as a whole: read with Python's zipfile once its
end record shows one short central directory, its three entries unpacked within bounds, then
packed again from them as build.sh packs and compared byte for byte."""

import io
import os
import struct
import zipfile
import zlib

from . import files, packing
from .common import Refused, listed, package_version, shown

ZIP_NAMES = packing.ENTRIES
# Three records of short names: a larger central directory is no ZIP of build.sh's, and would
# only feed the reader.
MAX_DIRECTORY = 1 << 16
BLOCK = 1 << 20
UNREADABLE = 'Mevane.zip cannot be read as a ZIP archive'
NOT_PACKED = 'Mevane.zip is not a ZIP that build.sh packs'
# What zipfile raises for an archive it cannot read.
BROKEN = (zipfile.BadZipFile, ValueError, struct.error, EOFError, NotImplementedError,
          zlib.error, OverflowError, RuntimeError)


def read(data):
    """(the ZipFile, its three entries' ZipInfo by name), once zipfile can read them within
    bounds and without a password; Refused otherwise."""
    end = data.rfind(b'PK\x05\x06', max(0, len(data) - 22 - 65535))
    if end < 0 or end + 22 > len(data):
        raise Refused(f'{UNREADABLE}: it has no end of central directory record')
    size, comment = struct.unpack_from('<I4xH', data, end + 12)
    if comment or end + 22 < len(data):
        raise Refused(f'{NOT_PACKED}: {len(data) - end - 22} bytes follow its end record'
                      + (f' (a comment of {comment} bytes)' if comment else ''))
    if size > MAX_DIRECTORY or data[end - 20:end - 16] == b'PK\x06\x07':
        raise Refused(f'{NOT_PACKED}: its central directory is no short one of 32-bit records')
    try:
        archive = zipfile.ZipFile(io.BytesIO(data))
    except BROKEN as e:
        raise Refused(f'{UNREADABLE}: {shown(e)}')
    infos = archive.infolist()
    names = [info.orig_filename for info in infos]
    strays = [f'  "{shown(name)}"' + (', a second time' if name in names[:i] else '')
              for i, name in enumerate(names) if name not in ZIP_NAMES or name in names[:i]]
    strays += [f'  no {name}' for name in ZIP_NAMES if name not in names]
    if strays:
        raise Refused('Mevane.zip must hold exactly Mevane.exe, lecteur/ruffle.exe and '
                      'lecteur/Mevane2015.swf, once each; it is not the release build.sh makes:\n'
                      + listed(strays, 'more entries'))
    entries = dict(zip(names, infos))
    for name, info in entries.items():
        if info.flag_bits & 1 or info.compress_type not in (0, 8):
            raise Refused(f'{NOT_PACKED}: {name} is ' + (
                'encrypted' if info.flag_bits & 1 else
                f'compressed with method {info.compress_type}, neither stored nor deflated'))
    return archive, entries


def entry_path(work, name):
    """Where the ZIP's entry `name` is unpacked."""
    return os.path.join(work, 'zip.' + name.replace('/', '_'))


def unpack(archive, info, work):
    """Unpacks one entry, a block at a time, to its entry_path in work, which it returns: its
    declared size, within a release's bounds, and never more; zipfile checks its CRC."""
    name, to = info.orig_filename, entry_path(work, info.orig_filename)
    limit = files.MAX_LAUNCHER if name == 'Mevane.exe' else files.MAX_ZIP
    if info.file_size > limit:
        raise Refused(f'{name} in Mevane.zip unpacks to {info.file_size} bytes, '
                      + ('far more than any launcher' if name == 'Mevane.exe' else 'more than')
                      + f' ({limit} at most); it is not unpacked')
    try:
        with archive.open(info) as entry, open(to, 'wb') as out:
            while block := entry.read(BLOCK):
                out.write(block)
    except BROKEN as e:
        raise Refused(f'{name} in Mevane.zip cannot be unpacked: {shown(e)}')
    return to


def compare(data, epoch, work, recorded):
    """Packs the three entries unpacked in work again, at epoch, as build.sh does; Refused, with
    where they first differ, unless that gives data back byte for byte (recorded: the version of
    zip in BUILDINFO)."""
    packed = os.path.join(work, 'packed.zip')
    try:
        packing.pack(packed, epoch, *(entry_path(work, name) for name in ZIP_NAMES))
    except Refused as e:
        raise Refused(f'the ZIP cannot be packed again here: {e}')
    with open(packed, 'rb') as f:
        again, size = f.read(len(data) + 1), os.fstat(f.fileno()).st_size
    if again == data:
        return
    # A block at a time, then byte by byte in the first block that differs.
    n = next(i for i in range(0, len(data) + 1, BLOCK) if data[i:i + BLOCK] != again[i:i + BLOCK])
    n += next((i for i, (x, y) in enumerate(zip(data[n:n + BLOCK], again[n:n + BLOCK])) if x != y),
              min(len(data), len(again)) - n)
    # What the archive packed again holds there, by the offsets zipfile reads in it.
    with zipfile.ZipFile(packed) as z:
        infos, at, places = z.infolist(), z.start_dir, []
    for info, end in zip(infos, [i.header_offset for i in infos[1:]] + [at]):
        places += [(info.header_offset, f"in {info.filename}'s local header"),
                   (end - info.compress_size, f"in {info.filename}'s data")]
    for info in infos:
        places.append((at, f"in {info.filename}'s record in the central directory"))
        at += zipfile.sizeCentralDir + len(info.filename) + len(info.extra) + len(info.comment)
    places += [(at, 'in the end record'), (at + zipfile.sizeEndCentDir, 'past the end record')]
    raise Refused(f'{NOT_PACKED} from its three files: they first differ at byte {n}, '
                  f'{[where for start, where in places if start <= n][-1]} of the ZIP packed '
                  f'again ({len(data)} bytes here, {size} packed; zip {recorded} in BUILDINFO, '
                  f'{package_version("zip")} here); nothing was built')
