"""Signing the launcher as build.sh does it: release.build in this process
on building.py's stand-in launcher, with the real osslsigncode, with a key
file (with and without a timestamp from the loopback authority), a key on
a SoftHSM2 token of the test's own (its PIN from a file or typed at a
terminal), an encrypted key, and a signature made by sbsign (standing for
signtool) brought back with --sign-attach. What is made is judged by
osslsigncode against the test's own certificates; each build is made once
for the module, when a row first asks for it."""

import contextlib
import hashlib
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import traceback
import types
import unittest
import zipfile
from unittest import mock

from asn1crypto import cms
from cryptography import x509
from cryptography.hazmat.primitives import serialization

import building
import signatures
import time_stamp_authority
import tiny_pe
from building import COMMIT_TIME, Project, rows
from release import signature, signing, timestamp
from release.common import Refused
from release.inputs import Stop

PIN, WRONG_PIN, PASS = 'q7Wz4815', 'x9Yk2603', 'mot de passe'
MODULE = '/usr/lib/softhsm/libsofthsm2.so'
TOKEN = 'pkcs11:token=Mevane;type=private;object='
SWF = b'CWS\x08\x00\x00\x00not really compressed'
OPUS_INFO = '1.3.6.1.4.1.311.2.1.12'  # SpcSpOpusInfo, which holds the program's name
# SpcSpOpusInfo { programName [0] { ascii [1] IA5String "Mevane" } }
MEVANE_IN_ASCII = bytes.fromhex('300aa0088106') + b'Mevane'
VERIFIED_STAMP = 'Timestamp Server Signature verification: ok'
W = None


@contextlib.contextmanager
def children():
    """Every child process this process starts in the block, as a dict:
    argv, env (its environment) and, once reaped, maxrss (the most memory
    it and what it waited for held, KiB)."""
    started, popen, wait4 = [], subprocess.Popen, os.wait4

    class Recorded(popen):
        def __init__(self, args, *more, **options):
            super().__init__(args, *more, **options)
            env = options.get('env')
            started.append({'argv': [os.fsdecode(a) for a in args], 'pid': self.pid,
                            'env': dict(os.environ if env is None else env)})

    def waitpid(pid, flags):
        done, status, usage = wait4(pid, flags)
        for child in started:
            if done and child['pid'] == done:
                child['maxrss'] = usage.ru_maxrss
        return done, status
    with mock.patch.object(subprocess, 'Popen', Recorded), \
            mock.patch.object(os, 'waitpid', waitpid):
        yield started


def kept(project):
    """dist/ as it is (names, sizes, times, inodes and bytes), and the names in build/."""
    found = project.snapshot()
    dist = project.path('dist') + os.sep
    return ({k: v for k, v in found.items() if k.startswith(dist)},
            sorted(k for k in found if not k.startswith(dist)))


def at_terminal(project, argv, secret):
    """The build run at a terminal of its own (pty.fork), the secret typed
    once something asks for it there with echo off: (Done, the children the
    build started, all the terminal showed)."""
    result = os.path.join(project.root, '..', os.path.basename(project.root) + '.json')
    pid, fd = pty.fork()
    if pid == 0:
        try:
            with children() as started:
                done = project.build(*argv)
            with open(result, 'w') as f:
                json.dump([done.status, done.out, done.err, started], f)
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(0)
    shown, typed, end = b'', False, time.monotonic() + 300
    while time.monotonic() < end:
        if not typed and b'Enter' in shown and not termios.tcgetattr(fd)[3] & termios.ECHO:
            os.write(fd, secret.encode() + b'\n')
            typed = True
        if not select.select([fd], [], [], 0.1)[0]:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the terminal's other end is closed
            break
        if not chunk:
            break
        shown += chunk
    else:  # the build and what it started, at that terminal
        os.killpg(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    os.close(fd)
    assert os.path.exists(result), shown.decode('utf-8', 'replace')
    with open(result) as f:
        status, out, err, started = json.load(f)
    return building.Done(status, out, err), started, shown.decode('utf-8', 'replace')


def detached(project, argv):
    """The build as a program in a session of its own (no terminal to ask at),
    its standard input /dev/null."""
    done = subprocess.run([sys.executable, os.path.join(building.HERE, 'building.py'),
                           project.root, *argv], cwd=project.root, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, start_new_session=True, timeout=300)
    return building.Done(done.returncode, done.stdout, done.stderr)


class Run:
    """A build of its own: project, done, the children it started, what its
    terminal showed, and kept(project) before and after it."""


class World:
    """What the rows are given, made once for the module: the player and
    SWF, the signer's RSA and EC keys and certificates, an encrypted copy
    of the RSA key, the loopback authority, a SoftHSM2 token holding both
    keys, the unsigned build, sbsign's signatures; and the builds, each
    made when a row first asks for it."""

    def __init__(self, top):
        self.top, self.runs = top, {}
        self.player, self.swf = self.path('in', 'player.exe'), self.path('in', 'jeu.swf')
        os.makedirs(self.path('in'))
        tiny_pe.make(self.player)
        with open(self.swf, 'wb') as f:
            f.write(SWF)
        self.inputs = ('--player', self.player, '--swf', self.swf)
        self.cert, self.key = self.certificate('Mevane test signer', 'rsa:2048')
        self.ec_cert, self.ec_key = self.certificate('Mevane test EC signer', 'ec', '-pkeyopt',
                                                     'ec_paramgen_curve:P-256')
        self.encrypted = self.path('in', 'key-encrypted.pem')
        tool('openssl', 'pkey', '-in', self.key, '-aes256', '-passout', 'pass:' + PASS,
             '-out', self.encrypted)
        # The PIN files end in a newline, as an editor leaves it.
        self.pass_file, self.pin, self.wrong_pin = (
            self.write(name, text + '\n')
            for name, text in (('pass.txt', PASS), ('pin', PIN), ('wrong-pin', WRONG_PIN)))
        self.authority = time_stamp_authority.Authority(self.path('tsa'))
        unittest.addModuleCleanup(self.authority.stop)
        self.stamp = self.authority.url('stamp')
        # The roots the publisher trusts: the signer's certificate and the authority's, both
        # self-signed.
        self.roots = self.write('roots.pem', read(self.cert).decode()
                                + read(self.authority.cert).decode())
        hsm = self.path('softhsm')
        os.makedirs(os.path.join(hsm, 'tokens'))
        self.softhsm = mock.patch.dict(os.environ, SOFTHSM2_CONF=self.write(
            'softhsm2.conf', f'directories.tokendir = {hsm}/tokens\nobjectstore.backend = file\n'
            'log.level = ERROR\n'))
        self.softhsm.start()
        unittest.addModuleCleanup(self.softhsm.stop)
        tool('softhsm2-util', '--init-token', '--free', '--label', 'Mevane', '--pin', PIN,
             '--so-pin', '87654321')
        for label, number, key in (('rsa', '01', self.key), ('ec', '02', self.ec_key)):
            tool('softhsm2-util', '--import', key, '--token', 'Mevane', '--label', label, '--id',
                 number, '--pin', PIN)
        unsigned = Project(self.path('unsigned'))
        done = unsigned.build(*self.inputs)
        assert done.status == 0, done.said
        self.unsigned = unsigned.path('dist', 'Mevane.exe')
        self.sbsigned = self.sbsign(self.unsigned, 'sbsigned.exe')
        self.pem, self.der = self.path('in', 'sbsigned.pem'), self.path('in', 'sbsigned.der')
        tool('osslsigncode', 'extract-signature', '-pem', '-in', self.sbsigned, '-out', self.pem)
        tool('openssl', 'pkcs7', '-in', self.pem, '-outform', 'DER', '-out', self.der)
        tool('osslsigncode', 'attach-signature', '-sigin', self.pem, '-in', self.unsigned,
             '-out', self.path('in', 'attached.exe'), check=False)
        with open(self.path('in', 'attached.exe'), 'rb') as f:
            self.attached = f.read()
        other = Project(self.path('other'), files=dict(building.FILES, **{'README.md': 'Other.\n'}))
        assert other.build().status == 0
        self.other_sbsigned = self.sbsign(other.path('dist', 'Mevane.exe'), 'other-sbsigned.exe')
        self.chain_signatures()
        self.oversized = self.path('in', 'oversized.exe')
        with open(self.oversized, 'wb') as f:
            f.truncate(8 << 30)  # sparse: it takes no room

    def chain_signatures(self):
        """The unsigned build signed by a leaf under an intermediate under a root
        (signatures.make's), and that signature with its intermediate edited in
        place: a program among its extensions, its root's signature left as it
        was (DER)."""
        self.pki = signatures.make(self.path('pki'))
        self.chained = self.path('in', 'chained.exe')
        tool('osslsigncode', 'sign', '-certs', self.pki.leaf_chain, '-key', self.pki.leaf_key,
             '-h', 'sha256', '-in', self.unsigned, '-out', self.chained)
        der = signatures.signature_der(read(self.chained))
        ders = signatures._certificates(der)
        intermediate = x509.load_pem_x509_certificate(read(self.pki.intermediate))
        at = ders.index(intermediate.public_bytes(serialization.Encoding.DER))
        ders[at] = signatures.with_edited(ders[at])
        self.edited_intermediate = self.path('in', 'edited-intermediate.der')
        with open(self.edited_intermediate, 'wb') as f:
            f.write(signatures._with_certificates(der, ders))

    def path(self, *names):
        return os.path.join(self.top, *names)

    def write(self, name, text):
        with open(self.path('in', name), 'w') as f:
            f.write(text)
        return self.path('in', name)

    def certificate(self, name, kind, *options):
        cert, key = self.path('in', name + '.pem'), self.path('in', name + '.key')
        tool('openssl', 'req', '-x509', '-newkey', kind, *options, '-nodes', '-days', '2',
             '-subj', '/CN=' + name, '-keyout', key, '-out', cert)
        return cert, key

    def sbsign(self, exe, name):
        tool('sbsign', '--key', self.key, '--cert', self.cert, '--output', self.path('in', name),
             exe)
        return self.path('in', name)

    def specs(self):
        """Each build: how it runs (here, refused here after an earlier build,
        at a terminal, detached after an earlier build), its options after
        the player and SWF, and what is typed at its terminal."""
        key = ('--sign-cert', self.cert, '--sign-key', self.key)
        stamp = ('--sign-timestamp-url', self.stamp, '--sign-ca', self.roots)
        ca = ('--sign-ca', self.roots)
        module = ('--sign-pkcs11-module', MODULE)
        rsa = ('--sign-cert', self.cert, '--sign-key', TOKEN + 'rsa') + module
        ec = ('--sign-cert', self.ec_cert, '--sign-key', TOKEN + 'ec') + module
        encrypted = ('--sign-cert', self.cert, '--sign-key', self.encrypted)
        return {
            'untimestamped': ('here', key), 'timestamped': ('here', key + stamp),
            'untimestamped_judged': ('here', key + ca),
            'untimestamped_other_roots': ('refused', key + ('--sign-ca', self.pki.root)),
            'again': ('here', key), 'epoch': ('here', key),
            'token_rsa': ('here', rsa + ('--sign-pass-file', self.pin)),
            'token_ec': ('here', ec + ('--sign-pass-file', self.pin)),
            'token_by_id': ('here', ('--sign-cert', self.cert, '--sign-key',
                                     'pkcs11:token=Mevane;id=%01;type=private') + module
                            + ('--sign-pass-file', self.pin)),
            'wrong_pin': ('refused', rsa + ('--sign-pass-file', self.wrong_pin)),
            'no_pin_no_terminal': ('detached', rsa),
            'module_not_there': ('refused', rsa[:4] + ('--sign-pkcs11-module',
                                                      self.path('in', 'absent.so'))),
            'pass_file': ('here', encrypted + ('--sign-pass-file', self.pass_file)),
            'pass_typed': ('typed', encrypted + stamp, PASS),
            'pin_typed': ('typed', rsa + stamp, PIN),
            'attach_exe': ('here', ('--sign-attach', self.sbsigned) + ca),
            'attach_pem': ('here', ('--sign-attach', self.pem) + ca),
            'attach_der_timestamped': ('here', ('--sign-attach', self.der) + stamp),
            'attach_stamped_again': ('here', ('--sign-attach', self.path('in', 'stamped.exe'),
                                              '--sign-timestamp-url', self.stamp + '/again')
                                     + ca),
            'attach_chain': ('here', ('--sign-attach', self.chained, '--sign-ca', self.pki.root)),
            'attach_edited_intermediate': ('refused', ('--sign-attach', self.edited_intermediate,
                                                       '--sign-ca', self.pki.root)),
            'attach_chain_other_roots': ('refused', ('--sign-attach', self.chained) + ca),
            'attach_system_bundle': ('refused', ('--sign-attach', self.chained)),
            'attach_system_bundle_holding_the_root': ('here', ('--sign-attach', self.chained)),
            'attach_other_build': ('refused', ('--sign-attach', self.other_sbsigned)),
            'attach_unsigned_exe': ('refused', ('--sign-attach', self.unsigned)),
            'attach_swf': ('refused', ('--sign-attach', self.swf)),
            'attach_cert_pem': ('refused', ('--sign-attach', self.cert)),
            'attach_oversized': ('refused', ('--sign-attach', self.oversized)),
            'attach_with_key': ('refused', ('--sign-attach', self.sbsigned,
                                            '--sign-key', self.key)),
        }

    def run(self, name):
        if name in self.runs:
            return self.runs[name]
        how, argv, *typed = self.specs()[name]
        r = self.runs[name] = Run()
        r.project = Project(self.path(name if name != 'again' else 'deux dossiers/été'))
        if name == 'again':  # another folder, and files of another time
            for at, _, names in os.walk(r.project.root):
                for f in names:
                    os.utime(os.path.join(at, f), (1955000000, 1955000000))
        if name == 'attach_stamped_again':  # a signature stamped elsewhere already
            shutil.copy(self.run('timestamped').project.path('dist', 'Mevane.exe'),
                        self.path('in', 'stamped.exe'))
        if how in ('refused', 'detached'):
            assert r.project.build(*self.inputs).status == 0
        r.before, r.started, r.shown = kept(r.project), [], ''
        env = {'SOURCE_DATE_EPOCH': '1600000000'} if name == 'epoch' else None
        if how == 'typed':
            r.done, r.started, r.shown = at_terminal(r.project, self.inputs + argv, typed[0])
        elif how == 'detached':
            r.done = detached(r.project, self.inputs + argv)
        else:
            # The system's CA bundle as one that holds the test's root.
            bundle = mock.patch.object(signature, 'SYSTEM_BUNDLE', self.pki.root) \
                if name == 'attach_system_bundle_holding_the_root' else contextlib.nullcontext()
            with children() as r.started, bundle:
                r.done = r.project.build(*self.inputs, *argv, env=env)
        r.after = kept(r.project)
        return r


def tool(*command, check=True):
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0 or not check, f'{command}: {done.stderr}'
    return done


def setUpModule():
    global W
    top = tempfile.mkdtemp(prefix='signing.')
    unittest.addModuleCleanup(shutil.rmtree, top, ignore_errors=True)
    W = World(top)


def verify(exe, ca=None):
    """osslsigncode's verification of exe, by the signer's certificate and the authority's."""
    return tool('osslsigncode', 'verify', '-CAfile', ca or W.cert, '-TSA-CAfile',
                W.authority.cert, '-in', exe, check=False)


def signer_info(exe):
    with open(exe, 'rb') as f:
        der = signatures.signature_der(f.read())
    return cms.ContentInfo.load(der)['content']['signer_infos'][0]


def signed_attribute(exe, oid):
    found = [a for a in signer_info(exe)['signed_attrs'] if a['type'].dotted == oid]
    return found[0]['values'][0] if found else None


def stripped(exe):
    """exe without its signature, as osslsigncode removes it: it sets the PE
    checksum, which the stand-in launcher leaves 0 (the linker sets it)."""
    out = W.path('stripped.exe')
    if os.path.exists(out):
        os.unlink(out)
    tool('osslsigncode', 'remove-signature', '-in', exe, '-out', out)
    with open(out, 'rb') as f:
        return f.read()


def unsigned():
    return signatures.with_checksum(read(W.unsigned))


def sha256_of(pem):
    """The SHA-256 of a PEM certificate's DER, as --signer takes it."""
    der = x509.load_pem_x509_certificate(read(pem)).public_bytes(serialization.Encoding.DER)
    return hashlib.sha256(der).hexdigest()


def read(path):
    with open(path, 'rb') as f:
        return f.read()


class Checks(unittest.TestCase):
    def built(self, name):
        r = W.run(name)
        self.assertEqual(r.done.status, 0, r.done.said)
        return r

    def refused(self, name, status, message):
        r = W.run(name)
        self.assertEqual(r.done.status, status, r.done.said)
        self.assertIn(message, r.done.err)
        self.assertEqual(r.after, r.before, 'dist/ or build/ changed')
        return r

    def in_zip_and_sums(self, project):
        with zipfile.ZipFile(project.path('dist', 'Mevane.zip')) as z:
            self.assertEqual(z.read('Mevane.exe'), project.dist('Mevane.exe'))
        done = subprocess.run(['sha256sum', '-c', '--strict', 'SHA256SUMS'], capture_output=True,
                              text=True, cwd=project.path('dist'))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


PROMISES = ('verifies', 'timestamp', 'names_mevane_in_ascii', 'zip_and_sums_hold_it',
            'unsigned_without_its_signature', 'key_kept_out', 'buildinfo_records_osslsigncode')


@rows({f'{kind}_{promise}': (kind, promise) for kind in ('untimestamped', 'timestamped')
       for promise in PROMISES})
class KeyFile(Checks):
    """A key file, with and without a timestamp: the old distribution test's
    rows of each kind of signature."""

    def row(self, kind, promise):
        r = self.built(kind)
        getattr(self, promise)(kind, r, r.project.path('dist', 'Mevane.exe'))

    def verifies(self, kind, r, exe):
        done = verify(exe)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def timestamp(self, kind, r, exe):
        said = verify(exe).stdout
        if kind == 'timestamped':
            self.assertIn(VERIFIED_STAMP, said)
            self.assertIn(f'Timestamped Mevane.exe by {W.stamp} (try 1 of 3)', r.done.out)
        else:
            self.assertNotIn('Timestamp time', said)
            self.assertIsNone(signer_info(exe)['unsigned_attrs'].native)

    def names_mevane_in_ascii(self, kind, r, exe):
        self.assertIn('Text description: Mevane\n', verify(exe).stdout)
        self.assertEqual(signed_attribute(exe, OPUS_INFO).dump(), MEVANE_IN_ASCII)

    def zip_and_sums_hold_it(self, kind, r, exe):
        self.in_zip_and_sums(r.project)

    def unsigned_without_its_signature(self, kind, r, exe):
        self.assertEqual(stripped(exe), unsigned())

    def key_kept_out(self, kind, r, exe):
        line = read(W.key).splitlines()[1]
        self.assertNotIn('PRIVATE KEY', r.done.said)
        self.assertNotIn(line.decode(), r.done.said)
        for folder in ('build', 'dist'):
            for at, _, names in os.walk(r.project.path(folder)):
                for name in names:
                    self.assertNotIn(line, read(os.path.join(at, name)), name)
        # osslsigncode is given the key where it lies.
        signing = [c['argv'] for c in r.started if c['argv'][1:2] == ['sign']]
        self.assertEqual([a[a.index('-key') + 1] for a in signing], [W.key])

    def buildinfo_records_osslsigncode(self, kind, r, exe):
        version = tool('dpkg-query', '-W', '-f', '${Version}', 'osslsigncode').stdout
        self.assertIn(f'Package: osslsigncode {version}\n', r.project.dist('BUILDINFO').decode())


@rows({'commit': ('untimestamped', COMMIT_TIME), 'source_date_epoch': ('epoch', 1600000000)})
class SigningTime(Checks):
    """Without a timestamp, the signing time is the commit's (or
    SOURCE_DATE_EPOCH's), so that an RSA signature is the same from build
    to build."""

    def row(self, name, seconds):
        r = self.built(name)
        when = signed_attribute(r.project.path('dist', 'Mevane.exe'), '1.2.840.113549.1.9.5')
        self.assertEqual(when.native.timestamp(), seconds)

    def test_rsa_untimestamped_same_from_build_to_build(self):
        one, two = self.built('untimestamped'), self.built('again')
        for name in ('Mevane.exe', 'Mevane.zip'):
            self.assertEqual(one.project.dist(name), two.project.dist(name), name)


class Token(Checks):
    """A key on a SoftHSM2 token of the test's own, through its module."""

    def test_rsa_signs_as_the_key_file_byte_for_byte(self):
        key_file, token = self.built('untimestamped'), self.built('token_rsa')
        self.assertIn(f'Signed Mevane.exe with {W.cert} and the key at {TOKEN}rsa', token.done.out)
        for name in ('Mevane.exe', 'Mevane.zip'):
            self.assertEqual(token.project.dist(name), key_file.project.dist(name), name)

    def test_key_named_by_its_id_percent_escaped(self):
        key_file, token = self.built('untimestamped'), self.built('token_by_id')
        self.assertEqual(token.project.dist('Mevane.exe'), key_file.project.dist('Mevane.exe'))

    def test_ec_signs_and_verifies(self):
        r = self.built('token_ec')
        done = verify(r.project.path('dist', 'Mevane.exe'), W.ec_cert)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.in_zip_and_sums(r.project)

    def test_wrong_pin(self):
        self.refused('wrong_pin', 1, 'PIN incorrect')

    def test_no_pin_and_no_terminal(self):
        self.refused('no_pin_no_terminal', 1, 'No PIN code was entered')

    def test_module_that_is_not_there(self):
        self.refused('module_not_there', 1,
                     f'--sign-pkcs11-module {W.path("in", "absent.so")}: no such file')


@rows({'pin_file': ('token_rsa', PIN), 'wrong_pin': ('wrong_pin', WRONG_PIN),
       'pin_typed': ('pin_typed', PIN), 'pass_file': ('pass_file', PASS),
       'pass_typed': ('pass_typed', PASS)})
class SecretsKept(Checks):
    """A PIN or a pass phrase, from a file or typed at the terminal, is
    never on a child's command line or in its environment, and never in
    what the build or its terminal shows."""

    def row(self, name, secret):
        r = W.run(name)
        self.assertTrue(r.started)
        for child in r.started:
            self.assertFalse([a for a in child['argv'] if secret in a], child['argv'])
            self.assertFalse([k for k, v in child['env'].items() if secret in v], child['argv'])
        self.assertNotIn(secret, r.done.said)
        self.assertNotIn(secret, r.shown)


class Typed(Checks):
    """A pass phrase or a PIN typed at the terminal, osslsigncode asking
    there; and a pass phrase from its file."""

    def row_stamped(self, name):
        r = self.built(name)
        self.assertIn('Enter', r.shown)
        said = verify(r.project.path('dist', 'Mevane.exe'))
        self.assertEqual(said.returncode, 0, said.stdout + said.stderr)
        self.assertIn(VERIFIED_STAMP, said.stdout)

    def test_encrypted_key_typed_at_a_terminal_with_a_timestamp(self):
        self.row_stamped('pass_typed')

    def test_token_pin_typed_at_a_terminal_with_a_timestamp(self):
        self.row_stamped('pin_typed')

    def test_encrypted_key_pass_phrase_from_its_file(self):
        r = self.built('pass_file')
        done = verify(r.project.path('dist', 'Mevane.exe'))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


@rows({'exe': 'attach_exe', 'pem': 'attach_pem', 'der_timestamped': 'attach_der_timestamped'})
class Attach(Checks):
    """--sign-attach of sbsign's signed file, its PEM signature and its DER
    one: put on the build as osslsigncode attach-signature puts it (the DER
    one then timestamped), and verified."""

    def row(self, name):
        r = self.built(name)
        exe = r.project.path('dist', 'Mevane.exe')
        self.assertIn('Attached the signature of', r.done.out)
        said = verify(exe)
        self.assertEqual(said.returncode, 0, said.stdout + said.stderr)
        if name.endswith('timestamped'):
            self.assertIn(VERIFIED_STAMP, said.stdout)
            self.assertEqual(stripped(exe), unsigned())
        else:
            self.assertEqual(read(exe), W.attached)
        self.in_zip_and_sums(r.project)

    def test_a_timestamp_it_carries_replaced(self):
        elsewhere, r = self.built('timestamped'), self.built('attach_stamped_again')
        self.assertIn(f'Timestamped Mevane.exe by {W.stamp}/again (try 1 of 3)', r.done.out)
        before, after = (signer_info(x.project.path('dist', 'Mevane.exe'))['unsigned_attrs']
                         for x in (elsewhere, r))
        self.assertEqual([(a['type'].dotted, len(a['values'])) for a in after],
                         [('1.3.6.1.4.1.311.3.3.1', 1)])
        self.assertNotEqual(after.dump(), before.dump())
        self.assertEqual(verify(r.project.path('dist', 'Mevane.exe')).returncode, 0)

    def test_sbsigns_file_is_not_osslsigncodes_layout(self):
        self.assertNotEqual(read(W.sbsigned), W.attached)
        self.assertEqual(len(read(W.sbsigned)), len(W.attached))


@rows({'other_build': ('attach_other_build', 1, 'this signature does not hold for this build'),
       'unsigned_exe': ('attach_unsigned_exe', 1, 'no signature can be taken from this file'),
       'swf': ('attach_swf', 1, 'no signature can be taken from this file'),
       'cert_pem': ('attach_cert_pem', 1, 'no signature can be taken from this file'),
       'oversized': ('attach_oversized', 1, '8589934592 bytes, far more than a signed Mevane.exe'),
       'with_key': ('attach_with_key', 2, 'it goes with neither --sign-cert nor --sign-key')})
class AttachRefused(Checks):
    """What --sign-attach refuses, each with dist/ as it was."""

    def row(self, name, status, message):
        r = self.refused(name, status, message)
        if name == 'attach_oversized':  # refused before anything reads it
            self.assertFalse([c['argv'] for c in r.started if W.oversized in c['argv']])


ROOTS_REFUSE = 'the release check refuses this signature with '
NAME_ITS_ROOT = 'name that root with --sign-ca ROOTS.pem; dist/ is unchanged'


@rows({
    # A chain whose intermediate was edited in place, to carry a program:
    # its root's key no longer covers it.
    'edited_intermediate': ('attach_edited_intermediate',
                            f'{ROOTS_REFUSE}the roots of --sign-ca, {{root}}: '),
    # The chain is whole, but leads to no root of those named.
    'roots_named_that_are_not_its_own': ('attach_chain_other_roots',
                                         f'{ROOTS_REFUSE}the roots of --sign-ca, {{roots}}: '),
    # Without --sign-ca, the system's CA bundle, which holds no test root.
    'system_bundle_by_default': ('attach_system_bundle', f'{ROOTS_REFUSE}the system\'s CA bundle '
                                 f'({signature.SYSTEM_BUNDLE}), as no --sign-ca names others: '),
})
class AttachJudged(Checks):
    """A signature brought by --sign-attach is packed only where the release
    check accepts it, as `verify-release.sh --signer ITS_SIGNER --ca ROOTS`
    does, with the roots of --sign-ca (else the system's CA bundle);
    refused, it leaves dist/ as it was, and says to name its root."""

    def row(self, name, message):
        message = message.format(root=W.pki.root, roots=W.roots)
        r = self.refused(name, 1, f'build.sh: --sign-attach {W.path("in")}')
        self.assertIn(message, r.done.err)
        self.assertIn(NAME_ITS_ROOT, r.done.err)

    def test_the_check_refuses_the_edited_intermediate_too(self):
        pem, out = W.path('edited-intermediate.pem'), W.path('edited-intermediate.exe')
        tool('openssl', 'pkcs7', '-inform', 'DER', '-in', W.edited_intermediate, '-out', pem)
        self.assertIsNotNone(signature.attach(pem, W.unsigned, out))
        trust = signature.Trust(W.pki.sha256['leaf'], W.pki.root)
        with tempfile.TemporaryDirectory() as work, building.captured(), \
                self.assertRaises(Refused) as e:
            signature.examine('Mevane.exe', out, trust, work)
        self.assertIn('osslsigncode does not verify its signature', str(e.exception))

    def test_a_stamp_it_carries_later_than_the_clock(self):
        # A signature made elsewhere, stamped there, and no authority asked
        # here: its stamp is held to the build's clock as one asked for is.
        pem, out = W.path('in', 'good.pem'), W.path('in', 'good-attached.exe')
        tool('osslsigncode', 'extract-signature', '-pem', '-in', W.pki.good, '-out', pem)
        options = types.SimpleNamespace(attach=W.pki.good, ca=W.pki.root, timestamp_urls=[])
        with mock.patch.object(timestamp, 'build_time', lambda: COMMIT_TIME), \
                self.assertRaises(Stop) as e:
            signing.attach(options, pem, W.pki.unsigned, out)
        self.assertIn(f'build.sh: --sign-attach {W.pki.good}: the timestamp it carries is refused: '
                      'its token is dated', str(e.exception))
        with building.captured():
            signing.attach(options, pem, W.pki.unsigned, out)

    def test_a_chain_file_with_a_certificate_on_no_chain(self):
        # A publisher's CERT.pem with the signer's chain and a certificate
        # of another chain, as a CA's bundle may be: osslsigncode carries
        # it, and the check would refuse what was packed; so the build.
        # The chain alone is signed.
        for chain, said in (
                (W.write('chain-and-other.pem', read(W.pki.leaf_chain).decode()
                         + read(W.pki.other).decode()),
                 'the release check refuses the signature made: its signature: certificate 2 '
                 '(claiming to be CN=Someone else) is not as rebuilt'),
                (W.pki.leaf_chain, None)):
            with self.subTest(chain):
                options = types.SimpleNamespace(cert=chain, key=W.pki.leaf_key, token='',
                                                module='', pass_file='', timestamp_urls=[], ca='')
                out = W.path('in', os.path.basename(chain) + '.signed.exe')
                with building.captured():
                    if said is None:
                        signing.sign(options, W.pki.unsigned, out, COMMIT_TIME)
                        continue
                    with self.assertRaises(Stop) as e:
                        signing.sign(options, W.pki.unsigned, out, COMMIT_TIME)
                self.assertIn(f'build.sh: --sign-cert {chain}: {said}', str(e.exception))

    def test_what_is_said_of_a_signature_refused(self):
        # Only a signature of another file is said to want this build's own
        # file signed; one refused for its form is said as the check says it.
        for name, built, said, never in (
                ('good', W.unsigned, 'this signature does not hold for this build (its signature '
                 'does not hold: the file\'s sha256 digest is', None),
                ('dual', W.pki.unsigned, 'the release check refuses this signature: its signature '
                 'is a SHA-1 signature with a SHA-256 signature nested in it', 'this build\'s own'),
                ('stamped_at_not_after', W.pki.unsigned, 'the release check refuses this '
                 'signature: its signature: its timestamp of', 'this build\'s own')):
            with self.subTest(name):
                pem, out = W.path('in', name + '-said.pem'), W.path('in', name + '-said.exe')
                tool('osslsigncode', 'extract-signature', '-pem', '-in', W.pki[name], '-out', pem)
                options = types.SimpleNamespace(attach=W.pki[name], ca=W.pki.root,
                                                timestamp_urls=[])
                with self.assertRaises(Stop) as e:
                    signing.attach(options, pem, built, out)
                self.assertIn(said, str(e.exception))
                if never:
                    self.assertNotIn(never, str(e.exception))

    def test_a_timestamp_the_roots_do_not_verify(self):
        # A legacy countersignature, which the check never verifies, by a
        # certificate among the roots (so covered): the rest is accepted.
        roots = W.write('root-and-countersigner.pem', read(W.pki.root).decode()
                        + read(W.pki.forged_tsa).decode())
        self.assertEqual(signature.accepted(W.pki.untimestamped, roots).facts['signer']['sha256'],
                         W.pki.sha256['leaf'])
        with self.assertRaises(signature.Untrusted) as e:
            signature.accepted(W.pki.forged_countersignature, roots)
        self.assertIn('it carries an intact legacy countersignature', str(e.exception))

    def accepted(self, name):
        r = self.built(name)
        exe = r.project.path('dist', 'Mevane.exe')
        said = verify(exe, W.pki.root)
        self.assertEqual(said.returncode, 0, said.stdout + said.stderr)
        self.assertEqual(stripped(exe), unsigned())
        self.in_zip_and_sums(r.project)

    def test_what_is_packed_the_check_accepts(self):
        # The release check itself, with --signer and --ca, on what the
        # build packed: an attached signature, and a key file's stamped.
        from verify_test import checked
        for name, signer, roots in (('attach_chain', W.pki.sha256['leaf'], W.pki.root),
                                    ('timestamped', sha256_of(W.cert), W.roots)):
            with self.subTest(name):
                project = self.built(name).project
                origin = W.path(name + '.git')
                if not os.path.exists(origin):
                    project.publish(origin)
                status, said = checked(project.path('dist'), '--signer', signer, '--ca', roots,
                                       repo=project.root)
                self.assertEqual(status, 0, said)
                self.assertIn('osslsigncode verifies the signature, through a chain to ' + roots,
                              said)
                if name == 'timestamped':
                    self.assertIn('OpenSSL verifies the timestamp, through a chain to ' + roots,
                                  said)

    def test_chain_to_the_root_named_is_packed(self):
        self.accepted('attach_chain')

    def test_system_bundle_that_holds_its_root(self):
        self.accepted('attach_system_bundle_holding_the_root')


class SignedJudged(Checks):
    """With --sign-ca and no timestamp, the signature made with a key file is
    packed only where the release check accepts it with those roots."""

    def test_roots_that_are_not_its_own_refuse_it(self):
        r = self.refused('untimestamped_other_roots', 1, 'build.sh: the release check refuses the '
                         f'signature made with the roots of --sign-ca, {W.pki.root}: ')
        self.assertIn('Name the root its chain leads to with --sign-ca ROOTS.pem; dist/ is '
                      'unchanged', r.done.err)

    def test_its_own_roots_accept_it_as_the_check_does(self):
        from verify_test import checked
        project = self.built('untimestamped_judged').project
        origin = W.path('untimestamped_judged.git')
        project.publish(origin)
        status, said = checked(project.path('dist'), '--signer', sha256_of(W.cert), '--ca',
                               W.roots, repo=project.root)
        self.assertEqual(status, 0, said)
        self.in_zip_and_sums(project)


if __name__ == '__main__':
    unittest.main()
