"""The build of release.build, run by the tests without a cross compiler.

    @rows({'name': (args...), ...})    # a test method per row of a table
    project = Project(folder)          # a small git repository to build
    done = project.build('--player', PLAYER, '--swf', SWF, cwd=..., env=...)
    done.status, done.out, done.err    # exit status, what it printed
    project.dist('Mevane.exe')         # bytes of a file of its dist/

A Project is a git checkout of a few files of its own, with the commit's
time fixed. Its build is release.build.main, in this process, with two
steps stood in for: the compiler's run, whose launcher is a tiny PE32+ that
carries the SHA-256 of every file, name and mode of the copy it was given
(so two launchers are equal exactly when the same sources were built), and
the install step (nothing is installed; install=True keeps the real one).
Everything else, git, osslsigncode, openssl and zip among it, is real.
Output is captured at the file descriptors, so what child processes print
is in it too; os.environ, the working folder and the process's GIT_*
variables are as they were afterwards.

`python3 building.py REPO ARGS...` runs such a build of REPO as a program
(for a terminal of its own, or as another user). A Project commits its own
copy of this module and of what it imports (STAND_IN) and a build.sh that
runs that copy, so that a rebuild by the release check runs it too, as the
user nobody, without reading this checkout, which may lie in a folder that
nobody cannot enter.
"""

import contextlib
import hashlib
import os
import subprocess
import sys
import tempfile
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
SCRIPTS = os.path.join(TOP, 'scripts')
if SCRIPTS not in sys.path:
    sys.path.insert(0, SCRIPTS)
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import tiny_pe  # noqa: E402
from release import build  # noqa: E402

# The commit's time, which dates a build, is the committer's; its author's is a week earlier, as
# for a commit rebased or picked onto a branch.
COMMIT_TIME = 1700000000
AUTHOR_TIME = COMMIT_TIME - 7 * 86400
DATED = {'GIT_AUTHOR_DATE': f'@{AUTHOR_TIME} +0000', 'GIT_COMMITTER_DATE': f'@{COMMIT_TIME} +0000'}
GIT = ['git', '-c', 'user.name=Test', '-c', 'user.email=test@invalid', '-c', 'init.defaultBranch=main',
       '-c', 'protocol.file.allow=always', '-c', 'core.autocrlf=false']
FILES = {
    'launcher/launch_sequence.h': 'const char* kPrefix = "Impossible de lancer";\n',
    'launcher/paths.h': '#pragma once\n',
    'README.md': 'A project to build.\n',
    '.gitignore': '/build/\n/dist/\n',
}
# This module and what it imports, by their paths in this checkout and in a Project.
STAND_IN = ['tests/release/building.py', 'tests/release/tiny_pe.py'] + sorted(
    'scripts/release/' + n for n in os.listdir(os.path.join(SCRIPTS, 'release')) if n.endswith('.py'))
BUILD_SH = ('#!/bin/sh\nhere=$(cd "$(dirname "$0")" && pwd)\n'
            'exec /usr/bin/python3 -I -B "$here/tests/release/building.py" "$here" "$@"\n')


def digest_of(copied):
    """The SHA-256 of every file, link, name and mode under copied."""
    h = hashlib.sha256()
    for at, folders, names in sorted(os.walk(copied)):
        folders.sort()
        for name in sorted(names + [f for f in folders if os.path.islink(os.path.join(at, f))]):
            path = os.path.join(at, name)
            if os.path.relpath(path, copied).startswith('build' + os.sep):
                continue
            st = os.lstat(path)
            h.update(os.fsencode(os.path.relpath(path, copied)) + b'\0%o\0' % st.st_mode)
            if os.path.islink(path):
                h.update(os.fsencode(os.readlink(path)))
            else:
                with open(path, 'rb') as f:
                    h.update(f.read())
    return h.digest()


def stand_in_compile(copied, stage):
    """A launcher that says which sources it was built from."""
    out = os.path.join(copied, 'build', 'windows', 'bin', 'Mevane.exe')
    os.makedirs(os.path.dirname(out))
    with open(out, 'wb') as f:
        f.write(tiny_pe.image() + digest_of(copied))
    return out


class Done:
    def __init__(self, status, out, err):
        self.status, self.out, self.err = status, out, err

    @property
    def said(self):
        return self.out + self.err


@contextlib.contextmanager
def captured(together=False):
    """What this process and its children write to stdout and stderr, as two strings in the list
    yielded (together: one, in the order written), once the block ends."""
    result = []
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        files = (out, out) if together else (out, err)
        sys.stdout.flush()
        sys.stderr.flush()
        saved = os.dup(1), os.dup(2)
        for fd, f in zip((1, 2), files):
            os.dup2(f.fileno(), fd)
        try:
            yield result
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            for fd, kept in zip((1, 2), saved):
                os.dup2(kept, fd)
                os.close(kept)
            for f in files[:1] if together else files:
                f.seek(0)
                result.append(f.read().decode('utf-8', 'replace'))


def build_in(repo, *argv, cwd=None, env=None, install=False, compile=stand_in_compile):
    """release.build.main(argv, repo) run here; env: variables to set (None
    as a value removes one)."""
    cwd = cwd or repo
    here = os.getcwd()
    changes = {k: v for k, v in (env or {}).items() if v is not None}
    with mock.patch.dict(os.environ, changes), captured() as said, \
            mock.patch.object(build, 'compile_launcher', compile), \
            (contextlib.nullcontext() if install else mock.patch.object(build, 'install')):
        for name in [k for k, v in (env or {}).items() if v is None]:
            os.environ.pop(name, None)
        os.chdir(cwd)
        try:
            status = build.main(list(argv), repo=repo)
        finally:
            os.chdir(here)
    return Done(status, *said)


def rows(table):
    """A class decorator: one test method, test_NAME, for each NAME: args
    of the table, each calling self.row(*args), so that each row runs
    alone by its name (python3 -m unittest MODULE.Class.test_NAME)."""
    def decorate(cls):
        for name, args in table.items():
            setattr(cls, 'test_' + name,
                    lambda self, args=args: self.row(*(args if isinstance(args, tuple) else (args,))))
        return cls
    return decorate


def git(repo, *args, env=None):
    return subprocess.run([*GIT, '-C', repo, *args], check=True, capture_output=True,
                          env=dict(os.environ, **(env or {}))).stdout.decode().strip()


def stand_in():
    """The files a Project commits to run the stood-in build: build.sh and STAND_IN."""
    found = {'build.sh': BUILD_SH}
    for name in STAND_IN:
        with open(os.path.join(TOP, name)) as f:
            found[name] = f.read()
    return found


class Project:
    """A git checkout of FILES and of the stood-in build (stand_in; files of those names in `files`
    instead), committed at COMMIT_TIME by its committer (DATED); .commit is the commit's id."""

    def __init__(self, folder, files=FILES):
        self.root = folder
        os.makedirs(folder, exist_ok=True)
        subprocess.run([*GIT, 'init', '-q', folder], check=True)
        for name, text in dict(stand_in(), **files).items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(text)
        os.chmod(os.path.join(folder, 'build.sh'), 0o755)
        git(folder, 'add', '-A')
        git(folder, 'commit', '-q', '-m', 'The sources', env=DATED)
        self.commit = git(folder, 'rev-parse', 'HEAD')

    def build(self, *argv, **kwargs):
        return build_in(self.root, *argv, **kwargs)

    def publish(self, origin):
        """A bare clone of the checkout at `origin`, fetched back as its remote origin."""
        git(self.root, 'clone', '-q', '--bare', self.root, origin)
        git(self.root, 'remote', 'add', 'origin', origin)
        git(self.root, 'fetch', '-q', 'origin')

    def path(self, *names):
        return os.path.join(self.root, *names)

    def dist(self, name):
        with open(self.path('dist', name), 'rb') as f:
            return f.read()

    def snapshot(self):
        """dist/ and build/ as they are: names, sizes, times and contents."""
        found = {}
        for folder in ('dist', 'build'):
            for at, _, names in os.walk(self.path(folder)):
                for name in names + ['.']:
                    path = os.path.join(at, name)
                    st = os.lstat(path)
                    content = b''
                    if name != '.':
                        with open(path, 'rb') as f:
                            content = f.read()
                    found[path] = (st.st_size, st.st_mtime_ns, st.st_ino, content)
        return found


if __name__ == '__main__':
    # The stood-in build as a program: REPO, then build.sh's arguments.
    with mock.patch.object(build, 'compile_launcher', stand_in_compile), \
            mock.patch.object(build, 'install'):
        sys.exit(build.main(sys.argv[2:], repo=sys.argv[1]))
