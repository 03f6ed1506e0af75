"""Checks that a release is, byte for byte, what build.sh makes of its commit.

Run through scripts/verify-release.sh, which installs what it needs:

    verify_release.py FOLDER... [--signer CERTIFICATE] [--ca ROOTS] [--remote NAME]

Each FOLDER holds what build.sh left in dist/: BUILDINFO, SHA256SUMS, and
Mevane.exe, Mevane.zip or both. Several folders are checked one after
another, each on its own, but a commit is built once for all of them. All
of it is outside input, perhaps made to pass, so before anything is built:
- each of those four files is read once, from a descriptor opened without
  following a link and without blocking; FOLDER is never written to, and
  anything else in it is listed as not examined;
- SHA256SUMS may list only those files, each once, and must cover each one
  present; BUILDINFO must have the form build.sh writes, say the build had
  no uncommitted changes and be dated as build.sh dates the commit;
- the ZIP must be what pack-zip.sh writes, its entries within bounds;
- each launcher is unsigned or carries one intact Authenticode signature;
  with --signer, osslsigncode must verify it by that certificate through a
  chain to --ca or the system's roots (release_check/signature.py);
- the commit must be published by the remote (default origin).
Then the commit is built again, as nobody when run as root, without the
network where the system allows it, and:
- each launcher must be that build, with the release's signature attached
  to it by osslsigncode where it has one;
- the ZIP must be what pack-zip.sh packs from that launcher and the ZIP's
  own player and SWF file;
- BUILDINFO must be the rebuild's; versions of packages may differ, and
  are then listed, not counted as matching.

Exit status 0 when all of that holds (for every folder); 1 with the reason
when anything does not or cannot be checked; 2 for a usage error.
"""

import hashlib
import os
import re
import shutil
import sys
import tempfile

from release_check import archive, files, signature, source
from release_check.common import SCRIPTS, Refused, package_version, run, shown

USAGE = ('usage: scripts/verify-release.sh FOLDER... [--signer CERTIFICATE] [--ca ROOTS.pem] '
         '[--remote NAME]')


def signer_fingerprint(value):
    """The SHA-256 of the certificate --signer names: as 64 hexadecimal
    digits (colons allowed), or the certificate's file (PEM or DER)."""
    digits = value.replace(':', '').lower()
    if re.fullmatch(r'[0-9a-f]{64}', digits):
        return digits
    from cryptography import x509
    try:
        with open(value, 'rb') as f:
            data = f.read(1 << 20)
        cert = x509.load_pem_x509_certificate(data) if b'-----BEGIN' in data \
            else x509.load_der_x509_certificate(data)
    except Exception as e:  # whichever cryptography raises for what it cannot read
        raise ValueError(f'neither the SHA-256 of a certificate (64 hexadecimal digits) nor a '
                         f'certificate\'s file ({shown(getattr(e, "strerror", None) or e)})')
    from cryptography.hazmat.primitives import serialization
    return hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).hexdigest()


def parse(argv):
    """(folders, Trust, remote), or a usage error's text."""
    folders, signer, ca, remote = [], None, None, 'origin'
    i = 0
    while i < len(argv):
        option = argv[i]
        if option in ('--signer', '--ca', '--remote'):
            if i + 1 >= len(argv):
                return f'{option} needs a value after it'
            value = argv[i + 1]
            if option == '--signer':
                try:
                    signer = signer_fingerprint(value)
                except ValueError as e:
                    return f'--signer {shown(value)}: {e}'
            elif option == '--ca':
                if run('openssl', 'x509', '-in', value, '-noout', timeout=30).returncode:
                    return f'--ca {shown(value)}: not a file of PEM certificates'
                ca = os.path.abspath(value)
            else:
                remote = value
            i += 2
        elif option.startswith('-'):
            return f'{shown(option)} is not understood'
        else:
            folders.append(os.path.abspath(option))
            i += 1
    if not folders:
        return 'no release folder given'
    return folders, signature.Trust(signer, ca), remote


def main(argv):
    parsed = parse(argv)
    if isinstance(parsed, str):
        print(f'verify-release.sh: {parsed}\n{USAGE}', file=sys.stderr)
        return 2
    folders, trust, remote = parsed
    # Lines in the order they were said, also where both streams go to one
    # file.
    sys.stdout.reconfigure(line_buffering=True)
    work = tempfile.mkdtemp(prefix='verify-release.')
    statuses = []
    try:
        for number, folder in enumerate(folders):
            if len(folders) > 1:
                print(f'{"" if number == 0 else chr(10)}== {shown(folder, 400)}')
            # What a release unpacks goes once it is checked; the rebuilds
            # stay, for the releases after it.
            place = tempfile.mkdtemp(prefix='release.', dir=work)
            try:
                statuses.append(verify(folder, trust, remote, place, work))
            except Refused as e:
                print(f'verify-release.sh: {e}', file=sys.stderr)
                statuses.append(1)
            finally:
                shutil.rmtree(place, ignore_errors=True)
    finally:
        for folder in [work] + source.FOLDERS:
            shutil.rmtree(folder, ignore_errors=True)
    if len(folders) > 1:
        print(f'\nverify-release.sh: {statuses.count(0)} of {len(folders)} releases match their '
              'commit (status, folder):')
        for folder, status in zip(folders, statuses):
            print(f'  {status} {shown(folder, 400)}')
    return max(statuses)


def read_release(folder, work):
    """The release's files, copied into work/release: name -> SHA-256, and
    the other names in the folder."""
    try:
        folder_fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError as e:
        raise Refused(f'{shown(folder, 400)}: not a folder that can be read ({e.strerror})')
    release = os.path.join(work, 'release')
    os.mkdir(release)
    try:
        present = {}
        for name, limit in files.RELEASE_FILES.items():
            digest = files.take(folder_fd, name, limit, os.path.join(release, name))
            if digest is not None:
                present[name] = digest
        others = sorted(set(os.listdir(folder_fd)) - set(files.RELEASE_FILES))
    finally:
        os.close(folder_fd)
    for name in ('BUILDINFO', 'SHA256SUMS'):
        if name not in present:
            raise Refused(f'{shown(folder, 400)} holds no {name}')
    if 'Mevane.exe' not in present and 'Mevane.zip' not in present:
        raise Refused(f'{shown(folder, 400)} holds neither Mevane.exe nor Mevane.zip')
    return release, present, others


def verify(folder, trust, remote, work, top):
    """Checks the release in `folder`, with what it reads kept in `work`;
    a rebuild goes under `top`. Returns its exit status."""
    release, present, others = read_release(folder, work)
    with open(os.path.join(release, 'SHA256SUMS'), 'rb') as f:
        sums = f.read().decode('utf-8', 'replace')
    files.check_sums(sums, {n: d for n, d in present.items() if n != 'SHA256SUMS'})
    with open(os.path.join(release, 'BUILDINFO'), 'rb') as f:
        info = files.parse_buildinfo(f.read())
    commit, epoch = info['Commit'], info['SOURCE_DATE_EPOCH']
    if info['Uncommitted changes'] != 'no':
        raise Refused(f'BUILDINFO says the release was built with uncommitted changes, so it is '
                      f'no build of commit {commit}; nothing was built')

    zipped = archive.entry_path(work, 'Mevane.exe')
    zip_data = None
    if 'Mevane.zip' in present:
        with open(os.path.join(release, 'Mevane.zip'), 'rb') as f:
            zip_data = f.read()
        zip_file, entries = archive.read(zip_data)
        archive.unpack(zip_file, entries['Mevane.exe'], zipped, files.MAX_LAUNCHER)

    launchers = []  # (label, path, what examine found)
    if 'Mevane.exe' in present:
        launchers.append(('Mevane.exe', os.path.join(release, 'Mevane.exe')))
    if zip_data is not None:
        launchers.append(('Mevane.exe in Mevane.zip', zipped))
    launchers = [(label, path, signature.examine(label, path, trust, work))
                 for label, path in launchers]

    commit_time = source.published(commit, remote)
    if str(commit_time) != epoch:
        raise Refused(f'BUILDINFO says SOURCE_DATE_EPOCH {epoch}, but build.sh dates a build of '
                      f'commit {commit} by the commit\'s time, {commit_time}; nothing was built')
    # The player and the SWF file, which may be large, once the commit is
    # known to be worth building.
    if zip_data is not None:
        for name in archive.ZIP_NAMES[1:]:
            archive.unpack(zip_file, entries[name], archive.entry_path(work, name), files.MAX_ZIP)
    rebuilt, rebuilt_info = source.rebuild(commit, top)
    rebuilt_path = os.path.join(work, 'rebuilt.exe')
    with open(rebuilt_path, 'wb') as f:
        f.write(rebuilt)
    good = ok = True
    for label, path, examined in launchers:
        with open(path, 'rb') as f:
            exe = f.read()
        if examined is None:
            ok, how = exe == rebuilt, 'unsigned'
        else:
            attached = signature.attach(examined.pem, rebuilt_path, path + '.rebuilt-signed')
            ok, how = attached == exe, 'with its signature attached to the rebuild by osslsigncode'
        print(f'{label}: {"matches" if ok else "differs from"} the build of commit {commit}, {how}'
              + ('' if ok else f' ({len(exe)} bytes here, {len(rebuilt)} rebuilt unsigned)'))
        good &= ok
    if zip_data is not None:
        for entry in archive.ZIP_NAMES[1:]:
            with open(archive.entry_path(work, entry), 'rb') as f:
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
            good &= same_zip(zip_data, epoch, zipped, work, info)

    matched = [n for n in ('Mevane.exe', 'Mevane.zip') if n in present]
    rebuilt_fields = files.parse_buildinfo(rebuilt_info)
    rebuilt_fields['extras'] = {p: package_version(p) for p in files.EXTRA_PACKAGES}
    try:
        differ = files.compare_buildinfo(info, rebuilt_fields,
                                         any(e is not None for _, _, e in launchers))
    except Refused as e:
        print(f'BUILDINFO: not the rebuild\'s: {e}')
        good, differ = False, None
    if differ == []:
        matched.insert(0, 'BUILDINFO')
    elif differ:
        print('BUILDINFO: the rebuild\'s, but for the versions of these packages:\n'
              + '\n'.join(differ))
    if others:
        print(f'Not examined, as no release file is called so: '
              f'{", ".join(shown(o, 60) for o in others[:10])}'
              + (f' and {len(others) - 10} more' if len(others) > 10 else ''))
    if good and differ is not None:
        print(f'verify-release.sh: {shown(folder, 400)} matches commit {commit}, byte for byte '
              f'({", ".join(matched)})')
        return 0
    print(f'verify-release.sh: {shown(folder, 400)} is not the build of commit {commit}')
    return 1


def same_zip(zip_data, epoch, launcher, work, info):
    """Whether the ZIP is what pack-zip.sh packs from its own three files."""
    packed = os.path.join(work, 'packed.zip')
    done = run(os.path.join(SCRIPTS, 'pack-zip.sh'), packed, epoch, launcher,
               *(archive.entry_path(work, entry) for entry in archive.ZIP_NAMES[1:]))
    if done.returncode:
        raise Refused(f'the ZIP cannot be packed again here: {shown(done.stderr, 400)}')
    with open(packed, 'rb') as f:
        again = f.read()
    if again == zip_data:
        print('Mevane.zip: byte for byte the ZIP that build.sh packs from these three files')
        return True
    n = next((i for i, (x, y) in enumerate(zip(zip_data, again)) if x != y),
             min(len(zip_data), len(again)))
    recorded = dict(info['packages']).get('zip', 'unrecorded')
    print('Mevane.zip: not the ZIP that build.sh packs from these three files (first difference '
          f'at byte {n}; {len(zip_data)} bytes here, {len(again)} packed; zip {recorded} in '
          f'BUILDINFO, {package_version("zip")} here)')
    return False


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
