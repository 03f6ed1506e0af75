"""The verdict of scripts/verify-release.sh, which runs it: whether each release folder is, byte for
byte, what build.sh makes of the commit it names, by the rules of this package
(docs/distributing.md, "Checking a release"). Exit status 0 when every one is; 1, with the reasons,
when any is not or cannot be checked; 2 for a usage error."""

import argparse
import hashlib
import os
import pathlib
import re
import shutil
import sys
import tempfile

from . import archive, commits, files, signature
from .common import (REPO, SYSTEM_PATH, Refused, package_version, pem_certificates, quiet_python,
                     shown)


def signer(value):
    """--signer: a certificate's SHA-256, as 64 hexadecimal digits (colons allowed), or the
    certificate's file (PEM or DER)."""
    digits = value.replace(':', '').lower()
    if re.fullmatch(r'[0-9a-f]{64}', digits):
        return digits
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    try:
        if not os.path.isfile(value):  # a pipe would never end the read
            raise OSError(0, 'not a plain file' if os.path.exists(value) else 'no such file')
        with open(value, 'rb') as f:
            data = f.read(1 << 20)
        load = x509.load_pem_x509_certificate if b'-----BEGIN' in data else \
            x509.load_der_x509_certificate
        der = load(data).public_bytes(serialization.Encoding.DER)
    except Exception as e:  # whichever cryptography raises for what it cannot read
        raise argparse.ArgumentTypeError(
            f'{shown(value)}: neither the SHA-256 of a certificate (64 hexadecimal digits) nor a '
            f'certificate\'s file ({shown(getattr(e, "strerror", None) or e)})')
    return hashlib.sha256(der).hexdigest()


def roots(value):
    """--ca: a file of PEM certificates."""
    why = pem_certificates(value)
    if why:
        raise argparse.ArgumentTypeError(f'{shown(value)}: not a file of PEM certificates ({why})')
    return os.path.abspath(value)


def main(argv, repo=REPO):
    """The check of the releases argv names, from the clone repo, whose commits are rebuilt."""
    # Every tool from here on is the system's own (--ca runs openssl as it is read), and no Python
    # started sees the caller's PYTHON* variables; git sees no GIT_* (commits.GIT_ENV).
    os.environ['PATH'] = SYSTEM_PATH
    quiet_python()
    parser = argparse.ArgumentParser(prog='scripts/verify-release.sh')
    parser.add_argument('folders', nargs='+', type=os.path.abspath, metavar='FOLDER')
    parser.add_argument('--signer', type=signer, metavar='CERTIFICATE')
    parser.add_argument('--ca', type=roots, metavar='ROOTS.pem')
    parser.add_argument('--remote', default='origin', metavar='NAME')
    options = parser.parse_intermixed_args(argv)
    folders, trust = options.folders, signature.Trust(options.signer, options.ca)
    # Lines in the order they were said, also where both streams go to one file.
    sys.stdout.reconfigure(line_buffering=True)
    try:
        commits.clone(repo)
    except Refused as e:
        print(f'verify-release.sh: {e}', file=sys.stderr)
        return 1
    work = tempfile.mkdtemp(prefix='verify-release.')
    statuses = []
    try:
        for number, folder in enumerate(folders):
            if len(folders) > 1:
                print(f'{"" if number == 0 else chr(10)}== {shown(folder, 400)}')
            # What a release unpacks goes once it is checked; the rebuilds stay, for the next.
            place = tempfile.mkdtemp(prefix='release.', dir=work)
            try:
                statuses.append(verify(folder, trust, options.remote, place, work))
            except Refused as e:
                print(f'verify-release.sh: {e}', file=sys.stderr)
                statuses.append(1)
            finally:
                shutil.rmtree(place, ignore_errors=True)
    finally:
        for folder in [work] + commits.FOLDERS:
            shutil.rmtree(folder, ignore_errors=True)
    if len(folders) > 1:
        print(f'\nverify-release.sh: {statuses.count(0)} of {len(folders)} releases match their '
              'commit (status, folder):')
        for folder, status in zip(folders, statuses):
            print(f'  {status} {shown(folder, 400)}')
    return max(statuses)


def verify(folder, trust, remote, work, top):
    """Checks the release in `folder`, with what it unpacks kept in `work`; a rebuild goes under
    `top`. Returns its exit status."""
    present, others = files.read(folder)
    files.check_sums(present['SHA256SUMS'].decode('utf-8', 'replace'),
                     {name: hashlib.sha256(data).hexdigest() for name, data in present.items()
                      if name != 'SHA256SUMS'})
    info = files.parse_buildinfo(present['BUILDINFO'])
    commit, epoch = info['Commit'], info['SOURCE_DATE_EPOCH']
    if info['Uncommitted changes'] != 'no':
        raise Refused(f'BUILDINFO says the release was built with uncommitted changes, so it is '
                      f'no build of commit {commit}; nothing was built')
    launchers = []  # (label, path, what signature.examine found)
    if 'Mevane.exe' in present:
        pathlib.Path(work, 'Mevane.exe').write_bytes(present['Mevane.exe'])
        launchers.append(('Mevane.exe', os.path.join(work, 'Mevane.exe')))
    zip_data = present.get('Mevane.zip')
    if zip_data is not None:
        zip_file, entries = archive.read(zip_data)
        launchers.append(('Mevane.exe in Mevane.zip',
                          archive.unpack(zip_file, entries['Mevane.exe'], work)))
    launchers = [(label, path, signature.examine(label, path, trust, work))
                 for label, path in launchers]

    commit_time = commits.published(commit, remote)
    if str(commit_time) != epoch:
        raise Refused(f'BUILDINFO says SOURCE_DATE_EPOCH {epoch}, but build.sh dates a build of '
                      f'commit {commit} by the commit\'s time, {commit_time}; nothing was built')
    # The player and the SWF file, which may be large, once the commit is known to be worth
    # building; then the whole ZIP packed again from its three files, before anything is built.
    if zip_data is not None:
        for name in archive.ZIP_NAMES[1:]:
            archive.unpack(zip_file, entries[name], work)
        archive.compare(zip_data, int(epoch), work, dict(info['packages']).get('zip', 'unrecorded'))
        for entry in archive.ZIP_NAMES[1:]:
            content = pathlib.Path(archive.entry_path(work, entry)).read_bytes()
            print(f'{entry} in Mevane.zip: SHA-256 {hashlib.sha256(content).hexdigest()}, '
                  f'{len(content)} bytes. Not built from this repository, so not checked against '
                  'the commit: compare it with what its makers publish.')
        print('Mevane.zip: byte for byte the ZIP that build.sh packs from these three files')
    rebuilt, rebuilt_info = commits.rebuild(commit, top)
    rebuilt_path = os.path.join(work, 'rebuilt.exe')
    pathlib.Path(rebuilt_path).write_bytes(rebuilt)
    good = True
    for label, path, examined in launchers:
        exe = pathlib.Path(path).read_bytes()
        if examined is None:
            ok, how = exe == rebuilt, 'unsigned'
        else:
            attached = signature.attach(examined.pem, rebuilt_path, path + '.rebuilt-signed')
            ok, how = attached == exe, 'with its signature attached to the rebuild by osslsigncode'
        print(f'{label}: {"matches" if ok else "differs from"} the build of commit {commit}, {how}'
              + ('' if ok else f' ({len(exe)} bytes here, {len(rebuilt)} rebuilt unsigned)'))
        good &= ok
        if label == 'Mevane.exe in Mevane.zip' and present.get('Mevane.exe', exe) != exe:
            print('Mevane.zip: its Mevane.exe is not the release\'s Mevane.exe, which build.sh '
                  'packs into it')
            good = False

    matched = [n for n in ('Mevane.exe', 'Mevane.zip') if n in present]
    rebuilt_fields = dict(files.parse_buildinfo(rebuilt_info),
                          extras={p: package_version(p) for p in files.EXTRA_PACKAGES})
    try:
        differ = files.compare_buildinfo(info, rebuilt_fields,
                                         any(e is not None for _, _, e in launchers))
        if differ:
            print('BUILDINFO: the rebuild\'s, but for the versions of these packages:\n'
                  + '\n'.join(differ))
        else:
            matched.insert(0, 'BUILDINFO')
    except Refused as e:
        print(f'BUILDINFO: not the rebuild\'s: {e}')
        good = False
    if others:
        print(f'Not examined, as no release file is called so: '
              f'{", ".join(shown(o, 60) for o in others[:10])}'
              + (f' and {len(others) - 10} more' if len(others) > 10 else ''))
    if good:
        print(f'verify-release.sh: {shown(folder, 400)} matches commit {commit}, byte for byte '
              f'({", ".join(matched)})')
        return 0
    print(f'verify-release.sh: {shown(folder, 400)} is not the build of commit {commit}')
    return 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
