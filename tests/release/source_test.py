"""Which commits count as published: those that a branch or tag of the
caller's remote holds, as the remote itself says; a fork fetched beside it,
with its tags and HEAD, changes no answer; a local branch counts as the
caller's own trust and is said to be so."""

import contextlib
import io
import os
import subprocess
import tempfile
import unittest

from release_check import source
from release_check.common import Refused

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
        cls.on_tag = git(publisher, 'commit-tree', 'HEAD^{tree}', '-p', 'HEAD', '-m', 'tagged')
        git(publisher, 'tag', '-a', '-m', 'release', 'v1.0', cls.on_tag)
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
        git(clone, 'remote', 'add', 'fork', fork)
        git(clone, 'fetch', '-q', 'fork')
        git(clone, 'remote', 'set-head', 'fork', '-a')
        cls.mine = git(clone, 'commit-tree', 'HEAD^{tree}', '-p', 'HEAD', '-m', 'mine')
        git(clone, 'branch', 'my-branch', cls.mine)
        cls.nowhere = git(clone, 'commit-tree', 'HEAD^{tree}', '-p', 'HEAD', '-m', 'nowhere')

    def said(self, commit, remote='origin'):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            source.published(commit, remote, repo=self.clone)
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
                ('a remote that does not exist', 'on_main', 'elsewhere', 'no remote called elsewhere'),
                ('a commit that is not here', '0' * 40, 'origin', 'is not in')):
            with self.subTest(what):
                with self.assertRaises(Refused) as refused:
                    self.said(getattr(self, commit, commit), remote)
                self.assertIn(wanted, str(refused.exception))
                self.assertIn('Nothing of it was run', str(refused.exception)) \
                    if 'branch or tag' in wanted else None

    def test_grafts_and_ref_names_decide_nothing(self):
        # A graft giving the remote's branch a parent of no branch; a tag
        # named as an id of the other hash's length.
        grafts = os.path.join(self.clone, '.git', 'info', 'grafts')
        os.makedirs(os.path.dirname(grafts), exist_ok=True)
        with open(grafts, 'w') as f:
            f.write(f'{self.on_main} {self.nowhere}\n')
        git(self.clone, 'tag', 'a' * 64, self.on_main)
        try:
            for commit, wanted in ((self.nowhere, 'no branch or tag of origin'),
                                   ('a' * 64, 'no sha1 object id')):
                with self.subTest(commit=commit):
                    with self.assertRaises(Refused) as refused:
                        self.said(commit)
                    self.assertIn(wanted, str(refused.exception))
        finally:
            os.unlink(grafts)
            git(self.clone, 'tag', '-d', 'a' * 64)

    def test_unreachable_remote_with_local_branch(self):
        git(self.clone, 'remote', 'add', 'gone', os.path.join(self.top, 'no-such-repository'))
        self.assertIn('could not be asked', self.said(self.mine, 'gone'))

    def test_hostile_ref_names_are_printed_harmlessly(self):
        # git refuses ASCII controls in ref names, but not a C1 control (CSI,
        # which clears a terminal) nor bytes that are not UTF-8.
        publisher = os.path.join(self.top, 'publisher')
        name = b'refs/tags/evil-\xc2\x9b2J-\xff'
        subprocess.run([*GIT, '-C', publisher, 'update-ref', name, self.on_tag], check=True)
        said = self.said(self.on_tag)
        self.assertIn('tag evil-?2J-?', said)
        self.assertNotIn('\x9b', said)


if __name__ == '__main__':
    unittest.main()
