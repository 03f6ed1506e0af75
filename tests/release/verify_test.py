"""scripts/verify-release.sh's verdict on whole releases: those that build.sh
makes of a small project's commit (building.Project), as published and as
doctored. The project's build.sh runs the stood-in build, so the check's
own rebuild (commits.rebuild: as nobody when root, offline) is real and
compared byte for byte. Each row is a run of its own, of release.verify.main
in this process from a clone of the project, or of the project's
scripts/verify-release.sh where the shell or the process is the point; it
checks the exit status, what is said of each release, and that the
release is left as it was.

A rule that one module judges alone is pinned by that module's rows
(files_test, archive_test, commits_test, signature_test); here, that the
refusal of each stage reaches the caller and comes before anything is
built, and what only a whole run shows."""

import functools
import hashlib
import io
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile
from unittest import mock

import building
import tiny_pe
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from release import commits, packing, verify
from release.common import package_version

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
MODULE = '/usr/lib/softhsm/libsofthsm2.so'
EPOCH = building.COMMIT_TIME
DATED = building.DATED
BUILT = 'Building commit'
EC = ('ec', '-pkeyopt', 'ec_paramgen_curve:P-256')
ESCAPES = 'escape-\x1b]0;pwned\x07\x1b[2J'
ZIP_VERSION = package_version('zip')
# Branches of origin that hold the release's commit, named with a C1 control (CSI, which clears a
# terminal) and with bytes that are not UTF-8, as git allows.
HOSTILE_BRANCHES = [b'refs/heads/release/\xc2\x9b2J-clear', b'refs/heads/release/\xff-not-utf-8']
HOSTILE_SHOWN = 'branch release/?2J-clear, branch release/?-not-utf-8'
# What no line the check prints holds: a control (but the line's end) or a byte it could not decode.
CONTROLS = '[\x00-\x09\x0b-\x1f\x7f-\x9f\ufffd]'
# The tools the check runs, stood in for by wrappers first on the caller's PATH.
WRAPPED = ('git', 'timeout', 'unshare', 'setpriv', 'env', 'chown', 'dpkg-query', 'osslsigncode',
           'openssl', 'bash')


def sh(*args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, **kwargs).stdout.decode()


def certificate(folder, name, subject, key=('rsa:2048',), *extra):
    """A throwaway self-signed certificate, NAME.pem, and its key, NAME-key.pem."""
    sh('openssl', 'req', '-x509', '-newkey', *key, '-nodes', '-days', '2', '-subj', subject,
       '-keyout', f'{folder}/{name}-key.pem', '-out', f'{folder}/{name}.pem', *extra)
    with open(f'{folder}/{name}.pem', 'rb') as f:
        der = x509.load_pem_x509_certificate(f.read()).public_bytes(serialization.Encoding.DER)
    return hashlib.sha256(der).hexdigest()


class Base:
    """The project (a copy of this checkout's verify-release.sh among its
    files, beside the release package of its stood-in build, so that its own
    verify-release.sh checks its commits), its origin, the inputs, a
    test signer and time-stamping authority, a token, and the releases
    build.sh made: by name, {file name: bytes}."""

    def __init__(self):
        self.top = top = tempfile.mkdtemp(prefix='verify-test.')
        os.chmod(top, 0o755)  # the user nobody rebuilds in folders beneath
        files = dict(building.FILES)
        for name in ('scripts/verify-release.sh', 'scripts/packages.sh'):
            with open(os.path.join(SOURCE, name)) as f:
                files[name] = f.read()
        self.project = building.Project(os.path.join(top, 'clone'), files)
        self.root, self.commit = self.project.root, self.project.commit
        self.origin = os.path.join(top, 'published.git')
        sh(*building.GIT, 'clone', '-q', '--bare', self.root, self.origin)
        for name in HOSTILE_BRANCHES:
            sh(*building.GIT, '-C', self.origin, 'update-ref', name, self.commit)
        self.git('remote', 'add', 'origin', self.origin)
        self.git('fetch', '-q', 'origin')
        self.player, self.swf = f'{top}/stand-in player.exe', f'{top}/jeu.swf'
        tiny_pe.make(self.player)
        with open(self.swf, 'wb') as f:
            f.write(b'CWS\x08\x00\x00\x00not really compressed')
        self.sha = {'signer': certificate(top, 'signer', '/CN=Mevane test signer'),
                    'ec': certificate(top, 'ec', '/CN=Mevane test EC signer', EC),
                    'tsa': certificate(top, 'tsa', '/CN=Mevane test TSA', EC,
                                       '-addext', 'keyUsage=critical,digitalSignature',
                                       '-addext', 'extendedKeyUsage=critical,timeStamping')}
        self.roots = f'{top}/roots.pem'
        with open(self.roots, 'w') as out:
            for name in ('signer', 'tsa'):
                with open(f'{top}/{name}.pem') as f:
                    out.write(f.read())
        self.releases = {}
        authority = self.authority()
        try:
            self.build_releases(f'http://127.0.0.1:{authority.port}/stamp')
        finally:
            authority.kill()
            authority.wait()

    def git(self, *args, repo=None, env=None):
        return building.git(repo or self.root, *args, env=env)

    def authority(self):
        folder = os.path.join(self.top, 'tsa')
        os.makedirs(folder)
        with open(f'{folder}/serial', 'w') as f:
            f.write('01\n')
        with open(f'{folder}/tsa.cnf', 'w') as f:
            f.write(f'[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\nserial = {folder}/serial\n'
                    f'crypto_device = builtin\nsigner_cert = {self.top}/tsa.pem\n'
                    f'signer_key = {self.top}/tsa-key.pem\nsigner_digest = sha256\n'
                    'default_policy = 1.2.3.4.1\ndigests = sha256\naccuracy = secs:1\n'
                    'ess_cert_id_alg = sha256\n')
        server = subprocess.Popen([sys.executable, os.path.join(HERE, 'time_stamp_authority.py'),
                                   folder], stderr=subprocess.DEVNULL)
        for _ in range(1200):  # far longer than a start takes, on a busy machine too
            if os.path.exists(f'{folder}/port'):
                break
            time.sleep(0.05)
        with open(f'{folder}/port') as f:
            server.port = f.read()
        return server

    def build_releases(self, stamp):
        top, inputs = self.top, ('--player', self.player, '--swf', self.swf)
        # A SoftHSM2 token of the test's own, holding the signer's RSA key
        # and the EC one.
        conf = f'{top}/softhsm2.conf'
        os.makedirs(f'{top}/tokens')
        with open(conf, 'w') as f:
            f.write(f'directories.tokendir = {top}/tokens\nobjectstore.backend = file\n'
                    'log.level = ERROR\n')
        env = dict(os.environ, SOFTHSM2_CONF=conf)
        sh('softhsm2-util', '--init-token', '--free', '--label', 'Mevane', '--pin', '4321',
           '--so-pin', '87654321', env=env)
        for label, key, id in (('rsa', 'signer', '01'), ('ec', 'ec', '02')):
            sh('softhsm2-util', '--import', f'{top}/{key}-key.pem', '--token', 'Mevane', '--label',
               label, '--id', id, '--pin', '4321', env=env)
        with open(f'{top}/pin', 'w') as f:
            f.write('4321\n')

        def token(label):
            return ('--sign-key', f'pkcs11:token=Mevane;object={label};type=private',
                    '--sign-pkcs11-module', MODULE, '--sign-pass-file', f'{top}/pin')
        self.build('unsigned', *inputs)
        unsigned = f'{top}/unsigned.exe'
        with open(unsigned, 'wb') as f:
            f.write(self.releases['unsigned']['Mevane.exe'])
        # sbsign stands for a signing tool elsewhere (signtool).
        sh('sbsign', '--key', f'{top}/signer-key.pem', '--cert', f'{top}/signer.pem', '--output',
           f'{top}/sbsigned.exe', unsigned)
        signer = ('--sign-cert', f'{top}/signer.pem')
        for name, *argv in (
                ('signed', *signer, '--sign-key', f'{top}/signer-key.pem', '--sign-timestamp-url',
                 stamp, '--sign-ca', self.roots),
                ('token', *signer, *token('rsa'), '--sign-timestamp-url', stamp,
                 '--sign-ca', self.roots),
                ('token-ec', '--sign-cert', f'{top}/ec.pem', *token('ec')),
                ('attached', '--sign-attach', f'{top}/sbsigned.exe', '--sign-ca', self.roots)):
            self.build(name, *inputs, *argv, env={'SOFTHSM2_CONF': conf})
        # Built with a tracked file changed.
        readme = self.project.path('README.md')
        with open(readme, 'a') as f:
            f.write('An edit.\n')
        self.build('uncommitted', names=('Mevane.exe', 'BUILDINFO'))
        with open(readme, 'w') as f:
            f.write(building.FILES['README.md'])

    def build(self, name, *argv, env=None, names=('Mevane.exe', 'Mevane.zip', 'BUILDINFO',
                                                  'SHA256SUMS')):
        done = self.project.build(*argv, env=env)
        if done.status != 0:
            raise AssertionError(f'the {name} release could not be built:\n{done.said}')
        self.releases[name] = {n: self.project.dist(n) for n in names}

    def folder(self, name, files, sums=None):
        """A release folder of these files (name: bytes), made anew; with sums,
        its SHA256SUMS made anew for the files of those names, as whoever
        doctors a release would."""
        path = os.path.join(self.top, 'releases', name)
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        for file, data in files.items():
            with open(os.path.join(path, file), 'wb') as f:
                f.write(data)
        if sums is not None:
            with open(os.path.join(path, 'SHA256SUMS'), 'w') as f:
                f.write(''.join(f'{hashlib.sha256(files[n]).hexdigest()}  {n}\n' for n in sums))
        return path

    def named(self, name, commit, base='signed'):
        """The release `base` with BUILDINFO naming another commit."""
        files = dict(self.releases[base], BUILDINFO=field(self.releases[base]['BUILDINFO'],
                                                          'Commit', commit))
        return self.folder(name, files, sums=('Mevane.exe', 'Mevane.zip', 'BUILDINFO'))

    def commit_of_tree(self, message, repo=None, parent=None):
        """A commit of the release's tree on `parent`, dated as the release."""
        return self.git('commit-tree', self.commit + '^{tree}', '-p', parent or self.commit,
                        '-m', message, repo=repo, env=DATED)

    def remove(self):
        shutil.rmtree(self.top, ignore_errors=True)


@functools.cache
def base():
    return Base()


def tearDownModule():
    if base.cache_info().currsize:
        base().remove()


def field(info, name, value):
    """BUILDINFO's bytes with the field `name` given another value."""
    return re.sub(rb'(?m)^' + re.escape(name.encode()) + rb': .*$',
                  f'{name}: {value}'.encode(), info)


def package(info, name, version):
    """BUILDINFO's bytes with the package `name` of another version."""
    return re.sub(rb'(?m)^Package: ' + re.escape(name.encode()) + rb' .*$',
                  f'Package: {name} {version}'.encode(), info)


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def state(folder):
    """A folder's names, modes, sizes, times and contents."""
    found = {}
    for at, folders, names in os.walk(folder):
        if '.git' in folders and at == folder:
            folders.remove('.git')
        for name in names + ['.']:
            path = os.path.join(at, name)
            st = os.lstat(path)
            content = b''
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, 'rb') as f:
                    content = hashlib.sha256(f.read()).digest()
            found[path] = (st.st_mode, st.st_size, st.st_mtime_ns, content)
    return found


def checked(*argv, repo=None):
    """release.verify.main(argv), as a run of its own of verify-release.sh
    from the clone repo (the project's by default): (status, what it said)."""
    repo = repo or base().root
    published, rebuild = commits.published, commits.rebuild
    with mock.patch.dict(commits.REBUILT, clear=True), mock.patch.dict(os.environ), \
            mock.patch.object(commits, 'published', lambda c, r: published(c, r, repo=repo)), \
            mock.patch.object(commits, 'rebuild', lambda c, w: rebuild(c, w, repo=repo)), \
            building.captured(together=True) as said:
        status = verify.main(list(argv), repo=repo)
    return status, said[0]


def sections(said, folders):
    """What a run of several releases said of each, and the status it gave
    each in its closing list: {folder: (status, text)}."""
    found, at, statuses = {f: [] for f in folders}, None, {}
    for line in said.splitlines():
        if line.startswith('== '):
            at = line[3:] if line[3:] in found else None
        elif re.match(r'verify-release\.sh: \d+ of \d+ releases match', line):
            at = None
        elif at:
            found[at].append(line)
        m = re.fullmatch(r'  (\d+) (.*)', line)
        if m and m[2] in found:
            statuses[m[2]] = int(m[1])
    return {f: (statuses.get(f), '\n'.join(found[f])) for f in folders}


class Rows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.b = base()

    def holds(self, said, words):
        """Each of words is in said; one that begins with "!" is not."""
        for w in words:
            if w.startswith('!'):
                self.assertNotIn(w[1:], said)
            else:
                self.assertIn(w, said)

    def run_rows(self, rows, *options, repo=None):
        """Checks the releases of rows, (folder, status, words...), in one run:
        each gets its status and is said to hold its words, and is left as
        it was; the run's status is the highest. Returns what it said."""
        folders = [row[0] for row in rows]
        before = [state(f) for f in folders]
        status, said = checked(*folders, *options, repo=repo)
        found = sections(said, folders) if len(rows) > 1 else {folders[0]: (status, said)}
        for (folder, want, *words), was in zip(rows, before):
            with self.subTest(os.path.basename(folder)):
                got, text = found[folder]
                self.assertEqual(got, want, said)
                self.holds(text, words)
                self.assertEqual(state(folder), was, 'the release was changed')
        self.assertEqual(status, max(row[1] for row in rows), said)
        self.assertNotRegex(said, CONTROLS)
        return said


class Matching(Rows):
    """Releases checked against the rebuild of their commit."""

    def test_one_commit_with_signer(self):
        # Releases of one commit, in one run with --signer and --ca: one
        # rebuild for all, and the run's status the highest of theirs.
        b, c = self.b, self.b.commit
        signed = dict(b.releases['signed'], **{'LISEZMOI.txt': b'Notes of the publisher\'s'})
        changed = bytearray(b.releases['unsigned']['Mevane.exe'])
        changed[-1] ^= 1
        with open(f'{b.top}/changed.exe', 'wb') as f:
            f.write(changed)
        sh('osslsigncode', 'sign', '-certs', f'{b.top}/signer.pem', '-key', f'{b.top}/signer-key.pem',
           '-h', 'sha256', '-n', 'Mevane', '-in', f'{b.top}/changed.exe', '-out',
           f'{b.top}/changed-signed.exe')
        with open(f'{b.top}/changed-signed.exe', 'rb') as f:
            changed_signed = f.read()
        info = b.releases['signed']['BUILDINFO']
        compiler = package(info, 'g++-mingw-w64-x86-64-win32', '0.0-recorded')
        cmake = package(info, 'cmake', '0.0-recorded')
        here = commits.run('dpkg-query', '-W', '-f=${Version}', 'g++-mingw-w64-x86-64-win32').stdout
        player = hashlib.sha256(read(b.player)).hexdigest()
        swf = hashlib.sha256(read(b.swf)).hexdigest()
        everything = ('Mevane.exe', 'Mevane.zip', 'BUILDINFO')
        said = self.run_rows([
            (b.folder('signed', signed), 0,
             f'Commit {c} is published by origin ({b.origin}): on branch main, {HOSTILE_SHOWN}',
             'Mevane.exe: the signature is intact',
             f'Mevane.exe: signed by CN=Mevane test signer, issued by CN=Mevane test signer, '
             f'certificate SHA-256 {b.sha["signer"]}: osslsigncode verifies the signature, '
             f'through a chain to {b.roots}',
             'Mevane.exe: timestamped at ', 'by CN=Mevane test TSA',
             'OpenSSL verifies the timestamp',
             f'Mevane.exe: matches the build of commit {c}, with its signature attached',
             'Mevane.exe in Mevane.zip: matches', '!nobody vouched',
             f'lecteur/ruffle.exe in Mevane.zip: SHA-256 {player}',
             f'lecteur/Mevane2015.swf in Mevane.zip: SHA-256 {swf}',
             'not checked against the commit',
             'Mevane.zip: byte for byte the ZIP that build.sh packs',
             'Not examined, as no release file is called so: LISEZMOI.txt',
             f'matches commit {c}, byte for byte (BUILDINFO, Mevane.exe, Mevane.zip)'),
            (b.folder('token', b.releases['token']), 0,
             'Mevane.exe: signed by CN=Mevane test signer', 'osslsigncode verifies the signature',
             'OpenSSL verifies the timestamp', 'Mevane.exe in Mevane.zip: matches',
             f'matches commit {c}'),
            (b.folder('attached', b.releases['attached']), 0,
             'Mevane.exe: signed by CN=Mevane test signer', 'osslsigncode verifies the signature',
             f'Mevane.exe: matches the build of commit {c}, with its signature attached',
             'Mevane.exe in Mevane.zip: matches', f'matches commit {c}'),
            (b.folder('zip-alone', {n: b.releases['signed'][n] for n in ('Mevane.zip', 'BUILDINFO')},
                      sums=('Mevane.zip', 'BUILDINFO')), 0,
             'Mevane.exe in Mevane.zip: matches', f'matches commit {c}',
             f'Commit {c} was built again above', '!' + BUILT),
            (b.folder('versions-differ', dict(b.releases['signed'], BUILDINFO=cmake),
                      sums=everything), 0,
             'BUILDINFO: the rebuild\'s, but for the versions of these packages:\n'
             f'  Package: cmake 0.0-recorded in BUILDINFO, ',
             f'matches commit {c}, byte for byte (Mevane.exe, Mevane.zip)'),
            (b.folder('changed', {'Mevane.exe': changed_signed, 'BUILDINFO': compiler},
                      sums=('Mevane.exe', 'BUILDINFO')), 1,
             f'Mevane.exe: differs from the build of commit {c}',
             f'Package: g++-mingw-w64-x86-64-win32 0.0-recorded in BUILDINFO, {here} here',
             f'is not the build of commit {c}')],
            '--signer', b.sha['signer'], '--ca', b.roots)
        self.assertEqual(said.count(BUILT), 1, said)

    def test_one_commit_without_signer(self):
        # Without --signer, a signature is found intact, and what its
        # certificate claims is said to be a claim.
        b, c = self.b, self.b.commit
        zipped = f'{b.top}/changed.zip'
        changed = bytearray(b.releases['unsigned']['Mevane.exe'])
        changed[-1] ^= 1
        with open(f'{b.top}/changed.exe', 'wb') as f:
            f.write(changed)
        packing.pack(zipped, EPOCH, f'{b.top}/changed.exe', b.player, b.swf)
        self.run_rows([
            (b.folder('zip-differs', dict(b.releases['signed'],
                                          **{'Mevane.zip': read(zipped)}),
                      sums=('Mevane.exe', 'Mevane.zip', 'BUILDINFO')), 1,
             f'Mevane.exe: matches the build of commit {c}',
             'Mevane.exe: its certificate claims to be CN=Mevane test signer',
             'nobody vouched for that', '!osslsigncode verifies', '!OpenSSL verifies',
             f'Mevane.exe in Mevane.zip: differs from the build of commit {c}'),
            (b.folder('token-ec', b.releases['token-ec']), 0,
             'Mevane.exe: its certificate claims to be CN=Mevane test EC signer',
             f'Mevane.exe: matches the build of commit {c}, with its signature attached',
             f'matches commit {c}'),
            # The signed launcher beside the ZIP of the unsigned one: each
            # is a build of the commit, but the ZIP is not packed from the
            # release's launcher.
            (b.folder('zip-unsigned', dict(b.releases['signed'],
                                           **{'Mevane.zip': b.releases['unsigned']['Mevane.zip']}),
                      sums=('Mevane.exe', 'Mevane.zip', 'BUILDINFO')), 1,
             f'Mevane.exe in Mevane.zip: matches the build of commit {c}, unsigned',
             'Mevane.zip: its Mevane.exe is not the release\'s Mevane.exe')])

    def test_tagged_and_a_tmpdir_closed_to_others(self):
        # A commit that a tag of origin holds, and no branch. As root, with
        # a TMPDIR that only root may enter: the rebuild, which runs as
        # nobody, goes elsewhere.
        b = self.b
        tagged = b.commit_of_tree('tagged, on no branch')
        b.git('tag', '-f', 'release-on-no-branch', tagged)
        b.git('push', '-q', '-f', 'origin', 'release-on-no-branch')
        private = os.path.join(b.top, 'private')
        os.makedirs(os.path.join(private, 'tmp'), mode=0o700, exist_ok=True)
        os.chmod(private, 0o700)
        words = [f'Commit {tagged} is published by origin ({b.origin}): on tag '
                 'release-on-no-branch', f'matches commit {tagged}']
        if os.geteuid() == 0:
            words.append('The user nobody cannot reach')
        with mock.patch.object(tempfile, 'tempdir', os.path.join(private, 'tmp')):
            self.run_rows([(b.named('tagged', tagged), 0, *words)])


# What each stage of the check refuses, before anything is built: the
# release (made by the method of that name), then what must be said.
@building.rows({
    # SHA256SUMS: lines for files outside the release, one that never ends
    # and a pipe that would hold up whoever opens it, none of them opened.
    'outside': ('outside', 'SHA256SUMS has lines that are not the checksum', 'line 4: ',
                '/etc/passwd', '/dev/zero', '/pipe'),
    'branch_name': ('branch_name', 'BUILDINFO names no commit (Commit: main)'),
    'uncommitted': ('uncommitted',
                    'BUILDINFO says the release was built with uncommitted changes'),
    # A fourth entry (a DLL that Windows would offer the player from its
    # folder), a second launcher under another case of its name, a folder.
    'doctored': ('doctored', 'Mevane.zip must hold exactly', '"lecteur/version.dll"',
                 '"mevane.EXE"', '"lecteur/"'),
    # The same three files packed by Python's zipfile, not by build.sh:
    # refused once they are unpacked, and where the two archives part.
    'other_packer': ('other_packer', 'Mevane.zip is not a ZIP that build.sh packs from its three '
                     'files: they first differ at byte 6, in Mevane.exe\'s local header',
                     f'zip {ZIP_VERSION} in BUILDINFO, {ZIP_VERSION} here); nothing was built'),
    'huge_launcher': ('huge_launcher', 'Mevane.exe in Mevane.zip unpacks to 33554432 bytes, '
                      'far more than any launcher'),
    # The unsigned build given a certificate table of random DER.
    'garbage_signature': ('garbage_signature', 'Mevane.exe: its signature'),
    'tag_object': ('tag_object', 'which is a tag object, not a commit'),
    'unpublished': ('unpublished', 'is not published', 'no branch or tag of origin',
                    'Nothing of it was run'),
    # Dated one second before the commit, which the ZIP's two-second times
    # would not show.
    'early': ('early', f'BUILDINFO says SOURCE_DATE_EPOCH {EPOCH - 1}, but build.sh dates'),
})
class Refused(Rows):
    def row(self, name, *words):
        folder = getattr(self, name)()
        before = state(folder)
        if name == 'outside':
            # A process of its own, so that a wait on the pipe fails the row
            # rather than hold up the suite.
            done = subprocess.run([sys.executable, '-m', 'release.verify', folder],
                                  capture_output=True, text=True, timeout=60,
                                  env=dict(os.environ, PYTHONPATH=os.path.join(SOURCE, 'scripts')))
            status, said = done.returncode, done.stdout + done.stderr
        else:
            status, said = checked(folder)
        self.assertEqual(status, 1, said)
        self.holds(said, [*words, '!' + BUILT, '!matches'])
        self.assertNotRegex(said, CONTROLS)
        self.assertEqual(state(folder), before, 'the release was changed')

    def signed(self, name, **files):
        return self.b.folder(name, dict(self.b.releases['signed'], **files),
                             sums=('Mevane.exe', 'Mevane.zip', 'BUILDINFO'))

    def outside(self):
        b = self.b
        folder = b.folder('outside', b.releases['signed'])
        if not os.path.exists(os.path.join(b.top, 'pipe')):
            os.mkfifo(os.path.join(b.top, 'pipe'))
        with open(os.path.join(folder, 'SHA256SUMS'), 'a') as f:
            f.write(sh('sha256sum', '/etc/passwd') + f'{"0" * 64}  /dev/zero\n'
                    f'{"0" * 64}  {b.top}/pipe\n')
        return folder

    def branch_name(self):
        return self.signed('branch-name', BUILDINFO=field(self.b.releases['signed']['BUILDINFO'],
                                                          'Commit', 'main'))

    def uncommitted(self):
        return self.b.folder('uncommitted', self.b.releases['uncommitted'],
                             sums=('Mevane.exe', 'BUILDINFO'))

    def doctored(self):
        b = self.b
        work = os.path.join(b.top, 'doctor')
        os.makedirs(os.path.join(work, 'lecteur'), exist_ok=True)
        with open(os.path.join(work, 'lecteur', 'version.dll'), 'wb') as f:
            f.write(b'MZ not really a DLL')
        with open(os.path.join(work, 'mevane.EXE'), 'wb') as f:
            f.write(b.releases['unsigned']['Mevane.exe'])
        with open(os.path.join(work, 'Mevane.zip'), 'wb') as f:
            f.write(b.releases['signed']['Mevane.zip'])
        sh('zip', '-q', 'Mevane.zip', 'lecteur/version.dll', 'mevane.EXE', 'lecteur/', cwd=work)
        with open(os.path.join(work, 'Mevane.zip'), 'rb') as f:
            return self.signed('doctored', **{'Mevane.zip': f.read()})

    def other_packer(self):
        other = io.BytesIO()
        with zipfile.ZipFile(io.BytesIO(self.b.releases['signed']['Mevane.zip'])) as good, \
                zipfile.ZipFile(other, 'w', zipfile.ZIP_DEFLATED) as out:
            for entry in good.infolist():
                out.writestr(entry.filename, good.read(entry))
        return self.signed('other-packer', **{'Mevane.zip': other.getvalue()})

    def huge_launcher(self):
        b = self.b
        huge, zipped = os.path.join(b.top, 'huge.exe'), os.path.join(b.top, 'huge.zip')
        with open(huge, 'wb') as f:
            f.truncate(32 << 20)
        packing.pack(zipped, EPOCH, huge, b.player, b.swf)
        with open(zipped, 'rb') as f:
            files = {'Mevane.zip': f.read(), 'BUILDINFO': b.releases['signed']['BUILDINFO']}
        return b.folder('huge-launcher', files, sums=('Mevane.zip', 'BUILDINFO'))

    def garbage_signature(self):
        b = self.b
        exe = bytearray(b.releases['unsigned']['Mevane.exe'])
        exe += bytes(-len(exe) % 8)
        blob = b'\x30\x82\x01\x00' + os.urandom(256)
        directory = int.from_bytes(exe[60:64], 'little') + 24 + 144
        exe[directory:directory + 8] = len(exe).to_bytes(4, 'little') + (8 + len(blob)).to_bytes(
            4, 'little')
        exe += (8 + len(blob)).to_bytes(4, 'little') + b'\x00\x02\x02\x00' + blob
        files = {'Mevane.exe': bytes(exe), 'BUILDINFO': b.releases['signed']['BUILDINFO']}
        return b.folder('garbage-signature', files, sums=('Mevane.exe', 'BUILDINFO'))

    def tag_object(self):
        b = self.b
        b.git('tag', '-f', '-a', '-m', 'an annotated tag', 'release-annotated',
              b.commit_of_tree('the annotated tag\'s'))
        return b.named('tag-object', b.git('rev-parse', 'release-annotated'))

    def unpublished(self):
        # A commit of the release's sources that no branch or tag holds (as
        # one fetched by its id, or left behind by a reset).
        return self.b.named('unpublished', self.b.commit_of_tree('on no branch'))

    def early(self):
        return self.signed('early', BUILDINFO=field(self.b.releases['signed']['BUILDINFO'],
                                                    'SOURCE_DATE_EPOCH', EPOCH - 1))

    def test_sums_swapped_for_a_link_while_read(self):
        # SHA256SUMS swapped, over and over, for a link to a file outside the
        # release while the check runs: each check reads the release's own
        # file or refuses the link, and never shows what lies outside.
        # BUILDINFO names no commit, so each check ends before any rebuild.
        b = self.b
        folder = self.signed('swapped', BUILDINFO=field(b.releases['signed']['BUILDINFO'],
                                                        'Commit', 'main'))
        secret = os.path.join(b.top, 'secret.txt')
        with open(secret, 'w') as f:
            f.write('outside the release: not to be shown\n')
        shutil.copy(os.path.join(folder, 'SHA256SUMS'), os.path.join(b.top, 'swapped.sums'))
        # It swaps until it is stopped below (or 10 minutes have passed), so that the checks meet
        # it swapping however fast either of them runs.
        swapper = subprocess.Popen(
            ['bash', '-c', 'while [ "$SECONDS" -lt 600 ]; do ln -sfn "$1" .link && '
             'mv -T .link SHA256SUMS; cp "$2" .copy && mv -T .copy SHA256SUMS; done', '-', secret,
             os.path.join(b.top, 'swapped.sums')], cwd=folder)
        try:
            seen = set()
            for checks in range(2000):
                status, said = checked(folder)
                self.assertEqual(status, 1, said)
                self.assertNotIn('not to be shown', said)
                seen.add('symbolic link' in said)
                if checks >= 40 and len(seen) == 2:
                    break
        finally:
            swapper.kill()
            swapper.wait()
        self.assertEqual(seen, {True, False}, 'the link and the file were not both met')

    def test_a_folder_named_with_escape_sequences(self):
        # Beside another release: in the heading, the refusal and the
        # closing list, its name is printed harmlessly.
        b = self.b
        exe = b.releases['signed']['Mevane.exe']
        status, said = checked(b.folder(ESCAPES, {'Mevane.exe': exe}, sums=('Mevane.exe',)),
                               self.branch_name())
        self.assertEqual(status, 1, said)
        self.assertNotRegex(said, '[\x1b\x07]')
        self.assertEqual(said.count('escape-?]0;pwned??[2J'), 3, said)


class Clones(Rows):
    """The check run from the clones users have. Their origin: a newer main,
    whose launcher is built otherwise, with the release's commit tagged
    release-old."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        b, top = cls.b, tempfile.mkdtemp(prefix='clones.', dir=cls.b.top)
        cls.top = top
        os.chmod(top, 0o755)
        cls.upstream = upstream = os.path.join(top, 'upstream')
        sh(*building.GIT, 'clone', '-q', b.root, upstream)
        b.git('tag', 'release-old', b.commit, repo=upstream)
        with open(os.path.join(upstream, 'README.md'), 'a') as f:
            f.write('A newer main.\n')
        b.git('commit', '-q', '-am', 'A newer main, whose launcher is built otherwise',
              repo=upstream)
        b.git('config', 'uploadpack.allowFilter', 'true', repo=upstream)
        cls.url = 'file://' + upstream
        # Made before the release's sources came back to main, fetched
        # since: one shallow and partial, so that the release's commit is
        # under refs/remotes/origin/ alone, one of its files is not here,
        # and a pull request's branch named as that commit is checked out
        # (the newer main's sources); one that borrows its objects from a
        # cache that the user nobody cannot read.
        cls.main_again = b.commit_of_tree('The release\'s sources on main again', repo=upstream,
                                          parent=b.git('rev-parse', 'HEAD', repo=upstream))
        cls.partial, cls.borrowed = (os.path.join(top, n) for n in ('partial', 'borrowed'))
        sh(*building.GIT, 'clone', '-q', '--depth', '1', '--filter=blob:none', cls.url, cls.partial)
        cache = os.path.join(top, 'cache')
        sh(*building.GIT, 'clone', '-q', '--bare', upstream, cache)
        os.chmod(cache, 0o700)
        sh(*building.GIT, 'clone', '-q', '--reference', cache, cls.url, cls.borrowed)
        b.git('update-ref', 'refs/heads/main', cls.main_again, repo=upstream)
        b.git('fetch', '-q', '--depth', '1', 'origin', repo=cls.partial)
        b.git('checkout', '-q', '-b', cls.main_again, repo=cls.partial)
        b.git('fetch', '-q', 'origin', repo=cls.borrowed)
        # The caller's settings: core.autocrlf, and as root a noexec TMPDIR.
        cls.home = os.path.join(top, 'home')
        os.makedirs(cls.home)
        with open(os.path.join(cls.home, '.gitconfig'), 'w') as f:
            f.write('[core]\n\tautocrlf = true\n')
        cls.noexec = os.path.join(top, 'noexec')
        os.makedirs(cls.noexec)
        if os.geteuid() != 0 or subprocess.run(
                ['mount', '-t', 'tmpfs', '-o', 'noexec,mode=1777', 'tmpfs', cls.noexec],
                capture_output=True).returncode:
            cls.noexec = None

    @classmethod
    def tearDownClass(cls):
        if cls.noexec:
            subprocess.run(['umount', '--lazy', cls.noexec], check=True)

    def shallow(self, name):
        clone = os.path.join(self.top, name)
        sh(*building.GIT, 'clone', '-q', '--depth', '1', self.url, clone)
        return clone

    def test_shallow_without_the_tag(self):
        # As CI checkouts are: told what to fetch.
        self.run_rows([(self.b.folder('shallow-without-tag', self.b.releases['signed']), 1,
                        'a shallow clone', 'fetch --depth 1 origin tag', '!' + BUILT)],
                      repo=self.shallow('shallow-without'))

    def test_shallow_with_the_tag(self):
        clone = self.shallow('shallow-with')
        self.b.git('fetch', '-q', '--depth', '1', 'origin', 'tag', 'release-old', repo=clone)
        c = self.b.commit
        self.run_rows([(self.b.folder('shallow-with-tag', self.b.releases['signed']), 0,
                        f'Commit {c} is published by origin', 'on tag release-old',
                        f'Mevane.exe: matches the build of commit {c}', f'matches commit {c}')],
                      repo=clone)

    def test_partial(self):
        self.clone_row('partial')

    def test_borrowed(self):
        self.clone_row('borrowed')

    def clone_row(self, clone):
        # verify-release.sh of the clone, as its user runs it: ~/.gitconfig
        # and TMPDIR are theirs.
        if not self.noexec:
            print(f'(TMPDIR on a noexec mount left out: {"only root can mount one" if os.geteuid() else "none mounts here"})')
        b, m = self.b, self.main_again
        if clone == 'partial':
            missing = b.git('rev-list', '--objects', '--missing=print', m, repo=self.partial)
            self.assertIn('\n?', missing, 'the partial clone holds every file of the commit')
        folder = b.named(f'main-again-{clone}', m)
        before = state(folder)
        env = dict(os.environ, HOME=self.home, **({'TMPDIR': self.noexec} if self.noexec else {}))
        done = subprocess.run(['bash', os.path.join(getattr(self, clone), 'scripts',
                                                    'verify-release.sh'), folder],
                              env=env, capture_output=True, text=True, timeout=600)
        said = done.stdout + done.stderr
        self.assertEqual(done.returncode, 0, said)
        self.holds(said, [f'Commit {m} is published by origin ({self.url}): on branch main',
                          f'Mevane.exe: matches the build of commit {m}', f'matches commit {m}'])
        self.assertEqual(state(folder), before)


class Shell(Rows):
    """verify-release.sh itself, from the project's clone."""

    def script(self, *folders, repo=None, env=None, terminal=False):
        command = ['bash', os.path.join(repo or self.b.root, 'scripts', 'verify-release.sh'),
                   *folders]
        if terminal:  # a pseudo-terminal of script's, with nothing typed there
            command = ['script', '-qec', shlex.join(command), '/dev/null']
        done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120, env=env)
        return done.returncode, done.stdout + done.stderr

    def test_an_encrypted_zip_at_a_terminal(self):
        # Refused for what it is, without a prompt that would wait there.
        b = self.b
        work = os.path.join(b.top, 'encrypted')
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(os.path.join(work, 'lecteur'))
        shutil.copy(b.player, os.path.join(work, 'lecteur', 'ruffle.exe'))
        shutil.copy(b.swf, os.path.join(work, 'lecteur', 'Mevane2015.swf'))
        with open(os.path.join(work, 'Mevane.exe'), 'wb') as f:
            f.write(b.releases['signed']['Mevane.exe'])
        sh('zip', '-X', '-D', '-q', '-9', '-P', 'secret', 'Mevane.zip', 'Mevane.exe',
           'lecteur/ruffle.exe', 'lecteur/Mevane2015.swf', cwd=work, env=dict(os.environ, TZ='UTC'))
        folder = b.folder('encrypted', dict(b.releases['signed'], **{
            'Mevane.zip': read(os.path.join(work, 'Mevane.zip'))}),
            sums=('Mevane.exe', 'Mevane.zip', 'BUILDINFO'))
        before = state(folder)
        status, said = self.script(folder, terminal=True)
        self.assertEqual(status, 1, said)
        self.holds(said, ['Mevane.exe is encrypted', '!' + BUILT])
        self.assertEqual(state(folder), before)

    def test_nothing_is_written_into_the_checkout(self):
        # Bytecode included, whatever the caller's environment says.
        b = self.b
        folder = b.folder('signed-alone', b.releases['signed'])
        before = state(b.root)
        env = {k: v for k, v in os.environ.items() if k != 'PYTHONDONTWRITEBYTECODE'}
        status, said = self.script(folder, env=env)
        self.assertEqual(status, 0, said)
        self.assertIn(f'matches commit {b.commit}', said)
        self.assertEqual(state(b.root), before)

    def test_no_clone(self):
        # The scripts alone, as from an archive of the sources: nothing to rebuild from.
        b = self.b
        plain = os.path.join(b.top, 'no-clone')
        shutil.rmtree(plain, ignore_errors=True)
        shutil.copytree(os.path.join(b.root, 'scripts'), os.path.join(plain, 'scripts'))
        status, said = self.script(b.folder('no-clone', b.releases['signed']), repo=plain)
        self.assertEqual(status, 1, said)
        self.holds(said, [f'verify-release.sh: {plain} is not a git clone of the launcher\'s '
                          'sources, which the rebuild needs', '!' + BUILT])

    def test_git_dir_naming_an_empty_folder(self):
        # The caller's GIT_* lead git nowhere: the clone is the script's own.
        b = self.b
        empty = os.path.join(b.top, 'empty-git-dir')
        os.makedirs(empty, exist_ok=True)
        status, said = self.script(b.folder('git-dir', b.releases['signed']),
                                   env=dict(os.environ, GIT_DIR=empty, GIT_WORK_TREE=empty))
        self.assertEqual(status, 0, said)
        self.holds(said, [f'matches commit {b.commit}', '!is not a git clone'])

    def test_a_wrapper_first_on_path_is_never_run(self):
        # The check, from the start of its Python (the install step before it finds apt-get and
        # sudo where the caller does), runs the system's tools, those of the signatures among them.
        b = self.b
        wrappers = os.path.join(b.top, 'wrappers')
        os.makedirs(wrappers, exist_ok=True)
        for name in WRAPPED:
            with open(os.path.join(wrappers, name), 'w') as f:
                f.write(f'#!/bin/sh\necho "$0" >>{wrappers}/used\nexec /usr/bin/{name} "$@"\n')
            os.chmod(os.path.join(wrappers, name), 0o755)
        env = dict(os.environ, PATH=f'{wrappers}:{os.environ["PATH"]}',
                   PYTHONPATH=os.path.join(b.root, 'scripts'))
        done = subprocess.run(
            ['/usr/bin/python3', '-m', 'release.verify', b.folder('wrapped', b.releases['signed']),
             '--signer', b.sha['signer'], '--ca', b.roots], env=env, capture_output=True,
            text=True, timeout=600)
        said = done.stdout + done.stderr
        self.assertEqual(done.returncode, 0, said)
        self.holds(said, ['osslsigncode verifies the signature', 'OpenSSL verifies the timestamp',
                          f'matches commit {b.commit}'])
        used = os.path.join(wrappers, 'used')
        self.assertEqual(read(used) if os.path.exists(used) else b'', b'', 'wrappers were run')

    def test_a_clone_of_another_user(self):
        # Run as root from a clone that belongs to another user, with no
        # git settings that would trust it: git's own reason.
        if os.geteuid() != 0:
            self.skipTest('only root can make a clone that belongs to another user')
        # The check asks git with none of the caller's GIT_*, so a system's settings that trust
        # every folder (as a container's often do) hold for it too.
        trusted = subprocess.run(['git', 'config', '--system', '--get-all', 'safe.directory'],
                                 capture_output=True, text=True).stdout.split()
        if '*' in trusted:
            self.skipTest('this system\'s git settings trust every folder (safe.directory *)')
        b = self.b
        owned, home = os.path.join(b.top, 'owned'), os.path.join(b.top, 'empty-home')
        sh(*building.GIT, 'clone', '-q', b.root, owned)
        os.makedirs(home, exist_ok=True)
        sh('chown', '-R', '12345:12345', owned)
        status, said = self.script(b.folder('any', b.releases['signed']), repo=owned,
                                   env=dict(os.environ, GIT_CONFIG_NOSYSTEM='1', HOME=home))
        self.assertEqual(status, 1, said)
        # git's hint, its tab a tab's width of spaces, as it may be copied.
        self.holds(said, ['git will not read', 'dubious ownership', '!is not a git clone',
                          '\n        git config --global --add safe.directory'])


class Anywhere(unittest.TestCase):
    """The check's rows run from a copy of this checkout in a folder that none but its owner may
    enter (as under /root, a home of mode 0700 or a mktemp -d), under a path with spaces and
    accents, with a TMPDIR there too (its name in ASCII, as the rows find a release by the name the
    check prints): the rebuild, as the user nobody when root, reads nothing of the checkout."""

    def test_from_a_private_folder(self):
        with tempfile.TemporaryDirectory(prefix='anywhere.') as top:
            self.assertEqual(os.stat(top).st_mode & 0o777, 0o700)
            copy = os.path.join(top, 'dossier privé', 'mevane à moi')
            skip = shutil.ignore_patterns('__pycache__')
            shutil.copytree(os.path.join(SOURCE, 'scripts'), os.path.join(copy, 'scripts'),
                            ignore=skip)
            shutil.copytree(HERE, os.path.join(copy, 'tests', 'release'), ignore=skip)
            tmp = os.path.join(top, 'tmp a part')
            os.mkdir(tmp)
            env = dict(os.environ, TMPDIR=tmp, PYTHONDONTWRITEBYTECODE='1',
                       PYTHONPATH=os.path.join(copy, 'scripts') + ':.')
            done = subprocess.run(
                [sys.executable, '-m', 'unittest', 'verify_test.Matching',
                 'verify_test.Shell.test_nothing_is_written_into_the_checkout'],
                cwd=os.path.join(copy, 'tests', 'release'), env=env, capture_output=True,
                text=True, timeout=1200)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


if __name__ == '__main__':
    unittest.main()
