"""Signing the launcher with Authenticode: with a key file, a key on a token or HSM (its PKCS#11
URI, through the module given), or a signature made elsewhere and attached. The key and the PIN are
read where they lie, by osslsigncode itself: neither is copied, put on a command line or in a
child's environment, or printed."""

import os
import re
import sys

from . import files, signature
from .common import Refused, run, shown
from .inputs import fail

SIGN_SECONDS = 600  # a pass phrase or PIN may be typed at the terminal
MEMORY = 512 << 20


def said(done):
    """What a tool said, as it may be printed: no PIN a URI might carry."""
    text = (done.stdout or '') + (done.stderr or '')
    return re.sub(r'(?i)pin(-|%2d)(value|source)=[^;&?\s]*', 'pin-...=(not shown)', text)


def sign(options, built, out, epoch):
    """osslsigncode's signature of `built`, in `out`. The program name is stored as ASCII
    (IA5String), so it is written without accents; without a timestamp to come, the signing time is
    the commit's. A pass phrase or PIN without its file is asked for at the terminal, so signing
    runs there."""
    done = run('osslsigncode', 'sign', '-certs', options.cert, '-key', options.key, '-h', 'sha256',
               '-n', 'Mevane', '-in', built, '-out', out,
               *['-pkcs11module', options.module] * bool(options.token),
               *['-readpass', options.pass_file] * bool(options.pass_file),
               *['-time', str(epoch)] * (not options.timestamp_urls),
               bounded=True, terminal=True, timeout=SIGN_SECONDS, memory=MEMORY)
    if done.returncode != 0:
        sys.stderr.write(said(done))
        raise fail('signing failed (osslsigncode\'s messages above); dist/ is unchanged')
    # Judged whole as the release check reads it, with the roots of --sign-ca where they are named:
    # a chain file holding a certificate on no chain from the signer, or one twice, would otherwise
    # make a signature the check refuses.
    if options.timestamp_urls:
        pass  # the timestamp step judges it with those roots first, before asking any authority
    elif options.ca:
        judged(out, options.ca)
    else:
        try:
            signature.holds(out)
        except Refused as e:
            raise fail(f'--sign-cert {options.cert}: the release check refuses the signature '
                       f'made: {shown(str(e).removeprefix("Mevane.exe: "), 400)}. Give in '
                       'CERT.pem the signer\'s certificate and the chain up from it alone; '
                       'dist/ is unchanged')
    print(f'Signed Mevane.exe with {options.cert}'
          + (f' and the key at {options.token}' if options.token else ''))


def take(attach, pem):
    """The signature of SIGNED (a signed executable, or its PKCS#7 signature, PEM or DER) as PEM,
    before anything is built; its size and each step that reads it are bounded."""
    size = os.path.getsize(attach)
    if size > files.MAX_LAUNCHER:
        raise fail(f'--sign-attach {attach}: {size} bytes, far more than a signed Mevane.exe or '
                   'its signature; dist/ is unchanged')
    with open(attach, 'rb') as f:
        head = f.read(10).replace(b'\0', b'')
    if head.startswith(b'MZ'):
        command = ['osslsigncode', 'extract-signature', '-pem', '-in', attach, '-out', pem]
    else:
        command = ['openssl', 'pkcs7', '-inform', 'PEM' if head.startswith(b'-----BEGIN') else
                   'DER', '-in', attach, '-out', pem]
    done = run(*command, bounded=True, timeout=60, memory=MEMORY)
    if done.returncode != 0:
        sys.stderr.write(said(done))
        raise fail(f'--sign-attach {attach}: no signature can be taken from this file (the '
                   'messages above): SIGNED is the signed Mevane.exe, or its PKCS#7 signature, '
                   'PEM or DER; dist/ is unchanged')


def roots_named(ca):
    """The roots a signature and its timestamps are judged by, as the build names them."""
    return f'the roots of --sign-ca, {ca}' if ca else \
        f'the system\'s CA bundle ({signature.SYSTEM_BUNDLE}), as no --sign-ca names others'


def judged(signed, ca, then=''):
    """The facts of the signature made, where the release check accepts it with the roots of ca
    (else the system's CA bundle), as `verify-release.sh --signer CERT --ca ROOTS` does with its own
    signer; the build stops otherwise, saying why once (then: what was therefore not done)."""
    try:
        return signature.accepted(signed, ca or None).facts
    except signature.Untrusted as e:
        raise fail(f'the release check refuses the signature made with {roots_named(ca)}{then}: '
                   f'{shown(str(e), 400)}. Name the root its chain leads to with --sign-ca '
                   'ROOTS.pem; dist/ is unchanged')
    except Refused as e:
        raise fail(f'the signature made does not hold: {e}; dist/ is unchanged')


def attach(options, pem, built, out):
    """The signature made elsewhere, attached to this build as the release check attaches it again,
    and kept only where the check's own code accepts it, as `verify-release.sh --signer CERT --ca
    ROOTS` does: CERT its own signer, ROOTS those of --sign-ca (else the system's CA bundle). Its
    facts, as signature.accepted finds them."""
    signature.attach(pem, built, out)  # its exit status tells nothing
    if not os.path.exists(out):
        raise fail(f'--sign-attach {options.attach}: osslsigncode cannot attach this signature; '
                   'dist/ is unchanged')
    try:
        facts = signature.accepted(out, options.ca or None).facts
    except signature.Untrusted as e:
        raise fail(f'--sign-attach {options.attach}: the release check refuses this signature '
                   f'with {roots_named(options.ca)}: {shown(str(e), 400)}. Where its chain, or '
                   'its timestamp\'s, leads to a root that is not there, name that root with '
                   '--sign-ca ROOTS.pem; dist/ is unchanged')
    except signature.OtherFile as e:
        reason = str(e).removeprefix('Mevane.exe: ')
        raise fail(f'--sign-attach {options.attach}: this signature does not hold for this build '
                   f'({shown(reason, 400)}). Have this build\'s own dist/Mevane.exe signed '
                   '(./build.sh without --sign-attach makes it), then run this again; dist/ is '
                   'unchanged')
    except Refused as e:
        # Not a matter of which file was signed: signing this build's own file the same way
        # would be refused alike.
        reason = str(e).removeprefix('Mevane.exe: ')
        raise fail(f'--sign-attach {options.attach}: the release check refuses this signature: '
                   f'{shown(reason, 400)}; dist/ is unchanged')
    # Its own stamp, where no authority is asked for another, dated no later than the build's
    # clock, as a stamp the build asks for must be.
    stamp = facts['timestamp']
    if stamp and stamp['kind'] == 'RFC 3161' and not options.timestamp_urls:
        from . import timestamp  # which imports this module
        later = timestamp.later_than_clock(stamp['token'], timestamp.build_time())
        if later:
            raise fail(f'--sign-attach {options.attach}: the timestamp it carries is refused: '
                       f'{later}; dist/ is unchanged')
    print(f'Attached the signature of {options.attach} to Mevane.exe')
    return facts
