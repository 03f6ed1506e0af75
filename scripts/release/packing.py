"""The game's ZIP and the release's SHA256SUMS: the one place where their bytes are decided, so that
the build, which makes them, and the check, which makes them again to compare, cannot disagree."""

import hashlib
import os
import shutil
import tempfile

from .common import SYSTEM_PATH, Refused, run, shown

ENTRIES = ('Mevane.exe', 'lecteur/ruffle.exe', 'lecteur/Mevane2015.swf')


def pack(out, epoch, launcher, player, swf):
    """Writes `out` (replacing it) with exactly ENTRIES, in that order, from the three files given.
    The same inputs, epoch and zip version give the same bytes: each entry dated epoch (UTC), mode
    0644, no folder entries and no extra fields (owners, exact times); zip sees the system's tool
    path and none of the caller's variables (ZIPOPT and ZIP would add options of their own)."""
    tree = tempfile.mkdtemp(prefix='pack-zip.')
    try:
        os.mkdir(os.path.join(tree, 'lecteur'))
        for name, path in zip(ENTRIES, (launcher, player, swf)):
            shutil.copyfile(path, os.path.join(tree, name))
            os.chmod(os.path.join(tree, name), 0o644)
            os.utime(os.path.join(tree, name), (epoch, epoch))
        if os.path.lexists(out):
            os.unlink(out)  # zip adds to an archive that is already there
        done = run('zip', '-X', '-D', '-q', '-9', os.path.abspath(out), *ENTRIES, cwd=tree,
                   env={'PATH': SYSTEM_PATH, 'TZ': 'UTC'}, bounded=True, timeout=600)
        if done.returncode != 0:
            raise Refused(f'zip could not pack the ZIP: {shown(done.stderr or done.stdout, 400)}')
    finally:
        shutil.rmtree(tree, ignore_errors=True)


def sums(folder, names):
    """SHA256SUMS's text for the files named in folder, as sha256sum writes it."""
    lines = []
    for name in names:
        with open(os.path.join(folder, name), 'rb') as f:
            lines.append(f'{hashlib.file_digest(f, "sha256").hexdigest()}  {name}\n')
    return ''.join(lines)
