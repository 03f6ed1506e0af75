"""What a build leaves in dist/: the ZIP of exactly the three files,
SHA256SUMS of what was made, BUILDINFO naming the commit and the versions
of the packages that decide the bytes; the commit's own time as the epoch;
the same bytes from any folder and any file times; the system's tools and
none of the caller's settings; dist/ changed only by whole moves, an
earlier ZIP kept; and, without apt-get, what is missing named."""

import calendar
import contextlib
import fcntl
import hashlib
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import zipfile
from unittest import mock

import building
import tiny_pe
from building import COMMIT_TIME, FILES, GIT, Project, build_in, git, rows
from release import build, inputs, packing, signing, source, timestamp

ENTRIES = ['Mevane.exe', 'lecteur/ruffle.exe', 'lecteur/Mevane2015.swf']
# What decides the bytes, as the distribution guide lists it.
PACKAGES = ['cmake', 'g++-mingw-w64-x86-64-win32', 'gcc-mingw-w64-x86-64-win32',
            'gcc-mingw-w64-x86-64-win32-runtime', 'gcc-mingw-w64-base',
            'binutils-mingw-w64-x86-64', 'mingw-w64-x86-64-dev', 'mingw-w64-common']
BUILT_ZIP = 'Built dist/Mevane.exe, dist/Mevane.zip, dist/BUILDINFO and dist/SHA256SUMS\n'
OTHER_ZIP = ('Note: dist/Mevane.zip holds another Mevane.exe; it is left as it was and not listed '
             'in SHA256SUMS')


def installed(package):
    return subprocess.run(['dpkg-query', '-W', '-f=${Version}', package], check=True,
                          capture_output=True, text=True).stdout


def sums(folder, *names):
    """SHA256SUMS's text for names, made here."""
    lines = []
    for name in names:
        with open(os.path.join(folder, name), 'rb') as f:
            lines.append(f'{hashlib.sha256(f.read()).hexdigest()}  {name}\n')
    return ''.join(lines)


def dist_of(p):
    """dist/ as it is (Project.snapshot, less build/)."""
    return {k: v for k, v in p.snapshot().items() if k.startswith(p.path('dist'))}


def zip_dates(path):
    with zipfile.ZipFile(path) as z:
        return {i.date_time for i in z.infolist()}


def dos_date(epoch):
    """An epoch as a ZIP entry's date (UTC, in two-second steps: zip
    rounds an odd second up)."""
    return time.gmtime(epoch + epoch % 2)[:6]


class Inputs:
    """A folder of inputs: a player, an SWF file, a throwaway signer."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder)
        self.player, self.swf = self.path('ruffle.exe'), self.path('jeu.swf')
        with open(self.player, 'wb') as f:
            f.write(tiny_pe.image() + b'the player')
        with open(self.swf, 'wb') as f:
            f.write(b'CWS\x08\0\0\0not really compressed')
        self.cert, self.key = self.path('cert.pem'), self.path('key.pem')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt',
                        'ec_paramgen_curve:P-256', '-nodes', '-days', '2', '-subj',
                        '/CN=Mevane test signer', '-keyout', self.key, '-out', self.cert],
                       check=True, capture_output=True)
        self.zip = ['--player', self.player, '--swf', self.swf]
        self.signing = ['--sign-cert', self.cert, '--sign-key', self.key]

    def path(self, name):
        return os.path.join(self.folder, name)


class Case(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix=cls.__name__.lower() + '.')
        cls.addClassCleanup(shutil.rmtree, cls.top, True)
        cls.inputs = Inputs(os.path.join(cls.top, 'in'))

    def project(self, name='p'):
        p = Project(os.path.join(self.top, self._testMethodName, name))
        self.addCleanup(shutil.rmtree, os.path.join(self.top, self._testMethodName), True)
        return p

    def built(self, p, *argv, **kwargs):
        done = p.build(*argv, **kwargs)
        self.assertEqual(done.status, 0, done.said)
        return done


class Release(Case):
    """One ZIP build, and what it left."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.p = Project(os.path.join(cls.top, 'p'))
        cls.done = cls.p.build(*cls.inputs.zip)

    def test_the_zip_holds_exactly_the_three_files_in_order(self):
        self.assertEqual((self.done.status, self.done.out), (0, BUILT_ZIP), self.done.said)
        with zipfile.ZipFile(self.p.path('dist', 'Mevane.zip')) as z:
            self.assertEqual(z.namelist(), ENTRIES)
            for entry, path in zip(ENTRIES, (self.p.path('dist', 'Mevane.exe'), self.inputs.player,
                                             self.inputs.swf)):
                with open(path, 'rb') as f:
                    self.assertEqual(z.read(entry), f.read(), entry)

    def test_sha256sums_lists_the_exe_the_zip_and_buildinfo(self):
        self.assertEqual(self.p.dist('SHA256SUMS').decode(),
                         sums(self.p.path('dist'), 'Mevane.exe', 'Mevane.zip', 'BUILDINFO'))

    def test_the_commit_time_is_the_epoch(self):
        self.assertIn(f'SOURCE_DATE_EPOCH: {COMMIT_TIME}\n', self.p.dist('BUILDINFO').decode())
        self.assertEqual(zip_dates(self.p.path('dist', 'Mevane.zip')), {dos_date(COMMIT_TIME)})


@rows({
    'launcher_alone': ((), []),
    'zip': (('zip',), ['zip']),
    'signed_zip': (('zip', 'signing'), ['zip', 'osslsigncode']),
    'signed_launcher': (('signing',), ['osslsigncode']),
})
class Buildinfo(Case):
    """BUILDINFO, as a whole: the commit, its word on changes, the epoch,
    and each package that decides these bytes with its version here."""

    def row(self, options, extras):
        p = self.project()
        self.built(p, *[a for o in options for a in getattr(self.inputs, o)])
        self.assertEqual(p.dist('BUILDINFO').decode(), ''.join(
            [f'Commit: {p.commit}\n', 'Uncommitted changes: no\n',
             f'SOURCE_DATE_EPOCH: {COMMIT_TIME}\n'] +
            [f'Package: {n} {installed(n)}\n' for n in PACKAGES + extras]))


@rows({
    'unset': (None, COMMIT_TIME),
    'empty': ('', COMMIT_TIME),
    'set': ('1600000001', 1600000001),
    'a_word': ('yesterday', None),
    'negative': ('-5', None),
    'spaced': (' 1600000000', None),
    'superscript_digit': ('\u00b2', None),
    'arabic_indic_digits': ('\u0661\u0667\u0660\u0660', None),
})
class Epoch(Case):
    """SOURCE_DATE_EPOCH overrides the commit's time; one that is no number
    of seconds is a usage error, and nothing is made."""

    def row(self, value, epoch):
        p = self.project()
        done = p.build(*self.inputs.zip, env={'SOURCE_DATE_EPOCH': value})
        if epoch is None:
            self.assertEqual(done.status, 2, done.said)
            self.assertRegex(done.err, r'build\.sh: SOURCE_DATE_EPOCH .*: not a number of seconds\n'
                                       r'usage: \./build\.sh')
            self.assertFalse(os.path.exists(p.path('dist')))
            return
        self.assertEqual(done.status, 0, done.said)
        self.assertIn(f'SOURCE_DATE_EPOCH: {epoch}\n', p.dist('BUILDINFO').decode())
        self.assertEqual(zip_dates(p.path('dist', 'Mevane.zip')), {dos_date(epoch)})


    def test_the_committer_time_not_the_authors(self):
        p = self.project()
        git(p.root, 'commit', '-q', '--amend', '--no-edit', '--date', f'@{COMMIT_TIME - 86400}',
            env={'GIT_COMMITTER_DATE': f'@{COMMIT_TIME} +0000'})
        self.built(p)
        self.assertIn(f'SOURCE_DATE_EPOCH: {COMMIT_TIME}\n', p.dist('BUILDINFO').decode())


class Reproducible(Case):
    def test_two_folders_and_other_file_times_give_the_same_bytes(self):
        one = self.project()
        two = os.path.join(self.top, self._testMethodName, 'deux dossiers', 'été')
        subprocess.run([*GIT, 'clone', '-q', one.root, two], check=True)
        later = calendar.timegm((2031, 5, 5, 12, 0, 0))
        inputs = os.path.join(self.top, self._testMethodName, 'autres entrées')
        os.mkdir(inputs)
        for path in (self.inputs.player, self.inputs.swf):
            shutil.copy(path, inputs)
        for at, folders, names in os.walk(os.path.dirname(two)):
            for name in folders + names:
                os.utime(os.path.join(at, name), (later, later), follow_symlinks=False)
        os.utime(inputs, (later, later))
        self.built(one, *self.inputs.zip)
        done = build_in(two, '--player', os.path.join(inputs, 'ruffle.exe'), '--swf',
                        os.path.join(inputs, 'jeu.swf'))
        self.assertEqual(done.status, 0, done.said)
        for name in ('Mevane.exe', 'Mevane.zip', 'BUILDINFO', 'SHA256SUMS'):
            with open(os.path.join(two, 'dist', name), 'rb') as f:
                self.assertEqual(f.read(), one.dist(name), name)


WRAPPED = ('git', 'zip', 'osslsigncode', 'dpkg-query', 'cmake', 'make')


class Environment(Case):
    """The system's tools, whatever comes first on the caller's PATH, and
    none of the caller's settings for the tools that make the bytes."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wrappers = os.path.join(cls.top, 'wrappers')
        os.mkdir(cls.wrappers)
        for name in WRAPPED:
            path = os.path.join(cls.wrappers, name)
            with open(path, 'w') as f:
                f.write(f'#!/bin/sh\necho "$0" >>{cls.wrappers}/used\nexec /usr/bin/{name} "$@"\n')
            os.chmod(path, 0o755)

    def test_a_wrapper_first_on_path_is_never_run(self):
        p = self.project()
        self.built(p, *self.inputs.zip, *self.inputs.signing,
                   env={'PATH': f'{self.wrappers}:{os.environ["PATH"]}'})
        self.assertFalse(os.path.exists(os.path.join(self.wrappers, 'used')))

    def test_zip_and_git_settings_of_the_callers_change_nothing(self):
        p = self.project()
        self.built(p, *self.inputs.zip)
        clean = {n: p.dist(n) for n in ('Mevane.exe', 'Mevane.zip', 'BUILDINFO', 'SHA256SUMS')}
        # GIT_* naming a clone of another commit, with an index and settings
        # of their own.
        other = p.root + '-other'
        subprocess.run([*GIT, 'clone', '-q', p.root, other], check=True)
        with open(os.path.join(other, 'README.md'), 'a') as f:
            f.write('Another commit.\n')
        git(other, 'commit', '-q', '-am', 'Another')
        self.built(p, *self.inputs.zip, env={
            'ZIPOPT': '-0', 'ZIP': '-0', 'GIT_DIR': os.path.join(other, '.git'),
            'GIT_WORK_TREE': other, 'GIT_INDEX_FILE': os.path.join(other, '.git', 'index'),
            'GIT_CONFIG_PARAMETERS': "'core.quotepath'='true' 'core.autocrlf'='true'",
            'GIT_CONFIG_COUNT': '1', 'GIT_CONFIG_KEY_0': 'core.worktree',
            'GIT_CONFIG_VALUE_0': other, 'GIT_REPLACE_REF_BASE': 'refs/heads/'})
        self.assertEqual({n: p.dist(n) for n in clean}, clean)

    def test_the_compile_step_sees_path_home_and_tmpdir_alone(self):
        """The compile step itself, with a project whose CMake build writes
        the environment it runs in as its launcher."""
        p = cmake_project(os.path.join(self.top, 'compile'),
                          'add_custom_target(environment ALL COMMAND sh -c '
                          '"env | sort >\'${CMAKE_BINARY_DIR}/bin/Mevane.exe\'" VERBATIM)\n')
        seen = []
        for env in ({}, {'CFLAGS': '-O0', 'CXXFLAGS': '-march=native -O0',
                         'CPPFLAGS': '-DHOSTILE=1', 'LDFLAGS': '-Wl,-z,relro',
                         'CMAKE_GENERATOR': 'Ninja', 'CMAKE_BUILD_TYPE': 'Debug',
                         'MAKEFLAGS': 'CXX_FLAGS=-O0', 'CC': 'clang', 'CXX': 'clang++',
                         'CMAKE_TOOLCHAIN_FILE': '/dev/null', 'GIT_DIR': '/nowhere',
                         'PATH': f'{self.wrappers}:{os.environ["PATH"]}'}):
            done = build_in(p.root, env=dict(env, TMPDIR=self.top), compile=build.compile_launcher)
            self.assertEqual(done.status, 0, done.said)
            # make 4.4 (Debian 13) names its job server's fifo anew each run.
            seen.append(re.sub(r'/build/stage\.\w+|fifo:\S+', 'SAME', p.dist('Mevane.exe').decode()))
        self.assertEqual(seen[1], seen[0])
        self.assertIn('\nPATH=/usr/bin:/bin\n', seen[0])
        self.assertIn(f'\nTMPDIR={self.top}\n', seen[0])
        self.assertFalse(os.path.exists(os.path.join(self.wrappers, 'used')))

    def test_a_compile_that_fails_is_said_and_changes_nothing(self):
        p = cmake_project(os.path.join(self.top, 'failing'),
                          'message(FATAL_ERROR "no compiler for this")\n')
        os.mkdir(p.path('dist'))
        with open(p.path('dist', 'Mevane.exe'), 'w') as f:
            f.write('an earlier build\n')
        before = dist_of(p)
        done = build_in(p.root, compile=build.compile_launcher)
        self.assertEqual((done.status, done.out), (1, ''), done.said)
        self.assertIn('no compiler for this', done.err)
        self.assertIn('build.sh: the launcher could not be built (the messages above); dist/ is '
                      'unchanged', done.err)
        self.assertEqual(dist_of(p), before)


def cmake_project(folder, rules, files={}):
    """A project that CMake builds for real with the windows preset, with no
    compiler: the rules make bin/Mevane.exe in the build folder; files, more
    of its files."""
    lists = ('cmake_minimum_required(VERSION 3.25)\nproject(stand_in NONE)\n'
             'file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/bin)\n' + rules)
    presets = ('{"version": 6, "configurePresets": [{"name": "windows", '
               '"generator": "Unix Makefiles", "binaryDir": "${sourceDir}/build/windows"}], '
               '"buildPresets": [{"name": "windows", "configurePreset": "windows"}]}\n')
    return Project(folder, files=dict(FILES, **files, **{'CMakeLists.txt': lists,
                                                         'CMakePresets.json': presets}))


def failing(*args, **kwargs):
    raise inputs.fail('this step failed')


def refused(*args, **kwargs):
    raise build.Refused('zip could not pack the ZIP: no room')


# name: (what is stood in for a failure there, another option the step needs).
STEPS = {
    'copy': ((source, 'copy', failing), ()),
    'changes': ((source, 'changes', failing), ()),
    'compile': (None, ()),
    'signing': ((signing, 'sign', failing), ('signing',)),
    'signing_for_real': ((), ('signing', 'wrong_key')),
    'timestamp': ((timestamp, 'add', failing), ('signing', 'timestamp')),
    'buildinfo': ((source, 'buildinfo', failing), ()),
    'packing': ((packing, 'pack', refused), ()),
    'sums': ((packing, 'sums', failing), ()),
}


@rows(dict(STEPS, sums_with_no_dist_yet=(STEPS['sums'] + (False,))))
class WholeMoves(Case):
    """dist/ changes only by whole moves, once everything is made: a
    failure at any step leaves it exactly as it was (or not there); on
    success each file is replaced by a rename, so that a reader of the
    old one still reads it whole."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        subprocess.run(['openssl', 'genpkey', '-algorithm', 'ec', '-pkeyopt',
                        'ec_paramgen_curve:P-256', '-out', cls.inputs.path('other-key.pem')],
                       check=True, capture_output=True)
        cls.earlier = Project(os.path.join(cls.top, 'earlier'))
        assert cls.earlier.build(*cls.inputs.zip).status == 0

    def row(self, how, more, earlier=True):
        p = self.project()
        if earlier:  # an earlier release, which must survive
            shutil.copytree(self.earlier.path('dist'), p.path('dist'))
        before = dist_of(p)
        argv = list(self.inputs.zip)
        for option in more:
            argv += {'signing': self.inputs.signing,
                     'wrong_key': ['--sign-key', self.inputs.path('other-key.pem')],
                     'timestamp': ['--sign-timestamp-url', 'http://127.0.0.1:1/']}[option]
        with mock.patch.object(*how) if how else contextlib.nullcontext():
            done = p.build(*argv, **({} if how is not None else {'compile': failing}))
        self.assertEqual(done.status, 1, done.said)
        self.assertIn('build.sh: ', done.err)
        self.assertEqual(dist_of(p), before)
        self.assertEqual([n for n in os.listdir(p.path('build')) if n.startswith('stage.')], [])

    def test_success_replaces_each_file_by_a_rename(self):
        p = self.project()
        self.built(p, *self.inputs.zip)
        names = ['Mevane.exe', 'Mevane.zip', 'BUILDINFO', 'SHA256SUMS']
        old = {n: p.dist(n) for n in names}
        inodes = {n: os.stat(p.path('dist', n)).st_ino for n in names}
        with open(p.path('README.md'), 'a') as f:  # another launcher, BUILDINFO and ZIP
            f.write('An edit.\n')
        readers = {n: open(p.path('dist', n), 'rb') for n in names}
        try:
            self.built(p, *self.inputs.zip)
            for n in names:
                self.assertEqual(readers[n].read(), old[n], n)
                self.assertNotEqual(p.dist(n), old[n], n)
                self.assertNotEqual(os.stat(p.path('dist', n)).st_ino, inodes[n], n)
        finally:
            for f in readers.values():
                f.close()
        self.assertEqual(sorted(os.listdir(p.path('dist'))), sorted(names))

    def test_what_a_build_killed_during_its_moves_left_goes(self):
        # Its folder of incoming files, which SIGKILL leaves in dist/; the next build removes it.
        p = self.project()
        shutil.copytree(self.earlier.path('dist'), p.path('dist', '.incoming.killed'))
        self.built(p, *self.inputs.zip)
        self.assertEqual(sorted(os.listdir(p.path('dist'))),
                         ['BUILDINFO', 'Mevane.exe', 'Mevane.zip', 'SHA256SUMS'])


class EarlierZip(Case):
    """A build without the player leaves an earlier ZIP as it was, listed in
    SHA256SUMS while it holds this very launcher, and says so otherwise."""

    def launcher_alone_after(self, p, change=None):
        self.built(p, *self.inputs.zip)
        if change:
            change(p)
        st = os.stat(p.path('dist', 'Mevane.zip'))
        earlier = p.dist('Mevane.zip')
        done = self.built(p)
        self.assertEqual(p.dist('Mevane.zip'), earlier)
        self.assertEqual(os.stat(p.path('dist', 'Mevane.zip')).st_mtime_ns, st.st_mtime_ns)
        return done

    def test_holding_this_launcher_it_is_listed(self):
        p = self.project()
        done = self.launcher_alone_after(p)
        size = len(p.dist('Mevane.exe'))
        self.assertEqual(done.out, f'Built dist/Mevane.exe ({size} bytes). For dist/Mevane.zip as '
                         'well, add --player PATH/ruffle.exe --swf PATH/Mevane2015.swf\n')
        self.assertEqual(p.dist('SHA256SUMS').decode(),
                         sums(p.path('dist'), 'Mevane.exe', 'BUILDINFO', 'Mevane.zip'))

    def test_holding_another_launcher_it_is_noted(self):
        def edit(p):
            with open(p.path('README.md'), 'a') as f:
                f.write('An edit.\n')

        def garbage(p):
            with open(p.path('dist', 'Mevane.zip'), 'wb') as f:
                f.write(b'PK\3\4 not a ZIP')
        for change in (edit, garbage):
            with self.subTest(change.__name__):
                p = self.project(change.__name__)
                done = self.launcher_alone_after(p, change)
                self.assertIn(OTHER_ZIP, done.out)
                self.assertEqual(p.dist('SHA256SUMS').decode(),
                                 sums(p.path('dist'), 'Mevane.exe', 'BUILDINFO'))


WAITING = 'build.sh: waiting for another build.sh of this clone to finish with dist/'


@contextlib.contextmanager
def holding(folder, bound=None):
    """folder's lock, as a build.sh holds dist/'s, for the block, or for `bound` seconds at most
    (a build of this process that waited for ever would otherwise hang the row)."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    timer = threading.Timer(bound or 0, fcntl.flock, (fd, fcntl.LOCK_UN))
    timer.daemon = True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        if bound:
            timer.start()
        yield
    finally:
        timer.cancel()
        os.close(fd)


class Started:
    """A project's build.sh started as a process of its own, for the test case, which waits for its
    end; killed after BOUND seconds, far more than a build takes, so that a row that waits on it
    fails rather than hang."""
    BOUND = 600

    def __init__(self, case, p, *argv, env=None):
        # SIGINT as at a terminal: a suite started in the background of a script (`./test.sh &`)
        # has it ignored, and a build started so would keep ignoring it.
        self.child = subprocess.Popen(['env', '--default-signal=INT', 'bash', p.path('build.sh'),
                                       *argv], cwd=p.root, env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
        self.timer = threading.Timer(self.BOUND, self.child.kill)
        self.timer.daemon = True
        self.timer.start()
        case.addCleanup(self.end)
        self.said = []

    def waits(self):
        """Whether it says, before it ends, that it waits for dist/'s lock."""
        for line in self.child.stderr:
            self.said.append(line)
            if line.startswith(WAITING):
                return True
        return False

    def end(self):
        """Its exit status and all it said, once it has ended."""
        if self.child.returncode is None:
            self.out, self.err = self.child.communicate()
            self.timer.cancel()
        return self.child.returncode, self.out + ''.join(self.said) + self.err


class Together(Case):
    """Builds of one clone at once: one at a time holds dist/'s lock from its first look at dist/
    to its last move, and one that finds it held says so and waits its turn; dist/ is whole after
    them, as sha256sum -c says."""

    def setUp(self):
        self.other_player = self.inputs.path('other ruffle.exe')
        with open(self.other_player, 'wb') as f:
            f.write(tiny_pe.image() + b'another player')
        self.other_zip = ['--player', self.other_player, '--swf', self.inputs.swf]

    def checked(self, p):
        done = subprocess.run(['sha256sum', '--strict', '-c', 'SHA256SUMS'], cwd=p.path('dist'),
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def test_the_lock_is_honoured(self):
        # While another process holds it, a build replaces nothing in dist/.
        p = self.project()
        self.built(p, *self.inputs.zip)
        with open(p.path('README.md'), 'a') as f:  # another launcher, BUILDINFO and ZIP
            f.write('An edit.\n')
        before = dist_of(p)
        with holding(p.path('dist')):
            build = Started(self, p, *self.inputs.zip)
            waits = build.waits()
            self.assertTrue(waits, ''.join(build.said))
            self.assertEqual(dist_of(p), before)
        status, said = build.end()
        self.assertEqual(status, 0, said)
        self.assertNotEqual(p.dist('Mevane.exe'), before[p.path('dist', 'Mevane.exe')][3])
        self.checked(p)

    def test_ctrl_c_ends_the_wait(self):
        p = self.project()
        self.built(p, *self.inputs.zip)
        before = dist_of(p)
        with holding(p.path('dist')):
            build = Started(self, p, *self.inputs.zip)
            self.assertTrue(build.waits(), ''.join(build.said))
            build.child.send_signal(signal.SIGINT)
            status, said = build.end()
        self.assertEqual(status, 130, said)
        self.assertIn('build.sh: interrupted (Ctrl-C, SIGINT); dist/ is unchanged', said)
        self.assertEqual(dist_of(p), before)

    def test_a_lock_kept_longer_than_any_build_holds_it(self):
        p = self.project()
        self.built(p, *self.inputs.zip)
        before = dist_of(p)
        with holding(p.path('dist'), Started.BOUND), mock.patch.object(build, 'LOCK_SECONDS', 1):
            done = p.build(*self.inputs.zip)
        self.assertEqual(done.status, 1, done.said)
        self.assertEqual(done.err, f'{WAITING} (at most 1 seconds; Ctrl-C stops this one)\n'
                         'build.sh: dist/ has been locked for 1 seconds, longer than any build.sh '
                         'holds it: another process keeps it locked; dist/ is unchanged\n')
        self.assertEqual(dist_of(p), before)

    def test_two_builds_at_once(self):
        # One with another player, one of the launcher alone, which lists the ZIP that dist/
        # holds when its turn comes: in either order dist/ is whole.
        p = self.project()
        self.built(p, *self.inputs.zip)
        with holding(p.path('dist')):
            builds = [Started(self, p, *self.other_zip), Started(self, p)]
            for build in builds:
                self.assertTrue(build.waits(), ''.join(build.said))
        for build in builds:
            status, said = build.end()
            self.assertEqual(status, 0, said)
        self.assertIn('Mevane.zip: OK', self.checked(p))

    def test_what_a_build_finds_in_dist_is_still_there_when_it_moves(self):
        # The build of the launcher alone waits while another build (stood in for by this test,
        # which holds the lock) moves in a ZIP of another player; it lists that ZIP, not the one
        # dist/ held when it began.
        p = self.project()
        self.built(p, *self.other_zip)
        other = p.path('other')
        shutil.copytree(p.path('dist'), other)
        self.built(p, *self.inputs.zip)
        with holding(p.path('dist')):
            build = Started(self, p)
            self.assertTrue(build.waits(), ''.join(build.said))
            for name in os.listdir(other):
                os.replace(os.path.join(other, name), p.path('dist', name))
        status, said = build.end()
        self.assertEqual(status, 0, said)
        self.assertIn('Mevane.zip: OK', self.checked(p))
        with zipfile.ZipFile(p.path('dist', 'Mevane.zip')) as z, open(self.other_player, 'rb') as f:
            self.assertEqual(z.read('lecteur/ruffle.exe'), f.read())


def real_entry(folder, rules):
    """A project of cmake_project's built by this checkout's build.sh, whose Python is the real
    build's (install included, compile and all), not the stood-in one's."""
    files = {}
    for name in ('build.sh', 'scripts/packages.sh'):
        with open(os.path.join(building.TOP, name)) as f:
            files[name] = f.read()
    return cmake_project(folder, rules, files)


@rows({
    'ctrl_c': (signal.SIGINT, 130, 'build.sh: interrupted (Ctrl-C, SIGINT); dist/ is unchanged'),
    'sigterm': (signal.SIGTERM, 143, 'build.sh: stopped by SIGTERM; dist/ is unchanged'),
    'sighup': (signal.SIGHUP, 129, 'build.sh: stopped by SIGHUP; dist/ is unchanged'),
})
class Entry(Case):
    """build.sh itself, run as a user runs it: a signal during the compile ends the build with its
    words, removes its stage and leaves dist/ as it was; the caller's PYTHONPATH runs nothing in
    it."""

    def row(self, signum, status, words):
        marker = os.path.join(self.top, f'compiling-{signum}')
        p = real_entry(os.path.join(self.top, f'signal-{signum}'),
                       f'add_custom_target(slow ALL COMMAND sh -c "touch {marker}; exec sleep 600" '
                       'VERBATIM)\n')
        os.mkdir(p.path('dist'))
        with open(p.path('dist', 'Mevane.exe'), 'w') as f:
            f.write('an earlier build\n')
        before = dist_of(p)
        build = Started(self, p)
        # A clock of the test's own, only to look again: the row's verdict waits for the compile.
        while not os.path.exists(marker) and build.child.poll() is None:
            time.sleep(0.05)
        build.child.send_signal(signum)
        done, said = build.end()
        self.assertEqual(done, status, said)
        self.assertEqual(said.strip().splitlines()[-1], words, said)
        self.assertEqual(dist_of(p), before)
        self.assertEqual([n for n in os.listdir(p.path('build')) if n.startswith('stage.')], [])

    def test_the_callers_pythonpath_runs_nothing(self):
        # A sitecustomize.py on PYTHONPATH, which any Python that reads the variable would run.
        site = os.path.join(self.top, 'site')
        os.mkdir(site)
        ran = os.path.join(self.top, 'sitecustomize-ran')
        with open(os.path.join(site, 'sitecustomize.py'), 'w') as f:
            f.write(f'open({ran!r}, "a").close()\n')
        p = real_entry(os.path.join(self.top, 'isolated'),
                       'add_custom_target(launcher ALL COMMAND sh -c '
                       '"echo launcher >\'${CMAKE_BINARY_DIR}/bin/Mevane.exe\'" VERBATIM)\n')
        build = Started(self, p, env=dict(os.environ, PYTHONPATH=site))
        done, said = build.end()
        self.assertEqual(done, 0, said)
        self.assertFalse(os.path.exists(ran), 'the sitecustomize.py of the caller\'s PYTHONPATH ran')


class NoAptGet(Case):
    """A host without apt-get (install=True, with a PATH of links to every
    command but apt-get): with every tool there the build goes through;
    without zip it names the command and its package and stops."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for farm, left_out in (('all', {'apt-get'}), ('no-zip', {'apt-get', 'zip'})):
            os.mkdir(os.path.join(cls.top, farm))
            for folder in os.environ['PATH'].split(':'):
                for name in os.listdir(folder) if os.path.isdir(folder) else ():
                    command, link = os.path.join(folder, name), os.path.join(cls.top, farm, name)
                    if name not in left_out and os.path.isfile(command) and \
                            os.access(command, os.X_OK) and not os.path.lexists(link):
                        os.symlink(command, link)

    def test_every_tool_there(self):
        p = self.project()
        self.built(p, *self.inputs.zip, install=True, env={'PATH': os.path.join(self.top, 'all')})

    def test_without_zip(self):
        p = self.project()
        self.built(p, *self.inputs.zip)
        before = p.snapshot()
        done = p.build(*self.inputs.zip, install=True,
                       env={'PATH': os.path.join(self.top, 'no-zip')})
        self.assertEqual((done.status, done.out), (1, ''), done.said)
        self.assertIn('build.sh: this host has no apt-get to install what is missing:\n'
                      "  the command zip (Debian's zip)\n", done.err)
        self.assertEqual(p.snapshot(), before)


if __name__ == '__main__':
    unittest.main()
