"""BUILDINFO as a whole file: the release's must be the rebuild's but for
package versions, which are listed; the packages build.sh adds for a ZIP and
a signature are expected exactly where they belong."""

import unittest

from release_check import files
from release_check.common import Refused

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


if __name__ == '__main__':
    unittest.main()
