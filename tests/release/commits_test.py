"""Which commits count as published: those that a branch or tag of the
caller's remote holds, as the remote itself says; a fork fetched beside it,
with its tags and HEAD, changes no answer; a local branch counts as the
caller's own trust and is said to be so. And the rebuild, of a commit whose
build.sh stands in for the real one and says what it found: the commit
itself is built, from the clones users have, as nobody (as root), offline
and with nothing of the caller's."""

import contextlib
import io
import os
import pwd
import shutil
import socket
import subprocess
import tempfile
import unittest
from unittest import mock

from release import commits
from release.common import Refused

# Branch names git takes, though they hold a C1 control (CSI, which clears a terminal) or bytes
# that are not UTF-8: git refuses ASCII controls alone.
HOSTILE_BRANCHES = [b'refs/heads/release/\xc2\x9b2J-clear', b'refs/heads/release/\xff-not-utf-8']
GIT = ['git', '-c', 'user.name=Test', '-c', 'user.email=test@invalid', '-c', 'init.defaultBranch=main',
       '-c', 'protocol.file.allow=always']


def git(repo, *args):
    return subprocess.run([*GIT, '-C', repo, *args], check=True, capture_output=True,
                          text=True).stdout.strip()


class Published(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix='published.')
        top = cls.top
        # The publisher's repository: main, and a tag on a commit of no branch.
        publisher = os.path.join(top, 'publisher')
        subprocess.run([*GIT, 'init', '-q', publisher], check=True)
        git(publisher, 'commit', '-q', '--allow-empty', '-m', 'first')
        cls.on_main = git(publisher, 'rev-parse', 'HEAD')
        for name in HOSTILE_BRANCHES:
            subprocess.run([*GIT, '-C', publisher, 'update-ref', name, cls.on_main], check=True)
        cls.on_tag = git(publisher, 'commit-tree', 'HEAD^{tree}', '-p', 'HEAD', '-m', 'tagged')
        git(publisher, 'tag', '-a', '-m', 'release', 'v1.0', cls.on_tag)
        # A pull request, which the publisher holds under refs/pull/ alone.
        cls.pull = git(publisher, 'commit-tree', 'HEAD^{tree}', '-p', 'HEAD', '-m',
                       'a pull request')
        git(publisher, 'update-ref', 'refs/pull/1/head', cls.pull)
        # A fork: a commit of its own, with a tag, a branch and HEAD on it.
        fork = os.path.join(top, 'fork')
        subprocess.run([*GIT, 'clone', '-q', publisher, fork], check=True)
        git(fork, 'commit', '-q', '--allow-empty', '-m', 'the fork\'s')
        cls.on_fork = git(fork, 'rev-parse', 'HEAD')
        git(fork, 'tag', 'v9.9-fork')
        # The verifier's clone: origin is the publisher; the fork fetched
        # as a pull request is, its tags coming along by themselves.
        cls.clone = clone = os.path.join(top, 'clone')
        subprocess.run([*GIT, 'clone', '-q', publisher, clone], check=True)
        git(clone, 'fetch', '-q', 'origin', 'refs/pull/1/head:refs/remotes/origin/pr/1')
        git(clone, 'remote', 'add', 'fork', fork)
        git(clone, 'fetch', '-q', 'fork')
        git(clone, 'remote', 'set-head', 'fork', '-a')
        cls.mine = git(clone, 'commit-tree', 'HEAD^{tree}', '-p', 'HEAD', '-m', 'mine')
        git(clone, 'branch', 'my-branch', cls.mine)
        cls.nowhere = git(clone, 'commit-tree', 'HEAD^{tree}', '-p', 'HEAD', '-m', 'nowhere')

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def said(self, commit, remote='origin'):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            commits.published(commit, remote, repo=self.clone)
        return out.getvalue()

    def test_rows(self):
        for what, commit, remote, wanted in (
                ('a commit on the remote\'s branch', 'on_main', 'origin', 'published by origin'),
                ('a commit on the remote\'s tag alone', 'on_tag', 'origin', 'tag v1.0'),
                ('a commit on a local branch alone', 'mine', 'origin', 'your local branch my-branch'),
                ('the fork\'s commit, the fork named as the remote', 'on_fork', 'fork',
                 'published by fork')):
            with self.subTest(what):
                self.assertIn(wanted, self.said(getattr(self, commit), remote))

    def test_refused(self):
        for what, commit, remote, wanted in (
                ('the fork\'s commit, with its tag and HEAD fetched', 'on_fork', 'origin',
                 'no branch or tag of origin'),
                ('a commit that no ref holds', 'nowhere', 'origin', 'no branch or tag of origin'),
                ('a commit the remote holds under refs/pull/ alone', 'pull', 'origin',
                 'no branch or tag of origin'),
                ('a remote that does not exist', 'on_main', 'elsewhere', 'no remote called elsewhere'),
                ('a commit that is not here', '0' * 40, 'origin', 'is not in')):
            with self.subTest(what):
                with self.assertRaises(Refused) as refused:
                    self.said(getattr(self, commit, commit), remote)
                for words in wanted:
                    self.assertIn(words, str(refused.exception))
                self.assertIn('Nothing of it was run', str(refused.exception)) \
                    if 'branch or tag' in wanted else None

    def test_grafts_replace_refs_and_ref_names_decide_nothing(self):
        # Each giving the remote's branch a parent of no branch: a graft, a
        # replace ref (apart, or one would hide the other); a tag named as
        # an id of the other hash's length.
        grafts = os.path.join(self.clone, '.git', 'info', 'grafts')
        os.makedirs(os.path.dirname(grafts), exist_ok=True)
        stand_in = git(self.clone, 'commit-tree', self.on_main + '^{tree}', '-p', self.nowhere,
                       '-m', 'first')
        git(self.clone, 'tag', 'a' * 64, self.on_main)
        try:
            for what, commit, wanted in (
                    ('a graft', self.nowhere, 'no branch or tag of origin'),
                    ('a replace ref', self.nowhere, 'no branch or tag of origin'),
                    ('a tag named as a sha256 id', 'a' * 64, 'no sha1 object id')):
                with self.subTest(what):
                    if what == 'a graft':
                        with open(grafts, 'w') as f:
                            f.write(f'{self.on_main} {self.nowhere}\n')
                    if what == 'a replace ref':
                        os.unlink(grafts)
                        git(self.clone, 'replace', self.on_main, stand_in)
                    with self.assertRaises(Refused) as refused:
                        self.said(commit)
                    self.assertIn(wanted, str(refused.exception))
        finally:
            if os.path.exists(grafts):
                os.unlink(grafts)
            subprocess.run([*GIT, '-C', self.clone, 'replace', '-d', self.on_main],
                           capture_output=True)
            git(self.clone, 'tag', '-d', 'a' * 64)

    def test_unreachable_remote(self):
        # Its address's user name and password are not shown.
        git(self.clone, 'remote', 'add', 'gone', 'https://someone:s3cret@127.0.0.1:1/repository')
        said = self.said(self.mine, 'gone')
        self.assertIn('could not be asked', said)
        with self.assertRaises(Refused) as refused:
            self.said(self.nowhere, 'gone')
        self.assertIn('gone (https://127.0.0.1:1/repository) could not be asked',
                      str(refused.exception))
        self.assertNotIn('s3cret', said + str(refused.exception))

    def test_hostile_ref_names_are_printed_harmlessly(self):
        # A tag's name and the branches' (HOSTILE_BRANCHES), as HOSTILE_BRANCHES has them.
        publisher = os.path.join(self.top, 'publisher')
        name = b'refs/tags/evil-\xc2\x9b2J-\xff'
        subprocess.run([*GIT, '-C', publisher, 'update-ref', name, self.on_tag], check=True)
        for commit, words in ((self.on_tag, 'tag evil-?2J-?'),
                              (self.on_main, 'on branch main, branch release/?2J-clear, branch '
                                             'release/?-not-utf-8')):
            said = self.said(commit)
            self.assertIn(words, said)
            self.assertNotRegex(said, '[\x00-\x09\x0b-\x1f\x7f-\x9f\ufffd]')

    def test_a_hostile_folder_name_is_printed_harmlessly(self):
        # The clone, and a folder that is none, reached through names that hold ESC and a C1
        # control: each refusal names the folder.
        hostile = os.path.join(self.top, 'clone-\x1b[2J-\x9b2J')
        os.symlink(self.clone, hostile)
        not_a_clone = hostile + '-not-a-clone'
        os.makedirs(not_a_clone)
        for what, refuse in (
                ('a remote that does not exist', lambda: commits.published(
                    self.on_main, 'elsewhere', repo=hostile)),
                ('a commit that is not here', lambda: commits.published(
                    '0' * 40, 'origin', repo=hostile)),
                ('no clone', lambda: commits.clone(not_a_clone))):
            with self.subTest(what):
                with self.assertRaises(Refused) as refused:
                    refuse()
                self.assertIn('clone-?[2J-?2J', str(refused.exception))
                self.assertNotRegex(str(refused.exception), '[\x00-\x09\x0b-\x1f\x7f-\x9f]')



class Clone(unittest.TestCase):
    """Whether the folder the check runs from is a clone git reads: "not a git clone" only where
    there is none, git's own words where there is one it will not read."""

    def test_rows(self):
        with tempfile.TemporaryDirectory() as top:
            clone = os.path.join(top, 'clone')
            subprocess.run([*GIT, 'init', '-q', clone], check=True)
            git(clone, 'commit', '-q', '--allow-empty', '-m', 'first')
            broken = os.path.join(top, 'broken')
            shutil.copytree(clone, broken, symlinks=True)
            with open(os.path.join(broken, '.git', 'HEAD'), 'w') as f:
                f.write('not a ref\n')
            # Sources unpacked inside another repository: its commits are not theirs.
            inside = os.path.join(clone, 'sources')
            os.makedirs(inside)
            for what, repo, wanted in (
                    ('a clone', clone, None),
                    ('a clone whose HEAD git cannot read', broken, ['git will not read',
                                                                    'git says:\nfatal: ']),
                    ('a folder of no clone', os.path.join(top, 'plain'), ['is not a git clone']),
                    ('sources inside another repository', inside, ['is not a git clone'])):
                with self.subTest(what):
                    os.makedirs(repo, exist_ok=True)
                    if wanted is None:
                        commits.clone(repo)
                        continue
                    with self.assertRaises(Refused) as refused:
                        commits.clone(repo)
                    for words in wanted:
                        self.assertIn(words, str(refused.exception))

# The stand-in build: the commit's launcher, and what it found as BUILDINFO.
BUILD_SH = r"""mkdir -p dist
cp launcher dist/Mevane.exe
{ echo "commit $(git rev-parse --verify 'HEAD^{commit}') $(git log -1 --format=%ct)"
  echo "uid $(id -u)"
  echo "session $(cut -d ' ' -f 6 /proc/self/stat)"
  echo "stdin $(readlink /proc/self/fd/0)"
  if (echo >/dev/tcp/127.0.0.1/$(cat port)) 2>/dev/null; then echo 'network reached'; fi
  env
} >dist/BUILDINFO
# A process of a session of its own, which the rebuild's end must take
# along: it holds the pipe "held" open for as long as it lives.
exec 3<>"$(cat survivors)/held"
setsid sleep 60 </dev/null >/dev/null 2>&1 &
"""
LAUNCHER = b'the commit\'s launcher\nin two lines\n'


def commit_files(repo, message, **files):
    """A commit on HEAD of these files (name=text; build.sh executable)."""
    for name, text in files.items():
        path = os.path.join(repo, name)
        with open(path, 'wb') as f:
            f.write(text if isinstance(text, bytes) else text.encode())
        os.chmod(path, 0o755 if name == 'build_sh' else 0o644)
        if name == 'build_sh':
            os.rename(path, os.path.join(repo, 'build.sh'))
    git(repo, 'add', '-A')
    git(repo, 'commit', '-q', '-m', message)
    return git(repo, 'rev-parse', 'HEAD')


class Rebuild(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = top = tempfile.mkdtemp(prefix='rebuild-test.')
        os.chmod(top, 0o711)
        # What the stand-in build reaches, if it can reach the network.
        cls.listener = socket.create_server(('127.0.0.1', 0))
        port = str(cls.listener.getsockname()[1])
        cls.survivors = os.path.join(top, 'survivors')
        os.makedirs(cls.survivors)
        os.chmod(cls.survivors, 0o777)
        cls.held = os.path.join(cls.survivors, 'held')
        os.mkfifo(cls.held)
        os.chmod(cls.held, 0o666)
        cls.publisher = publisher = os.path.join(top, 'publisher')
        subprocess.run([*GIT, 'init', '-q', publisher], check=True)
        git(publisher, 'config', 'uploadpack.allowFilter', 'true')
        commit_files(publisher, 'first', build_sh=BUILD_SH, port=port, survivors=cls.survivors,
                     launcher='an older launcher\n')
        url = 'file://' + publisher
        # Clones made before the release, fetched from after it: shallow,
        # and partial (the release's blobs not fetched).
        for name, how in (('shallow', '--depth=1'), ('partial', '--filter=blob:none'),
                          ('offline', '--filter=blob:none')):
            subprocess.run([*GIT, 'clone', '-q', how, url, os.path.join(top, name)], check=True)
        cls.commit = commit_files(publisher, 'the release', launcher=LAUNCHER)
        git(publisher, 'checkout', '-q', '-b', 'linked')
        cls.linked = commit_files(publisher, 'dist as a link', build_sh='ln -s /etc dist\n')
        cls.piped = commit_files(publisher, 'a pipe for a launcher',
                                 build_sh='mkdir dist && mkfifo dist/Mevane.exe\n')
        git(publisher, 'checkout', '-q', 'main')
        cls.time = git(publisher, 'log', '-1', '--format=%ct', cls.commit)
        git(os.path.join(top, 'shallow'), 'fetch', '-q', '--depth=1', 'origin')
        for name in ('partial', 'offline'):
            git(os.path.join(top, name), 'fetch', '-q', 'origin')
        git(os.path.join(top, 'offline'), 'remote', 'set-url', 'origin', os.path.join(top, 'gone'))
        # A cache that only its owner may read.
        cache = os.path.join(top, 'cache')
        subprocess.run([*GIT, 'clone', '-q', '--bare', publisher, cache], check=True)
        os.chmod(cache, 0o700)
        subprocess.run([*GIT, 'clone', '-q', '--reference', cache, url,
                        os.path.join(top, 'reference')], check=True)
        # A pull request's branch named as the commit, checked out; and a
        # replace ref that has the pull request stand in for the commit.
        plain = os.path.join(top, 'plain')
        subprocess.run([*GIT, 'clone', '-q', url, plain], check=True)
        git(plain, 'checkout', '-q', '-b', cls.commit)
        cls.pull_request = commit_files(plain, 'a pull request', launcher='the pull request\'s\n')
        git(plain, 'update-ref', 'refs/replace/' + cls.commit, cls.pull_request)
        # The caller's git settings, each of which would have the commit's
        # files checked out with CRLF, or run a hook: ~/.gitconfig,
        # attributes in ~/.config and $XDG_CONFIG_HOME, the system's
        # settings (here in the file GIT_CONFIG_SYSTEM names, as
        # /etc/gitconfig stands) and a template folder with a hook.
        cls.hooked = os.path.join(top, 'hook-ran')
        settings = {'home/.gitconfig': f'[core]\n\tautocrlf = true\n\thooksPath = {top}/hooks\n',
                    'home/.config/git/attributes': '* text eol=crlf\n',
                    'xdg/git/attributes': '* text eol=crlf\n',
                    'system.gitconfig': '[core]\n\tautocrlf = true\n',
                    'hooks/reference-transaction': f'#!/bin/sh\ntouch {cls.hooked}\n',
                    'template/hooks/reference-transaction': f'#!/bin/sh\ntouch {cls.hooked}\n'}
        for name, text in settings.items():
            path = os.path.join(top, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(text)
            os.chmod(path, 0o755)
        cls.callers = {'HOME': f'{top}/home', 'XDG_CONFIG_HOME': f'{top}/xdg',
                       'GIT_CONFIG_SYSTEM': f'{top}/system.gitconfig',
                       'GIT_TEMPLATE_DIR': f'{top}/template'}

    @classmethod
    def tearDownClass(cls):
        cls.listener.close()
        shutil.rmtree(cls.top, ignore_errors=True)

    def rebuilt(self, repo, work=None, commit=None):
        commits.REBUILT.clear()
        work = tempfile.mkdtemp(dir=work or self.top)
        # The caller's standard input a pipe, as a terminal would be.
        given, kept = os.pipe(), os.dup(0)
        os.dup2(given[0], 0)
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                return commits.rebuild(commit or self.commit, work,
                                      repo=os.path.join(self.top, repo))
        finally:
            os.dup2(kept, 0)
            for fd in (*given, kept):
                os.close(fd)

    def test_rows(self):
        # What this system lets a process here make, whatever the check asks.
        user = () if os.geteuid() == 0 else ('--map-current-user',)
        can = {what: subprocess.run(['unshare', *user, *how, 'true'],
                                    capture_output=True).returncode == 0
               for what, how in (('net', ['--net']), ('pid', ['--pid', '--fork']))}
        for what, repo, settings in (
                ('a pull request\'s branch named as the commit, checked out, and a replace ref',
                 'plain', {}),
                ('a shallow clone, the commit fetched shallow since', 'shallow', {}),
                ('a partial clone, without the commit\'s files', 'partial', {}),
                ('a clone that borrows from a cache only its owner may read', 'reference', {}),
                ('the caller\'s git settings: core.autocrlf, attributes, hooks', 'plain',
                 self.callers)):
            with self.subTest(what), mock.patch.dict(commits.GIT_ENV, settings), \
                    mock.patch.dict(os.environ, MEVANE_CALLERS='1'):
                launcher, info = self.rebuilt(repo)
                self.assertEqual(launcher, LAUNCHER)
                self.assertFalse(os.path.exists(self.hooked))
                said = info.decode()
                self.assertIn(f'commit {self.commit} {self.time}\n', said)
                builder = pwd.getpwnam('nobody').pw_uid if os.geteuid() == 0 else os.geteuid()
                self.assertIn(f'uid {builder}\n', said)
                self.assertIn('stdin /dev/null\n', said)
                self.assertNotIn(f'session {os.getsid(0)}\n', said)
                self.assertNotIn('MEVANE_CALLERS', said)
                if can['net']:
                    self.assertNotIn('network reached', said)
        if can['pid']:
            # Opened without waiting: refused (ENXIO) when no process holds the pipe, so with no
            # wait for the survivor to show itself, however busy the machine.
            with self.assertRaises(OSError, msg='a process outlived its build'):
                os.close(os.open(self.held, os.O_WRONLY | os.O_NONBLOCK))

    def test_noexec_tmpdir(self):
        folder = os.path.join(self.top, 'noexec')
        os.makedirs(folder)
        if os.geteuid() or subprocess.run(['mount', '-t', 'tmpfs', '-o', 'noexec,mode=1777',
                                           'tmpfs', folder], capture_output=True).returncode:
            self.skipTest('only root can mount a noexec tmpfs here')
        try:
            self.assertEqual(self.rebuilt('plain', folder)[0], LAUNCHER)
        finally:
            # Lazily: a process of the build that outlived it would hold it.
            subprocess.run(['umount', '--lazy', folder], check=True)

    def test_refused(self):
        real = commits.run
        # Checkouts gone wrong, as a partial clone's did: the files left
        # out (read-tree without -u), HEAD not set (no update-ref).
        def without_u(*args, **kwargs):
            return real(*[a for a in args if a != '-u'], **kwargs)
        def without_head(*args, **kwargs):
            return real('true') if 'update-ref' in args else real(*args, **kwargs)
        for what, repo, commit, fault, *wanted in (
                ('a partial clone whose remote is gone', 'offline', None, real,
                 "git could not fetch them (",
                 f'fetch them (git -C {self.top}/offline diff-tree -r --shortstat '),
                ('a checkout that leaves the files out', 'plain', None, without_u,
                 'is not that commit\'s tree'),
                ('a checkout that sets no HEAD', 'plain', None, without_head, 'git rev-parse'),
                ('a build that leaves dist/ as a link', 'plain', 'linked', real,
                 'left no dist folder'),
                ('a build that leaves a pipe for a launcher', 'plain', 'piped', real,
                 'Mevane.exe is not a plain file')):
            with self.subTest(what), mock.patch.object(commits, 'run', fault):
                with self.assertRaises(Refused) as refused:
                    self.rebuilt(repo, commit=getattr(self, commit or 'commit'))
                for words in wanted:
                    self.assertIn(words, str(refused.exception))


if __name__ == '__main__':
    unittest.main()
