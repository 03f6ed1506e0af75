"""A launcher's Authenticode signature, judged before any rebuild by the field's own tools
(docs/distributing.md, "Signatures"): examine() refuses one that is not one intact signature as
osslsigncode attaches it, and says it verifies only where osslsigncode (the signer) and OpenSSL
(an RFC 3161 timestamp) find a chain to the roots the caller trusts. attach() gives the rebuild
with the release's signature on it. Every tool runs offline where the system allows it, under
common.run's bounds."""

import base64
import contextlib
import datetime
import functools
import io
import json
import os
import pathlib
import shutil
import struct
import sys
import tempfile
import types

from .common import Refused, last_words, offline, pe_header, run, shown

# A signature, chain and timestamp is some KiB: a larger table would only feed decoders.
MAX_TABLE = 64 << 10
SYSTEM_BUNDLE = '/etc/ssl/certs/ca-certificates.crt'


class OtherFile(Refused):
    """A signature that is intact, but signs the digest of another file."""


class Untrusted(Refused):
    """A signature that holds, refused by the roots trusted: its chain, or its timestamp's, leads
    to none of them, or its timestamp is not verified through them."""


class Trust:
    """Whom the caller trusts: signer, the SHA-256 of the publisher's certificate
    (None: nobody); roots, those a chain must reach (None: the system's)."""

    def __init__(self, signer=None, ca=None):
        # Absolute, as the signature's reader runs in another folder than the tools.
        self.signer, self.roots = signer, os.path.abspath(ca) if ca else SYSTEM_BUNDLE
        self.named = ca or f'the system\'s CA bundle ({SYSTEM_BUNDLE})'


def certificate_table(exe, label):
    """(offset, size) of a PE32+ file's certificate table, None when it has none; Refused when it is
    no PE32+ file."""
    pe = pe_header(io.BytesIO(exe))
    if not pe.dos:
        raise Refused(f'{label} is not a Windows executable')
    if pe.size < 176 or pe.signature != b'PE\0\0' or pe.magic != 0x20b or pe.directories < 5:
        raise Refused(f'{label} is not a 64-bit Windows executable')
    return None if pe.table_offset == 0 and pe.table_size == 0 else (pe.table_offset, pe.table_size)


def _osslsigncode(*args):
    return run(*offline(), 'osslsigncode', *args, bounded=True)


def _refuse(label, what, done, why=None, error=Refused):
    if why:
        raise error(why)
    if done.returncode is None:
        raise error(f'{label}: {what} took too long: {done.stderr}')
    raise error(f'{label}: {what}; osslsigncode says: {last_words(done)}')


def _unlike(exe, offset, size, label, again=None):
    """Why a certificate table is not one signature and its padding (again:
    the file with it as osslsigncode attaches it); None for another layout."""
    if offset + size != len(exe) or size < 8:
        return (f'{label}: its certificate table does not end the file, as a signature\'s does '
                f'({len(exe) - offset - size} bytes lie beyond it)')
    length, revision, kind = struct.unpack_from('<IHH', exe, offset)
    if (revision, kind) != (0x200, 2):
        return f'{label}: its certificate table holds no Authenticode signature'
    if length <= 8 or length > size:
        return (f'{label}: its certificate table says its signature is {length} bytes, but the '
                f'table holds {size}')
    # osslsigncode counts the padding to 8 bytes in the entry's length; sbsign not.
    table = again and certificate_table(again, label)
    end = table[1] if table else (length + 7) // 8 * 8
    if size > end:
        return (f'{label}: its certificate table holds {size - end} bytes besides its one '
                'signature; build.sh\'s signing puts nothing else there')
    return None


def examine(label, path, trust, work):
    """None for an unsigned launcher; otherwise, its signature found intact (and,
    with a signer named, verified): pem, as osslsigncode extracts it, facts,
    authenticode.read's, stamp_time, its RFC 3161 timestamp's time where OpenSSL
    verifies it (else None), and stamp_doubt, why nobody vouched for a timestamp it
    carries (else None). Prints what it finds; Refused where it does not hold, Untrusted
    where it holds but the signer asked for or the roots trusted refuse it."""
    exe = pathlib.Path(path).read_bytes()
    table = certificate_table(exe, label)
    if table is None:
        if trust.signer:
            raise Refused(f'{label} is unsigned, but --signer asks for a signature by '
                          f'{trust.signer}')
        print(f'{label}: unsigned')
        return None
    offset, size = table
    if size > MAX_TABLE:
        raise Refused(_unlike(exe, offset, size, label) or
                      f'{label}: its certificate table is {size} bytes, more than a signature '
                      f'that build.sh makes ({MAX_TABLE} at most); it is not read')
    # Outputs of its own: osslsigncode 2.5 never overwrites one.
    base = os.path.join(tempfile.mkdtemp(prefix='signature.', dir=work), 'launcher')
    found = types.SimpleNamespace(pem=base + '.signature.pem')
    done = _osslsigncode('extract-signature', '-pem', '-in', path, '-out', found.pem)
    if done.returncode != 0 or not os.path.exists(found.pem):
        _refuse(label, 'its signature cannot be extracted', done, _unlike(exe, offset, size, label))
    # The signature read as the release carries it, not as OpenSSL writes it again.
    pathlib.Path(base + '.entry').write_bytes(exe[offset + 8:offset + size])
    found.facts = facts = _read(label, base + '.entry', trust.roots if trust.signer else None)
    unsigned = base + '.unsigned'
    done = _osslsigncode('remove-signature', '-in', path, '-out', unsigned)
    if done.returncode != 0:
        _refuse(label, 'its signature cannot be removed', done)
    again = attach(found.pem, unsigned, base + '.again')
    if again != exe:
        raise Refused(_unlike(exe, offset, size, label, again) or
                      f'{label}: its certificate table is not the one signature that '
                      'osslsigncode attaches to the file without it, but in another tool\'s '
                      'layout (its checksum, padding or lengths); sign the build with '
                      '`./build.sh ... --sign-attach SIGNED`, which puts a signature made '
                      'elsewhere on it as osslsigncode does')
    computed = _file_digest(label, unsigned, facts['digest_algorithm'], base)
    if computed != facts['file_digest']:
        raise OtherFile(f'{label}: its signature does not hold: the file\'s '
                        f'{facts["digest_algorithm"]} digest is {computed}, the signature signs '
                        f'{facts["file_digest"]}')
    signer = facts['signer']
    print(f'{label}: the signature is intact: it signs this file\'s digest, and its '
          'certificate\'s key made it')
    stamp_time, found.stamp_doubt = _timestamp(label, facts['timestamp'], trust, work)
    found.stamp_time = stamp_time
    if not trust.signer:
        print(f'{label}: its certificate claims to be {shown(signer["subject"])}, issued by '
              f'{shown(signer["issuer"])}, SHA-256 {signer["sha256"]}; nobody vouched for that '
              '(--signer names the publisher\'s certificate, to have it verified)')
        return found
    # From here on the signature holds: what refuses it is whom the caller trusts.
    if signer['sha256'] != trust.signer:
        raise Untrusted(f'{label} is signed by certificate {signer["sha256"]} (which claims to be '
                      f'{shown(signer["subject"])}), not by {trust.signer}, the signer asked for')
    # At its verified timestamp's time, as Windows does: the signature outlives its certificate.
    at = [] if stamp_time is None else ['-time', str(stamp_time)]
    done = _osslsigncode('verify', '-in', path, '-CAfile', trust.roots, '-ignore-timestamp',
                         '-require-leaf-hash', 'sha256:' + trust.signer, *at, *_offline_options())
    if done.returncode != 0:
        _refuse(label, 'osslsigncode does not verify its signature by the signer asked for, '
                f'through a chain to {trust.named}', done, error=Untrusted)
    # Each certificate it carries covered by a key: the tops of its chains (and its timestamp's)
    # by a root trusted, which OpenSSL may not have looked at (a second copy, one named otherwise).
    if facts['uncovered']:
        raise Untrusted(f'{label}: {shown(facts["uncovered"][0], 400)}')
    print(f'{label}: signed by {shown(signer["subject"])}, issued by {shown(signer["issuer"])}, '
          f'certificate SHA-256 {signer["sha256"]}: osslsigncode verifies the signature, through '
          f'a chain to {trust.named} (revocation not checked: offline)')
    return found


def attach(pem, unsigned, out):
    """The bytes osslsigncode makes of `unsigned` with the signature in `pem`
    attached (its exit status also judges a chain, for which it has no roots)."""
    pathlib.Path(out).unlink(missing_ok=True)
    _osslsigncode('attach-signature', '-sigin', pem, '-in', unsigned, '-out', out)
    return pathlib.Path(out).read_bytes() if os.path.exists(out) else None


def _read(label, pem, roots=None):
    """authenticode.read in a process of its own, within the bounds."""
    done = run(sys.executable, '-m', 'release.authenticode', pem, *[roots] * bool(roots), bounded=True,
               cwd=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    if done.returncode is None:
        raise Refused(f'{label}: its signature could not be read within the time allowed '
                      f'({done.stderr}); a signature of build.sh\'s takes a fraction of a second')
    try:
        facts = json.loads(done.stdout)
    except ValueError:
        raise Refused(f'{label}: its signature cannot be read: {last_words(done)}')
    if 'refused' in facts:
        raise Refused(f'{label}: {shown(facts["refused"], 400)}')
    return facts


def _file_digest(label, unsigned, algorithm, base):
    """The Authenticode digest osslsigncode computes over the file: the one its
    signature with a throwaway key signs, read as the release's own (no text)."""
    key, cert, probe = base + '.probe-key.pem', base + '.probe-cert.pem', base + '.probe'
    done = run('openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
               '-nodes', '-days', '1', '-subj', '/CN=probe', '-keyout', key, '-out', cert,
               timeout=60)
    if done.returncode != 0:
        raise Refused(f'no throwaway key can be made here: {last_words(done)}')
    for step in (('sign', '-certs', cert, '-key', key, '-h', algorithm, '-in', unsigned,
                  '-out', probe), ('extract-signature', '-pem', '-in', probe, '-out', probe + '.pem')):
        done = _osslsigncode(*step)
        if done.returncode != 0:
            _refuse(label, 'osslsigncode cannot compute its digest', done)
    return _read(label, probe + '.pem')['file_digest']


def _timestamp(label, stamp, trust, work):
    """Says what the timestamp is: (its time, seconds since the epoch, where its authority
    verifies, else None; why nobody vouched for it, where it is there and does not, else None)."""
    if stamp is None:
        print(f'{label}: the signature carries no timestamp, so Windows stops accepting it '
              'when the certificate expires')
        return None, None
    authority = stamp['authority']
    claim = (f'timestamp of {stamp["time"]}, by a certificate that claims to be '
             f'{shown(authority["subject"])}, SHA-256 {authority["sha256"]}')
    if stamp['kind'] == 'RFC 3161':
        if stamp.get('attribute_certificate'):
            print(f'{label}: the token also carries Microsoft\'s attribute certificate, '
                  f'{stamp["attribute_certificate"]} bytes, as rebuilt from the token\'s '
                  f'certificates but for {stamp["attribute_certificate_uncovered"]} bytes that no '
                  'key covers (its serial number, times, timing numbers and 256-byte signature '
                  'value: none long enough to hold a program)')
        token, stamped = (os.path.join(work, name) for name in ('token.der', 'stamped.bin'))
        for name, path in (('token', token), ('stamped', stamped)):
            pathlib.Path(path).write_bytes(base64.b64decode(stamp[name]))
        # The authority's chain judged at the stamp's time, as Windows does.
        when = int(datetime.datetime.fromisoformat(stamp['time']).timestamp())
        done = run(*offline(), 'openssl', 'ts', '-verify', '-token_in', '-in', token,
                   '-data', stamped, '-CAfile', trust.roots, '-attime', str(when), bounded=True)
        if done.returncode == 0:
            print(f'{label}: timestamped at {stamp["time"]} by {shown(authority["subject"])}, '
                  f'certificate SHA-256 {authority["sha256"]}: OpenSSL verifies the timestamp, '
                  f'through a chain to {trust.named}')
            return when, None
        doubt = (f'it carries an intact {claim}; nobody vouched for it: OpenSSL finds no chain '
                 f'from it to {trust.named} ({last_words(done, 160)})')
    else:
        doubt = (f'it carries an intact legacy countersignature, a {claim}; nobody vouched for it '
                 '(only RFC 3161 timestamps are verified here)')
    print(f'{label}: {doubt}')
    return None, doubt


@functools.cache
def _offline_options():
    """osslsigncode 2.9 fetches revocation lists from the certificates' addresses unless told
    not to (2.5 never does); offline, it would fail."""
    usage = run('osslsigncode', 'verify', '--help', timeout=30)
    return ['-ignore-cdp'] if '-ignore-cdp' in usage.stdout + usage.stderr else []


def holds(path):
    """The facts of a launcher's one signature, found by examine() to hold for this very file,
    nobody trusted (build.sh asks accepted(), which trusts the publisher's roots)."""
    work = tempfile.mkdtemp(prefix='signature-check.')
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            found = examine('Mevane.exe', path, Trust(), work)
        if found is None:
            raise Refused('Mevane.exe carries no signature')
        return found.facts
    finally:
        shutil.rmtree(work, ignore_errors=True)


def _own_signer(path, work):
    """The SHA-256 of the signer's certificate that the signature of `path` names; Refused, in
    examine()'s words, where it carries none that can be read."""
    exe = pathlib.Path(path).read_bytes()
    table = certificate_table(exe, 'Mevane.exe')
    if table and table[1] <= MAX_TABLE:
        entry = os.path.join(work, 'own-signer.entry')
        pathlib.Path(entry).write_bytes(exe[table[0] + 8:table[0] + table[1]])
        with contextlib.suppress(Refused):
            return _read('Mevane.exe', entry)['signer']['sha256']
    with contextlib.redirect_stdout(io.StringIO()):
        found = examine('Mevane.exe', path, Trust(), work)  # which says why
    if found is None:
        raise Refused('Mevane.exe carries no signature')
    return found.facts['signer']['sha256']


def accepted(path, ca=None):
    """build.sh's question of a launcher it is about to pack: what examine() finds of its one
    signature, where it accepts it as `verify-release.sh --signer CERT --ca ROOTS` does, CERT being
    the signature's own signer and ROOTS ca (None: the system's CA bundle), and where a timestamp
    it carries is verified through those roots. Refused where the signature does not hold for this
    very file; Untrusted where it holds but those roots do not vouch for it or its timestamp."""
    work = tempfile.mkdtemp(prefix='signature-check.')
    try:
        trust = Trust(_own_signer(path, work), ca)
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                found = examine('Mevane.exe', path, trust, work)
        except Untrusted as e:
            # The check's word on its own option: build.sh's callers name theirs.
            raise Untrusted(str(e).removeprefix('Mevane.exe: ')
                            .replace(' (name the root it leads to with --ca)', ''))
        if found.stamp_doubt:  # OpenSSL's reason, or that it is a legacy countersignature
            raise Untrusted(found.stamp_doubt)
        return found
    finally:
        shutil.rmtree(work, ignore_errors=True)
