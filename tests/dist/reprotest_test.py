#!/usr/bin/python3
"""Debian's reprotest judges ./build.sh: it builds a copy of this tree twice, the second time
varied in every way that needs neither sudo nor another user, and compares dist/* byte for byte.

    reprotest_test.py STAND_IN_PLAYER_EXE WORK_FOLDER

The copy is the working tree as it is (tracked and untracked files, no build outputs) with a
repository of its own at HEAD, as tests/dist/dist_test.sh makes it. The variations: VARIED
always; fileordering (disorderfs) where a FUSE mount can be made here, and domain_host where a
user namespace can be (`unshare -r --uts`); user_group never, since it needs sudo and a second
user set up for it. Prints what reprotest said, and passes when it found the four files of dist/
the same in both builds, each variation asked for having been applied."""

import os
import re
import shlex
import shutil
import signal
import subprocess
import sys

VARIED = ('environment', 'build_path', 'kernel', 'aslr', 'num_cpus', 'time', 'home', 'locales',
          'exec_path', 'timezone', 'umask')
FILES = ('BUILDINFO', 'Mevane.exe', 'Mevane.zip', 'SHA256SUMS')
# Two builds of the launcher, the first on one CPU: minutes on a busy machine, never an hour.
SECONDS = 3600
SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def tool(*argv, **options):
    return subprocess.run(argv, capture_output=True, text=True, timeout=300, **options)


def copy_tree(source, to):
    """The working tree's tracked and untracked files, and a repository at HEAD whose index is the
    tree's: what ./build.sh there builds is what ./build.sh here would."""
    listed = tool('git', '-C', source, 'ls-files', '-z', '-co', '--exclude-standard', check=True)
    for name in filter(None, listed.stdout.split('\0')):
        path = os.path.join(source, name)
        if os.path.lexists(path) and not os.path.isdir(path):
            os.makedirs(os.path.dirname(os.path.join(to, name)), exist_ok=True)
            shutil.copy2(path, os.path.join(to, name), follow_symlinks=False)
    tool('git', 'clone', '-q', '--bare', '--shared', source, os.path.join(to, '.git'), check=True)
    tool('git', '-C', to, 'config', 'core.bare', 'false', check=True)
    index = tool('git', '-C', source, 'rev-parse', '--path-format=absolute', '--git-path', 'index',
                 check=True).stdout.strip()
    shutil.copy(index, os.path.join(to, '.git', 'index'))


def can_mount_disorderfs(work):
    """Whether disorderfs mounts here (a FUSE device this user may open, fusermount)."""
    below, above = os.path.join(work, 'probe-below'), os.path.join(work, 'probe-above')
    os.makedirs(below)
    os.makedirs(above)
    try:
        if tool('disorderfs', '-q', below, above).returncode != 0:
            return False
        return tool('fusermount', '-u', above).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def can_unshare_uts():
    try:
        return tool('unshare', '-r', '--uts', 'true').returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


def variations(work):
    """The variations this machine can apply, and why each one left out is."""
    varied, left_out = list(VARIED), ['user_group: needs sudo and another user set up for it']
    if can_mount_disorderfs(work):
        varied.append('fileordering')
    else:
        left_out.append('fileordering: disorderfs cannot mount here (no usable /dev/fuse)')
    if can_unshare_uts():
        varied.append('domain_host')
    else:
        left_out.append('domain_host: this user may not make a user namespace')
    return varied, left_out


def main(argv):
    player, work = argv
    shutil.rmtree(work, ignore_errors=True)
    source, inputs = os.path.join(work, 'source'), os.path.join(work, 'in')
    os.makedirs(inputs)
    copy_tree(SOURCE_TREE, source)
    shutil.copy(player, os.path.join(inputs, 'player.exe'))
    with open(os.path.join(inputs, 'jeu.swf'), 'wb') as f:
        f.write(b'CWS\x08\x00\x00\x00not really compressed')
    varied, left_out = variations(work)
    print('reprotest varies: ' + ', '.join(varied))
    for reason in left_out:
        print('left out: ' + reason)
    build = shlex.join(['./build.sh', '--player', os.path.join(inputs, 'player.exe'),
                        '--swf', os.path.join(inputs, 'jeu.swf')])
    argv = ['reprotest', '--verbosity=1', '--variations=-all,' + ','.join('+' + v for v in varied),
            '--store-dir', os.path.join(work, 'store'), build, 'dist/*']
    print('$ ' + shlex.join(argv))
    with open(os.path.join(work, 'reprotest.log'), 'w+') as log:
        # A session of its own, so that the builds end with it.
        child = subprocess.Popen(argv, cwd=source, stdin=subprocess.DEVNULL, stdout=log,
                                 stderr=subprocess.STDOUT, start_new_session=True)
        try:
            status = child.wait(timeout=SECONDS)
        except subprocess.TimeoutExpired:
            status = f'none, still running after {SECONDS} seconds'
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
        log.seek(0)
        said = log.read()
    print(said)
    failures = []
    if status != 0:
        # reprotest has said which files differ and how, above.
        failures.append(f'reprotest: exit status {status}')
    else:
        if '\nReproduction successful\n' not in said:
            failures.append('reprotest did not say "Reproduction successful"')
        for name in FILES:
            if not re.search(rf'^[0-9a-f]{{64}}  \./dist/{name}$', said, re.M):
                failures.append(f'reprotest did not compare dist/{name}')
        applied = re.search(r'build "experiment-1": (.*)', said)
        for name in varied:
            if not applied or f'vary {name}' not in applied[1].split(', '):
                failures.append(f'reprotest did not vary {name}')
    for failure in failures:
        print('FAIL: ' + failure)
    print(f'reprotest: {len(failures)} failed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
