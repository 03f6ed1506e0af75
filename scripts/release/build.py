"""The build that build.sh hands over to (its header says what it makes). main's status: 0 once
dist/ holds the build; 1, saying why, when it cannot be made; 2 for a usage error. dist/ changes
only by whole moves of files made in a stage of their own, once every one is there."""

import contextlib
import fcntl
import os
import pathlib
import re
import shutil
import signal
import sys
import tempfile
import zipfile

from . import archive, files, inputs, packing, signing, source, timestamp
from .common import (REPO, SCRIPTS, SYSTEM_PATH, Refused, package_version, quiet_python, run,
                     shown)
from .inputs import Stop, fail, usage

COMPILE_SECONDS, COMPILE_MEMORY = 3600, 4 << 30
# Another build.sh of this clone holds dist/ only while it lists and moves its files: a wait this
# long is no such build, but a process that keeps the lock.
LOCK_SECONDS = 600
# What decides the launcher's bytes: the build tool, the cross compiler, its binutils and the
# Windows headers and libraries.
BYTE_PACKAGES = ['cmake', 'g++-mingw-w64-x86-64-win32', 'gcc-mingw-w64-x86-64-win32',
                 'gcc-mingw-w64-x86-64-win32-runtime', 'gcc-mingw-w64-base',
                 'binutils-mingw-w64-x86-64', 'mingw-w64-x86-64-dev', 'mingw-w64-common']


def packages(options, repo):
    """What this build needs installed (ensure_packages's entries), and the packages that decide the
    bytes, which BUILDINFO records."""
    needed = ['cmake', 'make', 'g++-mingw-w64-x86-64-win32=x86_64-w64-mingw32-g++-win32']
    extra = ['zip'] * bool(options.player) + ['osslsigncode'] * bool(options.cert or options.attach)
    # osslsigncode reaches a token's module through OpenSSL's engine; a signature made, attached
    # or stamped is judged by the release check's code.
    needed += extra + ['libengine-pkcs11-openssl=@pkcs11_engine_there'] * bool(options.token) \
        + ['@release_check_packages'] * bool(options.cert or options.attach
                                             or options.timestamp_urls) \
        + ['git'] * os.path.lexists(os.path.join(repo, '.git'))
    return needed, BYTE_PACKAGES + extra


def install(needed):
    """packages.sh's ensure_packages, at the terminal: it may ask for a password there, and names
    what is missing on a host without apt-get."""
    script = ('. "$1" && shift && p=() && for a; do if [ "$a" = @release_check_packages ]; '
              'then p+=("${release_check_packages[@]}"); else p+=("$a"); fi; done && '
              'ensure_packages "${p[@]}"')
    status = os.spawnvp(os.P_WAIT, 'bash', ['bash', '-c', script, 'build.sh',
                                            os.path.join(SCRIPTS, 'packages.sh'), *needed])
    if status != 0:
        raise Stop('', 1)


def compile_launcher(copied, stage):
    """The path of the launcher built from the copy, in a build folder no earlier build touched, by
    CMake and make with none of the caller's settings (CFLAGS, CMAKE_GENERATOR, MAKEFLAGS...)."""
    env = {'PATH': SYSTEM_PATH, 'HOME': stage}
    if os.environ.get('TMPDIR'):
        env['TMPDIR'] = os.environ['TMPDIR']
    for step in (('--preset', 'windows', '--log-level=WARNING'),
                 ('--build', '--preset', 'windows', f'-j{len(os.sched_getaffinity(0))}', '--',
                  '--no-print-directory')):
        done = run('cmake', *step, cwd=copied, env=env, bounded=True, timeout=COMPILE_SECONDS,
                   memory=COMPILE_MEMORY)
        sys.stderr.write(done.stderr)
        if done.returncode != 0:
            sys.stderr.write(done.stdout + '\n')
            raise fail('the launcher could not be built (the messages above); dist/ is unchanged')
    return os.path.join(copied, 'build', 'windows', 'bin', 'Mevane.exe')


def same_launcher(zip_path, launcher):
    """Whether an earlier build's ZIP holds this very launcher."""
    try:
        with zipfile.ZipFile(zip_path) as z, open(launcher, 'rb') as f:
            info = z.getinfo('Mevane.exe')
            return info.file_size <= files.MAX_LAUNCHER and z.read(info) == f.read()
    except (OSError, KeyError) + archive.BROKEN:
        return False


def waited(signum, frame):
    raise fail(f'dist/ has been locked for {LOCK_SECONDS} seconds, longer than any build.sh holds '
               'it: another process keeps it locked; dist/ is unchanged')


@contextlib.contextmanager
def locked(dist):
    """dist/, made if need be, locked for the block against every other build.sh of this clone: one
    build at a time reads what dist/ holds and moves its files in, so that what it decided from
    dist/ is still true once its files are there. A build that finds dist/ locked says so and waits
    its turn, at most LOCK_SECONDS; Ctrl-C or a signal ends the wait."""
    os.makedirs(dist, exist_ok=True)
    lock = os.open(dist, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print('build.sh: waiting for another build.sh of this clone to finish with dist/ '
                  f'(at most {LOCK_SECONDS} seconds; Ctrl-C stops this one)', file=sys.stderr)
            before = signal.signal(signal.SIGALRM, waited)
            signal.alarm(LOCK_SECONDS)
            try:
                fcntl.flock(lock, fcntl.LOCK_EX)
            finally:
                signal.alarm(0)
                signal.signal(signal.SIGALRM, before)
        yield
    finally:
        os.close(lock)  # the lock goes with it


def move(options, stage, dist, names):
    """The files moved into dist/, each whole: copied first beside them (dist/ may be on another
    file system than build/), then renamed. The caller holds dist/'s lock. A failure says which were
    moved."""
    # A build killed outright (SIGKILL, a power cut) during its moves left its folder of incoming
    # files; only the build that holds the lock moves, so any such folder is a dead build's.
    for name in os.listdir(dist):
        if name.startswith('.incoming.'):
            shutil.rmtree(os.path.join(dist, name), ignore_errors=True)
    incoming = tempfile.mkdtemp(prefix='.incoming.', dir=dist)
    moved = []
    try:
        for name in names:
            shutil.copyfile(os.path.join(stage, name), os.path.join(incoming, name))
        signals = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
        signal.pthread_sigmask(signal.SIG_BLOCK, signals)  # the renames are not cut short
        try:
            for name in names:
                os.replace(os.path.join(incoming, name), os.path.join(dist, name))
                moved.append(name)
            options.moved = True  # before a signal held back meanwhile is delivered
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, signals)
    except OSError as e:
        raise fail(f'dist/ could not take {name} ({e.strerror or e}): ' + (
            f'it holds this build\'s {", ".join(moved)} and an earlier one\'s other files; run '
            'this again' if moved else 'dist/ is unchanged'))
    finally:
        shutil.rmtree(incoming, ignore_errors=True)


def make(options, repo, head, epoch, stage, dist):
    pem = os.path.join(stage, 'attached.pem')
    if options.attach:
        signing.take(options.attach, pem)
    copied = os.path.join(stage, 'source')
    source.copy(repo, head, copied)
    changes = source.changes(repo, head, copied, os.path.join(stage, 'index'))
    built = compile_launcher(copied, stage)
    launcher = os.path.join(stage, 'Mevane.exe')
    signed = os.path.join(stage, 'signed.exe') if options.timestamp_urls else launcher
    # The facts of a signature the release check has accepted already: an attached one's.
    accepted = None
    if options.cert:
        signing.sign(options, built, signed, epoch)
    elif options.attach:
        accepted = signing.attach(options, pem, built, signed)
    else:
        shutil.copyfile(built, launcher)
    if options.timestamp_urls:
        timestamp.add(options.timestamp_urls, signed, launcher, options.ca, accepted)
    versions = zip(options.recorded, package_version(*options.recorded))
    pathlib.Path(stage, 'BUILDINFO').write_text(source.buildinfo(head, changes, epoch, versions))
    names = ['Mevane.exe', 'BUILDINFO']
    if options.player:
        try:
            packing.pack(os.path.join(stage, 'Mevane.zip'), int(epoch), launcher,
                         options.player, options.swf)
        except Refused as e:
            raise fail(f'{e}; dist/ is unchanged')
        names.insert(1, 'Mevane.zip')
    sums = packing.sums(stage, names)
    # Nothing of dist/ is read before its lock is held, and the lock is held until the files are
    # there: another build's moves cannot come between.
    with locked(dist):
        old_zip = os.path.join(dist, 'Mevane.zip')
        # A ZIP of an earlier build stays; it is listed while it holds this very launcher.
        if not options.player and os.path.isfile(old_zip):
            if same_launcher(old_zip, launcher):
                sums += packing.sums(dist, ['Mevane.zip'])
            else:
                print('Note: dist/Mevane.zip holds another Mevane.exe; it is left as it was and '
                      'not listed in SHA256SUMS')
        pathlib.Path(stage, 'SHA256SUMS').write_text(sums)
        move(options, stage, dist, names + ['SHA256SUMS'])
    if options.player:
        print('Built dist/Mevane.exe, dist/Mevane.zip, dist/BUILDINFO and dist/SHA256SUMS')
    else:
        print(f'Built dist/Mevane.exe ({os.path.getsize(launcher)} bytes). For dist/Mevane.zip '
              'as well, add --player PATH/ruffle.exe --swf PATH/Mevane2015.swf')


def stopped(signum, frame):
    raise Stop(f'build.sh: stopped by {signal.Signals(signum).name}; dist/ is unchanged',
               128 + signum)


def main(argv, repo=REPO):
    for stream in (sys.stdout, sys.stderr):  # names as the system gives them, any bytes
        if hasattr(stream, 'reconfigure'):
            stream.reconfigure(line_buffering=True, errors='surrogateescape')
    for signum in (signal.SIGTERM, signal.SIGHUP):  # the stage and the tools end with it
        signal.signal(signum, stopped)
    options = inputs.Options()
    try:
        options = inputs.read(argv)
        needed, options.recorded = packages(options, repo)
        install(needed)
        # From here on every tool is the system's own (git sees no GIT_*: source.git).
        quiet_python()
        os.environ['PATH'] = SYSTEM_PATH
        head, commit_time = source.commit(repo)
        epoch = os.environ.get('SOURCE_DATE_EPOCH') or str(commit_time)
        if not re.fullmatch('[0-9]{1,10}', epoch):  # ASCII digits: str.isdigit takes '²'
            raise usage(f'SOURCE_DATE_EPOCH {shown(epoch)}: not a number of seconds')
        os.makedirs(os.path.join(repo, 'build'), exist_ok=True)
        stage = tempfile.mkdtemp(prefix='stage.', dir=os.path.join(repo, 'build'))
        try:
            make(options, repo, head, epoch, stage, os.path.join(repo, 'dist'))
        finally:
            shutil.rmtree(stage, ignore_errors=True)
    except BrokenPipeError:  # whoever read what it says has gone: said to nobody
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
    except (Stop, OSError, KeyboardInterrupt) as e:
        # A system's error (a full disk, a file gone) or an interrupt, said in a line, and truly.
        if isinstance(e, Stop):
            said, status = str(e), e.status
        elif isinstance(e, KeyboardInterrupt):  # which has no words of its own
            said, status = 'build.sh: interrupted (Ctrl-C, SIGINT); dist/ is unchanged', 130
        else:
            said, status = f'build.sh: {e}; dist/ is unchanged', 1
        if getattr(options, 'moved', False):
            said = said.replace('; dist/ is unchanged', '; dist/ holds the build')
        if said:
            print(said, file=sys.stderr)
        return status
    return 0

