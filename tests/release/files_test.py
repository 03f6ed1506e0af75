"""The release's own files: each read from one descriptor, a plain file of
bounded size; SHA256SUMS naming the release's files alone, once each;
BUILDINFO in build.sh's form, and the rebuild's but for package versions,
which are listed; the packages build.sh adds for a ZIP and a signature
expected exactly where they belong; outside text printed harmlessly."""

import hashlib
import os
import shutil
import tempfile
import unittest

from release import common, files
from release.common import Refused

COMMIT = 'c' * 40
PLAIN = ['cmake', 'g++-mingw-w64-x86-64-win32', 'mingw-w64-common']


def buildinfo(*packages, commit=COMMIT, changes='no', epoch='1765000000'):
    lines = [f'Commit: {commit}', f'Uncommitted changes: {changes}', f'SOURCE_DATE_EPOCH: {epoch}']
    lines += [f'Package: {p}' for p in packages]
    return files.parse_buildinfo(('\n'.join(lines) + '\n').encode())


REBUILT = buildinfo(*(f'{p} 1.0' for p in PLAIN))
REBUILT['extras'] = {'zip': '3.0', 'osslsigncode': '2.9'}


class Buildinfo(unittest.TestCase):
    def test_matching(self):
        for what, release, signed, differ in (
                ('the rebuild\'s, with zip', buildinfo(*(f'{p} 1.0' for p in PLAIN), 'zip 3.0'),
                 False, []),
                ('the rebuild\'s, signed, with zip',
                 buildinfo(*(f'{p} 1.0' for p in PLAIN), 'zip 3.0', 'osslsigncode 2.9'), True, []),
                ('an exe alone, signed', buildinfo(*(f'{p} 1.0' for p in PLAIN), 'osslsigncode 2.9'),
                 True, []),
                ('another compiler version', buildinfo('cmake 1.0', 'g++-mingw-w64-x86-64-win32 0.9',
                                                       'mingw-w64-common 1.0'), False,
                 ['  Package: g++-mingw-w64-x86-64-win32 0.9 in BUILDINFO, 1.0 here'])):
            with self.subTest(what):
                self.assertEqual(files.compare_buildinfo(release, REBUILT, signed), differ)

    def test_refused(self):
        packages = [f'{p} 1.0' for p in PLAIN]
        for what, release, signed, said in (
                ('an epoch one second early', buildinfo(*packages, epoch='1764999999'), False,
                 'SOURCE_DATE_EPOCH'),
                ('uncommitted changes', buildinfo(*packages, changes='yes'), False,
                 'Uncommitted changes'),
                ('another commit', buildinfo(*packages, commit='d' * 40), False, 'Commit'),
                ('a package build.sh never records', buildinfo(*packages, 'evil 1.0'), False,
                 'does not record the packages'),
                ('a package missing', buildinfo(*packages[:2]), False, 'does not record'),
                ('packages out of order', buildinfo(*reversed(packages)), False, 'does not record'),
                ('signed without osslsigncode recorded', buildinfo(*packages, 'zip 3.0'), True,
                 'does not record'),
                ('osslsigncode recorded, unsigned', buildinfo(*packages, 'osslsigncode 2.9'), False,
                 'does not record')):
            with self.subTest(what):
                with self.assertRaises(Refused) as refused:
                    files.compare_buildinfo(release, REBUILT, signed)
                self.assertIn(said, str(refused.exception))


class Files(unittest.TestCase):
    def test_read(self):
        top = tempfile.mkdtemp(prefix='files.')
        try:
            def release(**made):
                folder = tempfile.mkdtemp(dir=top)
                for name, make in dict({'BUILDINFO': b'x', 'SHA256SUMS': b'x',
                                        'Mevane.exe': b'MZ'}, **made).items():
                    path = os.path.join(folder, name)
                    if callable(make):
                        make(path)
                    elif make is not None:
                        with open(path, 'wb') as f:
                            f.write(make)
                return folder
            outside = os.path.join(top, 'outside')
            with open(outside, 'w') as f:
                f.write('not to be read')
            present, others = files.read(release(**{'LISEZMOI.txt': b'notes'}))
            self.assertEqual((present['Mevane.exe'], others), (b'MZ', ['LISEZMOI.txt']))
            for what, folder, said in (
                    ('a link', release(SHA256SUMS=lambda p: os.symlink(outside, p)),
                     'SHA256SUMS is a symbolic link'),
                    ('a pipe', release(SHA256SUMS=os.mkfifo), 'SHA256SUMS is not a plain file'),
                    ('a folder', release(BUILDINFO=os.mkdir), 'BUILDINFO is a folder'),
                    ('too large', release(BUILDINFO=bytes(files.MAX_TEXT + 1)),
                     f'more than a release\'s BUILDINFO can be ({files.MAX_TEXT})'),
                    ('no BUILDINFO', release(BUILDINFO=None), 'holds no BUILDINFO'),
                    ('no launcher', release(**{'Mevane.exe': None}),
                     'holds neither Mevane.exe nor Mevane.zip')):
                with self.subTest(what):
                    with self.assertRaises(Refused) as refused:
                        files.read(folder)
                    self.assertIn(said, str(refused.exception))
        finally:
            shutil.rmtree(top, ignore_errors=True)

    def test_sums(self):
        present = {'Mevane.exe': hashlib.sha256(b'MZ').hexdigest(),
                   'BUILDINFO': hashlib.sha256(b'x').hexdigest()}
        lines = [f'{present["Mevane.exe"]}  Mevane.exe', f'{present["BUILDINFO"]}  BUILDINFO']
        files.check_sums('\n'.join(lines) + '\n', present)
        for what, text, said in (
                ('a file named twice', lines + lines[:1], 'lists Mevane.exe more than once'),
                ('another path', lines + [f'{"0" * 64}  /etc/passwd'], 'line 3: '),
                ('fifteen other paths, of which ten are named', lines + ['x'] * 15,
                 'line 12: x\n  and 5 more'),
                ('a file not covered', lines[:1], 'does not cover BUILDINFO'),
                ('another digest', [lines[0], '0' * 64 + '  BUILDINFO'], 'BUILDINFO: FAILED')):
            with self.subTest(what):
                with self.assertRaises(Refused) as refused:
                    files.check_sums('\n'.join(text) + '\n', present)
                self.assertIn(said, str(refused.exception))

    def test_buildinfo_form(self):
        good = f'Commit: {COMMIT}\nUncommitted changes: no\nSOURCE_DATE_EPOCH: 1\nPackage: cmake 1.0\n'
        files.parse_buildinfo(good.encode())
        for what, text, said in (
                ('a branch named', good.replace(COMMIT, 'main'), 'names no commit (Commit: main)'),
                ('a control character', good.replace('cmake', 'c\x1bmake'), 'printable ASCII'),
                ('no last newline', good[:-1], 'printable ASCII'),
                ('a second commit', good + f'Commit: {COMMIT}\n', 'line 5 is not'),
                ('a package twice', good + 'Package: cmake 1.0\n', 'records package cmake twice'),
                ('no package', good.replace('Package: cmake 1.0\n', ''), 'records no package'),
                ('fields out of order', good.replace('Uncommitted changes: no\nSOURCE_DATE_EPOCH: 1',
                                                     'SOURCE_DATE_EPOCH: 1\nUncommitted changes: no'),
                 'line 2 is not')):
            with self.subTest(what):
                with self.assertRaises(Refused) as refused:
                    files.parse_buildinfo(text.encode())
                self.assertIn(said, str(refused.exception))

    def test_outside_text_is_shown_harmlessly(self):
        self.assertEqual(common.shown('a\x1b]0;t\x07\u00e9' + 'b' * 200, 10), 'a?]0;t??bb...')
        self.assertEqual(common.shown(b'\xff\x1b[2J'), '??[2J')


if __name__ == '__main__':
    unittest.main()
