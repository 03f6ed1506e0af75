"""A timestamp for the signature, which makes it outlive its certificate. The authorities are asked
in the order given, each up to TRIES times, WAIT seconds apart (public authorities have busy
minutes); a try may take LIMIT seconds (osslsigncode waits for ever on one that never answers) and
MEMORY bytes, and none starts or runs past BOUND seconds from the first. A stamp is kept once the
release check accepts it, on the very signature made before, with the roots the publisher names
(--sign-ca), and it is dated no later than the build's own clock. The bounds and pauses are
measured by CLOCK, the system's monotonic clock (the tests set one of their own)."""

import base64
import datetime
import pathlib
import re
import sys
import time

from . import signature, signing
from .common import Refused, run, shown
from .inputs import fail
from .signing import roots_named

TRIES, WAIT, LIMIT, BOUND = 3, 5, 15, 120
MEMORY = 256 << 20
# Seconds: the most of a token's stated accuracy that a stamp may be later than the build's clock
# by. Authorities state a second or less.
MAX_ACCURACY = 60


class Clock:
    """The time the step's bound is measured in, and its pause between tries."""

    def now(self):
        """Seconds from some fixed point; never less than a reading before."""
        return time.monotonic()

    def pause(self, seconds):
        time.sleep(seconds)


CLOCK = Clock()


def failure(said):
    """Why osslsigncode got no timestamp, in a few words: the HTTP status (and the authority's
    reason), the system's or TLS's reason for a failed connection, or an answer that is no
    time-stamp reply. Its wording is its HTTP client's: curl's in 2.5, OpenSSL's from 2.6 on."""
    for pattern, words in (
            (r'.*:code=(\d+), reason=(.*)$', r'HTTP status \1 (\2)'),
            (r'.*:unexpected content type:.*actual=(.*)$', r'an answer of type \1, not a time-stamp reply'),
            (r'Failed to convert timestamp reply from .*; HTTP status 200$', 'an answer that is no time-stamp reply'),
            (r'Failed to convert timestamp reply from .*; HTTP status (\d+)$', r'HTTP status \1'),
            (r'Failed to convert timestamp reply from .*', 'an answer that is no time-stamp reply'),
            (r'CURL failure: (.*) \S+$', r'no connection: \1'),
            (r'.*:system library:[^:]*:([^:]+):.*', r'no connection: \1'),
            (r'.*:BIO_lookup_ex:.*:([^:]+)$', r'no connection: \1'),
            (r'.*:SSL routines:[^:]*:([^:]+):.*', r'no TLS connection: \1')):
        for line in said.splitlines():
            m = re.fullmatch(pattern, line)
            if m:
                return shown(m.expand(words), 300)
    last = [line for line in said.splitlines() if line.strip() not in ('', 'Failed')]
    return shown(f'osslsigncode failed: {last[-1] if last else ""}', 300)


def build_time():
    """The build's own clock, seconds since the epoch: no stamp it keeps is dated later."""
    return time.time()


def later_than_clock(token, now):
    """Why an RFC 3161 token (its DER, base64) is dated later than `now` (seconds since the epoch)
    by more than the accuracy its TSTInfo states, allowed up to MAX_ACCURACY; or states an
    accuracy not of RFC 3161's form (seconds not negative, millis and micros 1 to 999); None where
    neither is so."""
    from asn1crypto import cms, tsp
    try:
        content = cms.ContentInfo.load(base64.b64decode(token))['content']['encap_content_info']
        info = tsp.TSTInfo.load(content['content'].contents)
        accuracy = info['accuracy'].native or {}
        seconds = accuracy.get('seconds') or 0
        millis = accuracy.get('millis') or 0
        micros = accuracy.get('micros') or 0
        when = info['gen_time'].native
        if when.tzinfo is None:
            raise ValueError(f'{when} names no time zone')
    except (ValueError, TypeError, KeyError, AttributeError) as e:  # asn1crypto's, on odd DER
        return f'its token\'s time cannot be read ({shown(e, 200)})'
    if seconds < 0 or not (0 <= millis <= 999 and 0 <= micros <= 999):
        return ('its token states an accuracy that is none: its seconds are negative, or its '
                'millis or micros not 1 to 999')
    # In whole microseconds, so that no number is too large for a float; a stated accuracy of
    # days would let the clock's rule pass any stamp of the future.
    stated = seconds * 1000000 + millis * 1000 + micros
    slack = min(stated, MAX_ACCURACY * 1000000) / 1000000
    if when.timestamp() - slack <= now:
        return None
    clock = datetime.datetime.fromtimestamp(now, datetime.timezone.utc)
    allowed = f'its stated accuracy ({slack:g} s)' if stated <= MAX_ACCURACY * 1000000 else \
        f'the {MAX_ACCURACY} s allowed of its stated accuracy, which is more'
    return (f'its token is dated {when.isoformat()}, later than this machine\'s clock '
            f'({clock.isoformat(timespec="seconds")}) by more than {allowed}: a stamp of the '
            'future, whose authority\'s clock is wrong, or no authority\'s')


def holds(before, stamped, ca=''):
    """When and by whom, where the stamped launcher's signature is the one of `before` (its facts)
    with one RFC 3161 timestamp that the release check accepts with the roots of `ca` (else the
    system's CA bundle), dated no later than build_time() allows; Refused otherwise."""
    try:
        after = signature.accepted(stamped, ca or None).facts
    except signature.Untrusted as e:
        raise Refused(f'the release check refuses the stamped signature with {roots_named(ca)}: '
                      f'{shown(str(e), 400)}; where the authority\'s chain leads to a root that '
                      'is not there, name that root with --sign-ca ROOTS.pem')
    except Refused as e:
        raise Refused(f'the signature it stamped does not hold: {e}')
    stamp = after['timestamp'] or {'kind': 'none'}
    if stamp['kind'] != 'RFC 3161':
        raise Refused('the stamped signature carries no timestamp' if stamp['kind'] == 'none' else
                      f'the stamped signature carries a {shown(stamp["kind"])}, not an RFC 3161 '
                      'timestamp')
    for fact, what in (('signer', 'signer'), ('digest_algorithm', 'digest algorithm'),
                       ('file_digest', 'file digest')):
        if after[fact] != before[fact]:
            raise Refused(f'the stamped signature has another {what} than the signature made')
    later = later_than_clock(stamp['token'], build_time())
    if later:
        raise Refused(later)
    return f'at {shown(stamp["time"])}, its token signed by {shown(stamp["authority"]["subject"])}'


def add(urls, signed, out, ca='', before=None):
    """Stamps `signed` into `out`, saying each failed try as it happens; or Stop naming every
    authority's last reason. before: the facts of the signature of `signed`, where the release
    check has accepted it with the roots of `ca` already (an attached one); else it is judged first,
    with those roots (else the system's CA bundle), so that a signer whose chain leads to none of
    them is said once, and no authority is asked."""
    if before is None:
        before = signing.judged(signed, ca, ', so no authority was asked')
    clock = CLOCK
    start, report, over = clock.now(), [], False
    for i, url in enumerate(urls):
        tries = 0
        while not over:
            left = int(start + BOUND - clock.now())
            if left <= 0:
                over = True
                break
            tries, limit = tries + 1, min(left, LIMIT)
            pathlib.Path(out).unlink(missing_ok=True)
            done = run('osslsigncode', 'add', '-ts', url, '-h', 'sha256', '-in', signed, '-out', out,
                       bounded=True, timeout=limit, memory=MEMORY)
            try:
                if done.returncode is None:
                    raise Refused(f'no answer within {limit} seconds')
                if done.returncode != 0:
                    raise Refused(failure(done.stderr + '\n' + done.stdout))
                print(f'Timestamped Mevane.exe by {url} (try {tries} of {TRIES}) '
                      f'{holds(before, out, ca)}')
                return
            except Refused as e:
                reason = str(e)
            said = f'build.sh: no timestamp from {url} (try {tries} of {TRIES}): {reason}'
            left = int(start + BOUND - clock.now())
            if tries < TRIES and left > WAIT:
                print(f'{said}; trying again in {WAIT} seconds', file=sys.stderr)
                clock.pause(WAIT)
                continue
            if left <= WAIT and (tries < TRIES or left <= 0):
                over = True
                said += f'; the {BOUND} seconds for timestamps are up'
            elif i + 1 < len(urls):
                said += f'; asking the next authority, {urls[i + 1]}'
            print(said, file=sys.stderr)
            break
        report.append(f'  {url} (try {tries} of {TRIES}): {reason}' if tries else
                      f'  {url}: not asked, the {BOUND} seconds for timestamps were up')
    pathlib.Path(out).unlink(missing_ok=True)
    raise fail('no authority timestamped the signature, so the build stops; dist/ is unchanged:\n'
               + '\n'.join(report))
