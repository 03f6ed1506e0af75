"""What the build reads and what BUILDINFO says of it. A checkout is built
from the files git tracks, as the work tree has them, and nothing else;
"Uncommitted changes" is git's comparison of that copy with the commit's
stored tree, which no index flag, file time, GIT_* variable, replace ref,
graft, odd name or .gitattributes rule can mislead, and BUILDINFO keeps
the commit's own time. A checkout git will not read stops the build with
git's reason; a tree that is no checkout is built whole, as "unknown"."""

import os
import shutil
import subprocess
import tempfile
import unittest

import tiny_pe
from building import COMMIT_TIME, GIT, Project, digest_of, git, rows

MESSAGE = 'launcher/launch_sequence.h'
SHADOW = 'launcher/sub/paths.h'  # found before launcher/paths.h, were it there
TABBED = SHADOW + '\t'
NOTE = 'Note: built with files that are not as in commit'
WILL_NOT = ('build.sh: this is a git checkout, but git will not tell the commit, which BUILDINFO '
            'records')
WHAT_TO_DO = ('Build as the user who owns the checkout, or do what git says above; then run '
              './build.sh again.')


def launcher_of(folder):
    """The stood-in launcher of the files under folder."""
    return tiny_pe.image() + digest_of(folder)


def commit_launcher(repo, into):
    """The stood-in launcher of HEAD's stored tree itself: its blobs, links
    and modes, as git would check them out with no filter (a submodule an
    empty folder), written into `into` by the test's own hand."""
    umask = os.umask(0)
    os.umask(umask)
    listing = subprocess.run([*GIT, '-C', repo, '--no-replace-objects', 'ls-tree', '-r', '-z',
                              'HEAD'], check=True, capture_output=True).stdout
    for record in filter(None, listing.split(b'\0')):
        meta, name = record.split(b'\t', 1)
        mode, _, oid = meta.split()
        path = os.path.join(into, os.fsdecode(name))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if mode == b'160000':
            os.mkdir(path)
            continue
        blob = subprocess.run([*GIT, '-C', repo, 'cat-file', 'blob', oid], check=True,
                              capture_output=True).stdout
        if mode == b'120000':
            os.symlink(os.fsdecode(blob), path)
        else:
            with open(path, 'wb') as f:
                f.write(blob)
            os.chmod(path, (0o777 if mode == b'100755' else 0o666) & ~umask)
    return launcher_of(into)


def commit(p, *paths):
    """A commit of the index with paths added, at the project's commit
    time, on HEAD."""
    git(p.root, 'add', '-f', '--', *paths)
    git(p.root, 'commit', '-q', '--allow-empty', '-m', 'More', env=dated(COMMIT_TIME))


def dated(seconds):
    return {'GIT_AUTHOR_DATE': f'@{seconds} +0000', 'GIT_COMMITTER_DATE': f'@{seconds} +0000'}


def write(p, name, text, mode='w'):
    os.makedirs(os.path.dirname(p.path(name)), exist_ok=True)
    with open(p.path(name), mode) as f:
        f.write(text)


def edit(p):
    write(p, MESSAGE, 'const char* kPrefix = "Impossible de lancer le jeu";\n')


def untracked(p, _):
    write(p, 'launcher/windows.h', '#error untracked\n')


def assume_unchanged(p, _):
    edit(p)
    git(p.root, 'update-index', '--assume-unchanged', MESSAGE)


def edit_built_then_undone(p, build):
    with open(p.path(MESSAGE), 'rb') as f:
        original = f.read()
    st = os.stat(p.path(MESSAGE))
    edit(p)
    build()
    write(p, MESSAGE, original, 'wb')
    os.utime(p.path(MESSAGE), ns=(st.st_atime_ns, st.st_mtime_ns))


def clean_clone_named(p, _):
    subprocess.run([*GIT, 'clone', '-q', p.root, p.root + '-clean'], check=True)
    edit(p)
    return {'GIT_DIR': p.root + '-clean/.git', 'GIT_WORK_TREE': p.root + '-clean'}


def replace_ref(p, _):
    """The edit committed under a replace ref of HEAD, a day later: git
    status is then clean, and git log gives the later time."""
    edit(p)
    git(p.root, 'add', '-u')
    tree = git(p.root, 'write-tree')
    git(p.root, 'replace', 'HEAD', git(p.root, 'commit-tree', tree, '-m', 'Replaced',
                                       env=dated(COMMIT_TIME + 86400)))
    assert git(p.root, 'status', '--porcelain', '--untracked-files=no') == ''
    assert git(p.root, 'log', '-1', '--format=%ct', 'HEAD') == str(COMMIT_TIME + 86400)


def graft(p, _):
    commit(p)  # HEAD with a parent, which the graft takes away
    write(p, '.git/info/grafts', git(p.root, 'rev-parse', 'HEAD') + '\n')


def tabbed(p, _):
    os.makedirs(os.path.dirname(p.path(SHADOW)))
    shutil.copy(p.path('launcher', 'paths.h'), p.path(TABBED))
    commit(p, TABBED)


def tabbed_renamed(p, _):
    tabbed(p, _)
    git(p.root, 'mv', TABBED, SHADOW)


def utf16_attributes(p, _):
    """launch_sequence.h committed as it is, with a rule that checks it out
    in UTF-16 with CRLF; then checked out again, through the rule."""
    with open(p.path(MESSAGE), 'rb') as f:
        original = f.read()
    write(p, '.gitattributes', f'{MESSAGE} text eol=crlf working-tree-encoding=UTF-16\n')
    commit(p, '.gitattributes')
    os.unlink(p.path(MESSAGE))
    git(p.root, 'checkout', '--', MESSAGE)
    with open(p.path(MESSAGE), 'rb') as f:
        assert f.read() != original


def submodule(p, _):
    """A submodule, checked out in its folder: its files are not the
    project's and do not enter the build."""
    Project(p.root + '-library', files={'lib.h': '#error the submodule\'s\n'})
    git(p.root, 'submodule', '-q', 'add', p.root + '-library', 'vendor/library')
    commit(p, '.gitmodules', 'vendor/library')


def links(p, _):
    os.symlink('paths.h', p.path('launcher', 'alias.h'))
    os.symlink('/nowhere/at/all', p.path('dangling'))
    commit(p, 'launcher/alias.h', 'dangling')


def link_retargeted(p, _):
    links(p, _)
    os.unlink(p.path('launcher', 'alias.h'))
    os.symlink('launch_sequence.h', p.path('launcher', 'alias.h'))


def deleted(p, _):
    os.unlink(p.path('README.md'))


def odd_name_edited(name):
    def change(p, _):
        write(p, name, 'as committed\n')
        commit(p, name)
        write(p, name, 'edited\n')
    return change


def executable(p, _):
    write(p, 'tools/run.sh', '#!/bin/sh\n')
    os.chmod(p.path('tools', 'run.sh'), 0o755)
    commit(p, 'tools/run.sh')


def executable_bit_dropped(p, _):
    executable(p, _)
    os.chmod(p.path('tools', 'run.sh'), 0o644)


def executable_bit_added(p, _):
    os.chmod(p.path('README.md'), 0o755)


@rows({
    # name: (the change, what the build must give: "same" (the launcher of
    # HEAD's stored tree, "Uncommitted changes: no") or the name the
    # build must give for "yes").
    'untracked_header_that_stops_any_build': (untracked, 'same'),
    'edit_hidden_by_assume_unchanged': (assume_unchanged, MESSAGE),
    'edit_built_then_undone_with_its_old_file_time': (edit_built_then_undone, 'same'),
    'edit_with_git_dir_naming_a_clean_clone': (clean_clone_named, MESSAGE),
    'edit_in_the_tree_of_a_replace_ref_of_head': (replace_ref, MESSAGE),
    'graft_file_that_gives_head_no_parent': (graft, 'same'),
    'committed_name_ending_in_a_tab': (tabbed, 'same'),
    'tabbed_name_renamed_to_a_header_found_first': (tabbed_renamed, f'"{SHADOW}\\t"'),
    'gitattributes_utf16_crlf_built_as_the_blob': (utf16_attributes, 'same'),
    'submodule_folder': (submodule, 'same'),
    'symbolic_links': (links, 'same'),
    'symbolic_link_retargeted': (link_retargeted, 'launcher/alias.h'),
    'tracked_file_deleted': (deleted, 'README.md'),
    'edit_to_a_name_beginning_with_a_dash': (odd_name_edited('-n'), '-n'),
    'edit_to_a_name_holding_a_newline': (odd_name_edited('launcher/a\nb.h'), '"launcher/a\\nb.h"'),
    'executable_bit': (executable, 'same'),
    'executable_bit_dropped': (executable_bit_dropped, 'tools/run.sh'),
    'executable_bit_added': (executable_bit_added, 'README.md'),
})
class Trees(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix='trees.')
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)

    def row(self, change, want):
        p = Project(os.path.join(self.top, 'p'))
        env = change(p, lambda: self.assertEqual(p.build().status, 0)) or {}
        done = p.build(env=env)
        self.assertEqual(done.status, 0, done.said)
        info = p.dist('BUILDINFO').decode().splitlines()
        self.assertIn(f'SOURCE_DATE_EPOCH: {COMMIT_TIME}', info)
        self.assertIn(f'Commit: {git(p.root, "--no-replace-objects", "rev-parse", "HEAD")}', info)
        if want == 'same':
            self.assertEqual(p.dist('Mevane.exe'),
                             commit_launcher(p.root, os.path.join(self.top, 'stored')))
            self.assertIn('Uncommitted changes: no', info)
            self.assertNotIn(NOTE, done.out)
        else:
            self.assertIn('Uncommitted changes: yes', info)
            self.assertIn(f'{NOTE} {git(p.root, "--no-replace-objects", "rev-parse", "HEAD")}:',
                          done.out.splitlines())
            self.assertIn('  ' + want, done.out.splitlines())


class Refused(unittest.TestCase):
    """Checkouts git will not read: the build stops with git's own reason
    and writes no dist/ (nor build/)."""

    def setUp(self):
        self.top = tempfile.mkdtemp(prefix='refused.')
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        self.p = Project(os.path.join(self.top, 'p'))
        self.home = os.path.join(self.top, 'home')
        os.mkdir(self.home)

    def refused(self, *said):
        # Without the user's git settings, which could trust every checkout;
        # GIT_CONFIG_NOSYSTEM the build clears with the other GIT_* variables.
        done = self.p.build(env={'HOME': self.home, 'GIT_CONFIG_NOSYSTEM': '1'})
        self.assertEqual((done.status, done.out), (1, ''), done.said)
        for words in said:
            self.assertIn(words, done.err)
        self.assertIn('Nothing was built and dist/ is unchanged.', done.err)
        self.assertEqual([n for n in ('dist', 'build') if os.path.exists(self.p.path(n))], [])

    def test_git_leading_nowhere(self):
        shutil.rmtree(self.p.path('.git'))
        write(self.p, '.git', f'gitdir: {self.top}/nowhere\n')
        self.refused(WILL_NOT, 'not a git repository', WHAT_TO_DO)

    def test_folder_names_holding_controls_are_printed_harmlessly(self):
        # ESC and a C1 control (CSI) in the folder git names, in git's words and in the build's.
        hostile = os.path.join(self.top, 'nowhere-\x1b[2J-\x9b2J')
        os.mkdir(hostile)
        for what in ('.git leading nowhere', 'core.worktree'):
            with self.subTest(what):
                p = Project(os.path.join(self.top, what))
                if what == 'core.worktree':
                    git(p.root, 'config', 'core.worktree', hostile)
                else:
                    shutil.rmtree(p.path('.git'))
                    write(p, '.git', f'gitdir: {hostile}\n')
                done = p.build(env={'HOME': self.home, 'GIT_CONFIG_NOSYSTEM': '1'})
                self.assertEqual(done.status, 1, done.said)
                self.assertIn('nowhere-?[2J-?2J', done.err)
                self.assertNotRegex(done.err, '[\x00-\x09\x0b-\x1f\x7f-\x9f]')

    def test_another_users_checkout(self):
        if os.geteuid() != 0:
            self.skipTest('only root can make a checkout that belongs to another user')
        trusted = subprocess.run(['git', 'config', '--system', '--get-all', 'safe.directory'],
                                 capture_output=True, text=True).stdout.split()
        if '*' in trusted:
            self.skipTest("this machine's git trusts every checkout")
        subprocess.run(['chown', '-R', '12345:12345', self.p.root], check=True)
        self.refused(WILL_NOT, 'dubious ownership', WHAT_TO_DO,
                     '\n        git config --global --add safe.directory')

    def test_core_worktree_elsewhere(self):
        os.mkdir(os.path.join(self.top, 'elsewhere'))
        git(self.p.root, 'config', 'core.worktree', os.path.join(self.top, 'elsewhere'))
        self.refused(f'build.sh: git takes {self.top}/elsewhere for the work tree of this '
                     f'checkout, not {self.p.root} (core.worktree?), so it cannot say what is '
                     'built here.')


class NoCheckout(unittest.TestCase):
    def test_the_whole_tree_less_its_outputs_is_built_as_unknown(self):
        with tempfile.TemporaryDirectory() as top:
            p = Project(os.path.join(top, 'p'))
            shutil.rmtree(p.path('.git'))
            write(p, 'extra/untracked.h', '#pragma once\n')
            whole = launcher_of(p.root)
            for folder in ('build', 'dist'):
                write(p, f'{folder}/earlier', 'an earlier build\'s\n')
            done = p.build()
            self.assertEqual(done.status, 0, done.said)
            self.assertIn('Note: not a git checkout, so BUILDINFO names no commit and '
                          'verify-release.sh cannot check this build', done.out)
            self.assertEqual(p.dist('Mevane.exe'), whole)
            self.assertEqual(p.dist('BUILDINFO').decode().splitlines()[:3],
                             ['Commit: unknown', 'Uncommitted changes: unknown',
                              'SOURCE_DATE_EPOCH: 1420070400'])


if __name__ == '__main__':
    unittest.main()
