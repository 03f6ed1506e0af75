"""build.sh's command line and the files it names: each usage error (exit
2, with the usage line) and each input that cannot be used (exit 1) is
refused before anything runs, with a message that names the option, the
file and the reason, leaving dist/ and build/ as they were; a PKCS#11 URI
that holds or names the PIN is refused wherever and however it is typed,
and the PIN is never repeated; paths are the caller's, relative to the
folder the build starts in."""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zipfile
from unittest import mock

import argparse
import datetime

import tiny_pe
from building import Project, rows
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
from release import inputs, verify

PIN = '4321'
URI = 'pkcs11:token=Mevane;object=rsa;type=private'
PE = tiny_pe.PE_OFFSET


def pe(**changes):
    """tiny_pe's image with COFF and optional-header fields changed:
    machine, characteristics (set or cleared bits), magic, e_lfanew."""
    data = bytearray(tiny_pe.image())
    if 'machine' in changes:
        struct.pack_into('<H', data, PE + 4, changes['machine'])
    flags = struct.unpack_from('<H', data, PE + 22)[0]
    flags = (flags | changes.get('set', 0)) & ~changes.get('clear', 0)
    struct.pack_into('<H', data, PE + 22, flags)
    if 'magic' in changes:
        struct.pack_into('<H', data, PE + 24, changes['magic'])
    if 'e_lfanew' in changes:
        struct.pack_into('<I', data, 0x3C, changes['e_lfanew'])
    return bytes(data)


def roots():
    """A self-signed certificate as PEM, and as DER, and its key as PEM."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'Mevane test root')])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(1).not_valid_before(now)
            .not_valid_after(now + datetime.timedelta(days=1)).sign(key, hashes.SHA256()))
    return (cert.public_bytes(serialization.Encoding.PEM),
            cert.public_bytes(serialization.Encoding.DER),
            key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()))


ROOT_PEM, ROOT_DER, ROOT_KEY = roots()
FILES = {
    'ruffle.exe': tiny_pe.image(), 'jeu.swf': b'CWS\x08\0\0\0not really compressed',
    'text.txt': b'A text, not a program.\n', 'short.exe': b'MZ',
    'no-pe.exe': pe(e_lfanew=0x10000), 'i386.exe': pe(machine=0x14C),
    'library.dll': pe(set=0x2000), 'not-executable.exe': pe(clear=0x0002),
    'pe32.exe': pe(magic=0x10B), 'cert.pem': b'a certificate\n', 'key.pem': b'a key\n',
    'pass.txt': b'pass\n', 'module.so': b'\x7fELF',
    'roots.pem': ROOT_PEM + ROOT_PEM, 'root.der': ROOT_DER, 'root-key.pem': ROOT_KEY,
    'root-cut.pem': ROOT_PEM[:len(ROOT_PEM) // 2],
    'root-then-garbage.pem': ROOT_PEM + b'-----BEGIN CERTIFICATE-----\nAAAA\n'
                             b'-----END CERTIFICATE-----\n',
}
GOOD = ['--player', '{in}/ruffle.exe', '--swf', '{in}/jeu.swf']
SIGN = ['--sign-cert', '{in}/cert.pem', '--sign-key', '{in}/key.pem']
TOKEN = ['--sign-cert', '{in}/cert.pem', '--sign-key', URI, '--sign-pkcs11-module',
         '{in}/module.so']
PIN_VALUE = 'build.sh: --sign-key: this PKCS#11 URI holds the PIN (pin-value=)'
PIN_SOURCE = 'build.sh: --sign-key: this PKCS#11 URI names a file for the PIN (pin-source=)'
NOT_HTTP = 'not an http:// or https:// address'
OPTIONS = ['--player', '--swf', '--sign-cert', '--sign-key', '--sign-pass-file',
           '--sign-pkcs11-module', '--sign-attach', '--sign-timestamp-url', '--sign-ca']
STAMPED = SIGN + ['--sign-timestamp-url', 'http://127.0.0.1:1/']
NOT_PEM = 'not a file of PEM certificates (OpenSSL reads no PEM certificates there ('


def pinned(uri_or_argument, *placed):
    """argv with a URI that carries the PIN, where `placed` puts it."""
    return GOOD + ['--sign-cert', '{in}/cert.pem', *placed, uri_or_argument,
                   '--sign-pkcs11-module', '{in}/module.so']


# name: (argv, exit status, what the message holds). {in}: the inputs' folder.
REFUSED = {
    'unknown_option': (GOOD + ['--sign'], 2, "build.sh: '--sign' is not an option"),
    'option_typed_with_equals': (GOOD + ['--sign-key=' + URI], 2,
                                 f"build.sh: '--sign-key={URI}' is not an option"),
    'missing_value': (GOOD + ['--sign-cert'], 2, 'build.sh: --sign-cert needs a value after it'),
    **{f'empty_{o[2:].replace("-", "_")}': (GOOD + [o, ''], 2,
                                            f'build.sh: {o} was given an empty value')
       for o in OPTIONS},
    'empty_value_first': (['--sign-attach', ''] + GOOD, 2,
                          'build.sh: --sign-attach was given an empty value'),
    'attach_with_cert': (GOOD + ['--sign-attach', '{in}/ruffle.exe', '--sign-cert',
                                 '{in}/cert.pem'], 2,
                         'build.sh: --sign-attach brings a signature made elsewhere; it goes '
                         'with neither --sign-cert nor --sign-key'),
    'attach_with_key': (GOOD + ['--sign-attach', '{in}/ruffle.exe', '--sign-key', '{in}/key.pem'],
                        2, 'it goes with neither --sign-cert nor --sign-key'),
    'timestamp_url_not_http_after_a_good_one': (
        GOOD + SIGN + ['--sign-timestamp-url', 'http://127.0.0.1:1/stamp',
                       '--sign-timestamp-url', 'ftp://127.0.0.1/'], 2,
        f'build.sh: --sign-timestamp-url ftp://127.0.0.1/: {NOT_HTTP}'),
    'timestamp_url_scheme_alone': (GOOD + SIGN + ['--sign-timestamp-url', 'https://'], 2,
                                   f'--sign-timestamp-url https://: {NOT_HTTP}'),
    'timestamp_url_with_a_space': (GOOD + SIGN + ['--sign-timestamp-url', 'http://a b/'], 2,
                                   NOT_HTTP),
    'timestamp_url_with_a_newline': (GOOD + SIGN + ['--sign-timestamp-url', 'http://a/\nb'], 2,
                                     NOT_HTTP),
    'timestamp_url_with_an_escape': (
        GOOD + SIGN + ['--sign-timestamp-url', 'http://a/\x1b]0;pwned\x07\x1b[2J'], 2, NOT_HTTP),

    'missing_player': (['--player', '{in}/absent.exe', '--swf', '{in}/jeu.swf'], 1,
                       'build.sh: --player {in}/absent.exe: no such file'),
    'player_a_dangling_link': (['--player', '{in}/dangling.exe', '--swf', '{in}/jeu.swf'], 1,
                               'build.sh: --player {in}/dangling.exe: no such file'),
    'folder_as_player': (['--player', '{in}', '--swf', '{in}/jeu.swf'], 1,
                         'build.sh: --player {in}: is a folder, not a file'),
    'fifo_as_player': (['--player', '{in}/fifo', '--swf', '{in}/jeu.swf'], 1,
                       'build.sh: --player {in}/fifo: not a regular file'),
    'unreadable_player': (['--player', '{in}/unreadable.exe', '--swf', '{in}/jeu.swf'], 1,
                          'build.sh: --player {in}/unreadable.exe: cannot be read'),
    'text_as_player': (['--player', '{in}/text.txt', '--swf', '{in}/jeu.swf'], 1,
                       'build.sh: --player {in}/text.txt: not a Windows executable (no MZ header)'),
    'two_bytes_as_player': (['--player', '{in}/short.exe', '--swf', '{in}/jeu.swf'], 1,
                            '--player {in}/short.exe: not a Windows executable (no MZ header)'),
    'player_without_pe_header': (['--player', '{in}/no-pe.exe', '--swf', '{in}/jeu.swf'], 1,
                                 '--player {in}/no-pe.exe: not a Windows executable '
                                 '(no PE header)'),
    '32_bit_player': (['--player', '{in}/i386.exe', '--swf', '{in}/jeu.swf'], 1,
                      'build.sh: --player {in}/i386.exe: not an x86-64 Windows executable '
                      '(machine type 0x014c)'),
    'dll_as_player': (['--player', '{in}/library.dll', '--swf', '{in}/jeu.swf'], 1,
                      'build.sh: --player {in}/library.dll: a DLL, not an executable'),
    'player_not_marked_executable': (
        ['--player', '{in}/not-executable.exe', '--swf', '{in}/jeu.swf'], 1,
        'build.sh: --player {in}/not-executable.exe: not marked as an executable image'),
    'pe32_player': (['--player', '{in}/pe32.exe', '--swf', '{in}/jeu.swf'], 1,
                    'build.sh: --player {in}/pe32.exe: not a PE32+ (64-bit) executable'),
    'missing_swf': (['--player', '{in}/ruffle.exe', '--swf', '{in}/absent.swf'], 1,
                    'build.sh: --swf {in}/absent.swf: no such file'),
    'folder_as_swf': (['--player', '{in}/ruffle.exe', '--swf', '{in}'], 1,
                      'build.sh: --swf {in}: is a folder, not a file'),
    'executable_as_swf': (['--player', '{in}/ruffle.exe', '--swf', '{in}/i386.exe'], 1,
                          'build.sh: --swf {in}/i386.exe: not an SWF file (it does not begin with '
                          'FWS, CWS or ZWS)'),
    'player_without_swf': (['--player', '{in}/ruffle.exe'], 1,
                           'build.sh: --player needs --swf as well'),
    'swf_without_player': (['--swf', '{in}/jeu.swf'], 1, 'build.sh: --swf needs --player as well'),
    'cert_without_key': (GOOD + ['--sign-cert', '{in}/cert.pem'], 1,
                         'build.sh: --sign-cert needs --sign-key as well'),
    'key_without_cert': (GOOD + ['--sign-key', '{in}/key.pem'], 1,
                         'build.sh: --sign-key needs --sign-cert as well'),
    'pass_file_without_key': (GOOD + ['--sign-pass-file', '{in}/pass.txt'], 1,
                              'build.sh: --sign-pass-file needs --sign-key'),
    'missing_cert': (GOOD + ['--sign-cert', '{in}/absent.pem', '--sign-key', '{in}/key.pem'], 1,
                     'build.sh: --sign-cert {in}/absent.pem: no such file'),
    'missing_key': (GOOD + ['--sign-cert', '{in}/cert.pem', '--sign-key', '{in}/absent.pem'], 1,
                    'build.sh: --sign-key {in}/absent.pem: no such file'),
    'missing_pass_file': (GOOD + SIGN + ['--sign-pass-file', '{in}/absent.txt'], 1,
                          'build.sh: --sign-pass-file {in}/absent.txt: no such file'),
    'missing_signature_to_attach': (GOOD + ['--sign-attach', '{in}/absent.exe'], 1,
                                    'build.sh: --sign-attach {in}/absent.exe: no such file'),
    'uri_without_module': (GOOD + ['--sign-cert', '{in}/cert.pem', '--sign-key', URI], 1,
                           f'build.sh: --sign-key {URI}: a PKCS#11 URI needs '
                           '--sign-pkcs11-module, the token\'s or the HSM\'s PKCS#11 module '
                           '(MODULE.so)'),
    'module_without_uri': (GOOD + SIGN + ['--sign-pkcs11-module', '{in}/module.so'], 1,
                           'build.sh: --sign-pkcs11-module needs --sign-key with the PKCS#11 URI '
                           'of the key (pkcs11:...)'),
    'missing_module': (GOOD + TOKEN[:4] + ['--sign-pkcs11-module', '{in}/absent.so'], 1,
                       'build.sh: --sign-pkcs11-module {in}/absent.so: no such file'),
    'timestamp_without_signing': (GOOD + ['--sign-timestamp-url', 'http://127.0.0.1:1/'], 1,
                                  'build.sh: --sign-timestamp-url needs --sign-cert and '
                                  '--sign-key, or --sign-attach'),

    # The roots of --sign-ca: of use with a signature, a file of PEM certificates every block
    # of which OpenSSL reads.
    'roots_alone': (GOOD + ['--sign-ca', '{in}/roots.pem'], 1, 'build.sh: --sign-ca names the '
                    'roots that the signature and its timestamps are judged by; it needs '
                    '--sign-cert and --sign-key, or --sign-attach'),
    'missing_roots': (GOOD + STAMPED + ['--sign-ca', '{in}/absent.pem'], 1,
                      'build.sh: --sign-ca {in}/absent.pem: no such file'),
    'folder_as_roots': (GOOD + ['--sign-attach', '{in}/ruffle.exe', '--sign-ca', '{in}'], 1,
                        'build.sh: --sign-ca {in}: is a folder, not a file'),
    'fifo_as_roots': (GOOD + STAMPED + ['--sign-ca', '{in}/fifo'], 1,
                      'build.sh: --sign-ca {in}/fifo: not a regular file'),
    'text_as_roots': (GOOD + STAMPED + ['--sign-ca', '{in}/text.txt'], 1,
                      'build.sh: --sign-ca {in}/text.txt: ' + NOT_PEM),
    'key_as_roots': (GOOD + STAMPED + ['--sign-ca', '{in}/root-key.pem'], 1,
                     '--sign-ca {in}/root-key.pem: ' + NOT_PEM),
    'der_certificate_as_roots': (GOOD + STAMPED + ['--sign-ca', '{in}/root.der'], 1,
                                 '--sign-ca {in}/root.der: ' + NOT_PEM),
    'roots_cut_short': (GOOD + STAMPED + ['--sign-ca', '{in}/root-cut.pem'], 1,
                        '--sign-ca {in}/root-cut.pem: ' + NOT_PEM),
    'roots_then_a_block_that_is_none': (
        GOOD + STAMPED + ['--sign-ca', '{in}/root-then-garbage.pem'], 1,
        '--sign-ca {in}/root-then-garbage.pem: ' + NOT_PEM),
    'roots_of_17_mib': (GOOD + STAMPED + ['--sign-ca', '{in}/huge.pem'], 1,
                        '--sign-ca {in}/huge.pem: not a file of PEM certificates (17825792 bytes, '
                        'more than any file of roots (16777216 at most))'),

    # The PIN: the URI anywhere on the command line, spelt any way RFC 7512
    # reads as pin-value or pin-source; refused before the options are read
    # (an option typed with "=" is no usage error here).
    'pin_value': (pinned(f'{URI}?pin-value={PIN}', '--sign-key'), 1, PIN_VALUE),
    'pin_value_in_the_path': (pinned(f'pkcs11:token=Mevane;pin-value={PIN};object=rsa',
                                     '--sign-key'), 1, PIN_VALUE),
    'pin_value_typed_with_equals': (GOOD + [f'--sign-key={URI}?pin-value={PIN}'], 1, PIN_VALUE),
    'pin_value_after_a_space': (pinned(f'pkcs11:token=Mevane;object=rsa; pin-value={PIN}',
                                       '--sign-key'), 1, PIN_VALUE),
    'pin_value_given_to_sign_cert': (GOOD + ['--sign-cert', f'{URI}?pin-value={PIN}', '--sign-key',
                                             '{in}/key.pem'], 1, PIN_VALUE),
    'pin_value_percent_escaped_dash': (pinned(f'{URI}?pin%2Dvalue={PIN}', '--sign-key'), 1,
                                       PIN_VALUE),
    'pin_value_percent_escaped_letter': (pinned(f'{URI}?%70in-value={PIN}', '--sign-key'), 1,
                                         PIN_VALUE),
    'pin_value_upper_case': (pinned(f'PKCS11:token=Mevane;object=rsa?PIN-VALUE={PIN}',
                                    '--sign-key'), 1, PIN_VALUE),
    'pin_value_after_a_usage_error': (['--frobnicate', f'{URI}?pin-value={PIN}'], 1, PIN_VALUE),
    'pin_source': (pinned(f'{URI}?pin-source=file:/tmp/{PIN}', '--sign-key'), 1, PIN_SOURCE),
    'pin_source_percent_escaped': (pinned(f'{URI}?pin%2dsource=/tmp/{PIN}', '--sign-key'), 1,
                                   PIN_SOURCE),
}


@rows(REFUSED)
class Refused(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix='inputs.')
        cls.addClassCleanup(shutil.rmtree, cls.top, True)
        cls.folder = os.path.join(cls.top, 'in')
        os.mkdir(cls.folder)
        for name, data in FILES.items():
            with open(os.path.join(cls.folder, name), 'wb') as f:
                f.write(data)
        os.symlink('absent.exe', os.path.join(cls.folder, 'dangling.exe'))
        os.mkfifo(os.path.join(cls.folder, 'fifo'))
        with open(os.path.join(cls.folder, 'unreadable.exe'), 'wb') as f:
            f.write(tiny_pe.image())
        os.chmod(os.path.join(cls.folder, 'unreadable.exe'), 0)
        with open(os.path.join(cls.folder, 'huge.pem'), 'wb') as f:
            f.truncate(17 << 20)  # sparse: it takes no room
        cls.project = Project(os.path.join(cls.top, 'project'))
        done = cls.project.build(*cls.args(GOOD))  # an earlier release that must survive
        assert done.status == 0, done.said

    @classmethod
    def args(cls, argv):
        return [a.replace('{in}', cls.folder) for a in argv]

    def row(self, argv, status, message):
        if 'unreadable' in message and os.geteuid() == 0:
            self.skipTest('root reads every file')
        before = self.project.snapshot()

        def ran(*args, **kwargs):
            raise AssertionError(f'ran {args[:2]} before the refusal')
        # Nothing is installed or run: install=True, and any child refused.
        with mock.patch('subprocess.Popen', side_effect=ran), \
                mock.patch('os.spawnvp', side_effect=ran):
            done = self.project.build(*self.args(argv), install=True)
        self.assertEqual((done.status, done.out), (status, ''), done.said)
        self.assertIn(message.replace('{in}', self.folder), done.err)
        self.assertEqual(('usage: ./build.sh' in done.err), status == 2, done.err)
        self.assertEqual(self.project.snapshot(), before)
        self.assertNotIn(PIN, done.said)
        self.assertFalse(set(done.said) & (set(map(chr, range(32))) - {'\n'}), done.said)


class Accepted(unittest.TestCase):
    """What must not be refused: a URI without the PIN, in RFC 7512's
    spellings, and a key labelled with words that only look like it."""

    def test_uris_without_the_pin(self):
        with tempfile.TemporaryDirectory() as folder:
            for name in ('cert.pem', 'module.so'):
                open(os.path.join(folder, name), 'w').close()
            for uri in (URI, 'pkcs11:token=Mevane;object=my%20key;id=%01%02',
                        'pkcs11:object=pin-value;token=Mevane',
                        'pkcs11:token=Mevane?module-name=x'):
                with self.subTest(uri):
                    options = inputs.read(['--sign-cert', os.path.join(folder, 'cert.pem'),
                                           '--sign-key', uri, '--sign-pkcs11-module',
                                           os.path.join(folder, 'module.so')])
                    self.assertEqual((options.key, options.token), (uri, uri))
                    self.assertEqual(options.module, os.path.join(folder, 'module.so'))


class Roots(unittest.TestCase):
    """--sign-ca's file, and verify-release.sh's --ca, judged by one function:
    a file of PEM certificates is taken, its path made absolute."""

    def test_build_and_check_take_the_same_files(self):
        with tempfile.TemporaryDirectory() as folder:
            for name in ('roots.pem', 'root.der', 'root-then-garbage.pem', 'ruffle.exe'):
                with open(os.path.join(folder, name), 'wb') as f:
                    f.write(FILES[name])
            here = os.getcwd()
            os.chdir(folder)
            try:
                with mock.patch.dict(os.environ, PWD=folder):
                    options = inputs.read(['--sign-attach', 'ruffle.exe', '--sign-ca', 'roots.pem'])
            finally:
                os.chdir(here)
            self.assertEqual(options.ca, os.path.join(folder, 'roots.pem'))
            self.assertEqual(verify.roots(options.ca), options.ca)
            for name in ('root.der', 'root-then-garbage.pem'):
                with self.subTest(name), self.assertRaises(argparse.ArgumentTypeError) as e:
                    verify.roots(os.path.join(folder, name))
                self.assertIn('not a file of PEM certificates (OpenSSL reads no', str(e.exception))


def make_key(folder, passphrase_file):
    """A throwaway EC certificate, cert.pem, and its key, key.pem, encrypted
    with the pass phrase in passphrase_file."""
    plain = os.path.join(folder, 'plain-key.pem')
    subprocess.run(['openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt',
                    'ec_paramgen_curve:P-256', '-nodes', '-days', '2', '-subj', '/CN=Signer',
                    '-keyout', plain, '-out', os.path.join(folder, 'cert.pem')],
                   check=True, capture_output=True)
    subprocess.run(['openssl', 'pkey', '-in', plain, '-aes256', '-passout',
                    'file:' + passphrase_file, '-out', os.path.join(folder, 'key.pem')],
                   check=True, capture_output=True)
    os.unlink(plain)


@rows({
    'relative_paths': ('player.exe', 'jeu.swf', ()),
    'relative_signing_files': ('player.exe', 'jeu.swf', ('cert.pem', 'key.pem', 'pass.txt')),
    'names_beginning_with_a_dash': ('-ruffle.exe', '-jeu.swf',
                                    ('-cert.pem', '-key.pem', '-pass.txt')),
})
class Relative(unittest.TestCase):
    """Paths typed relative to the folder the build starts in, where the
    repository holds other files of the same names, which must not be
    taken instead."""

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix='relative.')
        cls.addClassCleanup(shutil.rmtree, cls.top, True)
        cls.project = Project(os.path.join(cls.top, 'project'))
        cls.caller = os.path.join(cls.top, 'caller')
        os.mkdir(cls.caller)
        # Each of its own content (the loader ignores bytes after the image).
        for folder, what in ((cls.caller, b'caller'), (cls.project.root, b'decoy')):
            for name, data in (('player.exe', tiny_pe.image() + what),
                               ('-ruffle.exe', tiny_pe.image() + b'dash ' + what),
                               ('jeu.swf', b'CWS\x08\0\0\0from the ' + what),
                               ('-jeu.swf', b'FWS dash ' + what), ('pass.txt', b'mot de passe')):
                with open(os.path.join(folder, name), 'wb') as f:
                    f.write(data)
        for folder in (cls.caller, cls.project.root):
            make_key(folder, os.path.join(folder, 'pass.txt'))
            for name in ('cert.pem', 'key.pem', 'pass.txt'):
                shutil.copy(os.path.join(folder, name), os.path.join(folder, '-' + name))

    def row(self, player, swf, signed):
        signing = [a for option, name in zip(('--sign-cert', '--sign-key', '--sign-pass-file'),
                                             signed) for a in (option, name)]
        done = self.project.build('--player', player, '--swf', swf, *signing, cwd=self.caller)
        self.assertEqual(done.status, 0, done.said)
        with zipfile.ZipFile(self.project.path('dist', 'Mevane.zip')) as z:
            for entry, name in (('lecteur/ruffle.exe', player), ('lecteur/Mevane2015.swf', swf)):
                with open(os.path.join(self.caller, name), 'rb') as f:
                    self.assertEqual(z.read(entry), f.read(), entry)
        if signed:
            verified = subprocess.run(['osslsigncode', 'verify', '-CAfile',
                                       os.path.join(self.caller, 'cert.pem'), '-in',
                                       self.project.path('dist', 'Mevane.exe')],
                                      capture_output=True, text=True)
            self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)


if __name__ == '__main__':
    unittest.main()
