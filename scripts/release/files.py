"""The release's own files, each read once from a descriptor of its own;
SHA256SUMS and BUILDINFO judged as whole files."""

import errno
import os
import re
import stat

from .common import Refused, listed, shown

MAX_TEXT = 64 << 10
MAX_LAUNCHER = 16 << 20
MAX_ZIP = 1 << 30
RELEASE_FILES = {'BUILDINFO': MAX_TEXT, 'SHA256SUMS': MAX_TEXT,
                 'Mevane.exe': MAX_LAUNCHER, 'Mevane.zip': MAX_ZIP}


def take(folder_fd, name, limit):
    """The bytes of FOLDER/name, read from one descriptor opened without following a link and
    without blocking; None when there is no such file."""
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
        with open(fd, 'rb', closefd=False) as f:
            data = f.read(limit + 1)
    finally:
        os.close(fd)
    if len(data) > limit:
        raise Refused(f'{name} grew beyond {limit} bytes while it was read')
    return data


def read(folder):
    """The release's files in folder by name, and the folder's other names."""
    try:
        folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as e:
        raise Refused(f'{shown(folder, 400)}: not a folder that can be read ({e.strerror})')
    try:
        present = {name: take(folder_fd, name, limit) for name, limit in RELEASE_FILES.items()}
        others = sorted(set(os.listdir(folder_fd)) - set(RELEASE_FILES))
    finally:
        os.close(folder_fd)
    present = {name: data for name, data in present.items() if data is not None}
    for name in ('BUILDINFO', 'SHA256SUMS'):
        if name not in present:
            raise Refused(f'{shown(folder, 400)} holds no {name}')
    if 'Mevane.exe' not in present and 'Mevane.zip' not in present:
        raise Refused(f'{shown(folder, 400)} holds neither Mevane.exe nor Mevane.zip')
    return present, others


def check_sums(text, present):
    """SHA256SUMS lists the release's files alone, each once, and covers each one present
    (present: name -> SHA-256)."""
    sums, strays = {}, []
    for number, line in enumerate(text.removesuffix('\n').split('\n'), 1):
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
    for name in present:
        if name not in sums:
            raise Refused(f'SHA256SUMS does not cover {name}')
    failed = [f'{name}: FAILED' for name, digest in present.items() if sums[name] != digest]
    if failed:
        raise Refused('SHA256SUMS does not match:\n' + '\n'.join(failed))


BUILDINFO_FIELDS = (('Commit', r'[0-9a-f]{40}|[0-9a-f]{64}'), ('Uncommitted changes', r'yes|no'),
                    ('SOURCE_DATE_EPOCH', r'[0-9]{1,12}'))
PACKAGE_LINE = r'Package: ([a-z0-9][a-z0-9+.-]+) ([0-9A-Za-z.+~:-]+|not installed|unknown)'
# Recorded beyond a plain build's packages: zip for a ZIP, osslsigncode for a signed launcher.
EXTRA_PACKAGES = ('zip', 'osslsigncode')


def parse_buildinfo(data):
    """The fields of a BUILDINFO in the form build.sh writes, or Refused: the three fields by
    name, and 'packages', a list of (name, version)."""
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
    packages = []
    for number, line in enumerate(lines[3:], 4):
        m = re.fullmatch(PACKAGE_LINE, line)
        if not m:
            raise Refused(f'BUILDINFO line {number} is not what build.sh writes there '
                          f'("Package: NAME VERSION"): "{shown(line)}"')
        if m[1] in dict(packages):
            raise Refused(f'BUILDINFO records package {m[1]} twice')
        packages.append((m[1], m[2]))
    if not packages:
        raise Refused('BUILDINFO records no package, which every build.sh records')
    info['packages'] = packages
    return info


def compare_buildinfo(release, rebuilt, signed):
    """Compares the release's BUILDINFO with the rebuild's, both parsed (rebuilt['extras']: the
    versions here of EXTRA_PACKAGES): the same but for the packages' versions, the packages in
    build.sh's order. Returns the lines of the versions that differ; Refused otherwise."""
    for field, _ in BUILDINFO_FIELDS:
        if release[field] != rebuilt[field]:
            raise Refused(f'BUILDINFO says "{field}: {release[field]}", the rebuild '
                          f'"{field}: {rebuilt[field]}"')
    names = [name for name, _ in release['packages']]
    plain = [name for name, _ in rebuilt['packages']]
    tail = ['osslsigncode'] if signed else []
    if names not in (plain + tail, plain + ['zip'] + tail):
        raise Refused('BUILDINFO does not record the packages that build.sh records for this '
                      f'release ({", ".join(plain + ["(zip)"] + tail)}); it records '
                      f'{shown(", ".join(names), 400)}')
    here = dict(rebuilt['packages'], **rebuilt['extras'])
    return [f'  Package: {name} {version} in BUILDINFO, {here[name]} here'
            for name, version in release['packages'] if version != here[name]]
