"""Timestamps from several authorities, as build.sh asks them: release.build
in this process on building.py's stand-in launcher, signed with a key file
by the real osslsigncode and stamped from the loopback authority, whose
paths answer well or badly (time_stamp_authority.py). The step's bounds
and pauses are read from a clock of the rows' own (Steady), on which no
time passes but the pauses and the tries that were cut, so that no
verdict depends on how fast the machine signs and verifies, and a pause
costs no time. Also: osslsigncode's messages read into reasons, and the
stamped signature's comparison with the one made, in this process."""

import base64
import datetime
import os
import shutil
import tempfile
import unittest
import zipfile
from unittest import mock

from asn1crypto import cms, tsp

import time_stamp_authority
import tiny_pe
from building import COMMIT_TIME, Project, captured, rows
from release import common, signature, timestamp
from release.common import Refused
from signing_test import children, kept, tool

# The step's bounds in the rows: timestamp's, written out, since the rows of
# the bounds reckon their times from them.
STEP = {'TRIES': 3, 'WAIT': 5, 'LIMIT': 15, 'BOUND': 120}
CLOSED = 'closed'  # the loopback port where nothing listens
# The authorities' paths that never end their answer (time_stamp_authority.py).
HANGING = ('silent/', 'stream/')
A = None


class Steady:
    """The timestamp step's clock as the rows set it. It moves on by the
    pauses the step asks for, and by the seconds a try was given where the
    try was cut at them; otherwise it stands still. A try at an authority
    that never answers is cut after HANG real seconds, whatever it was
    given; any other is given ANSWER real seconds, far more than an answer
    takes. .tries: when each try started (on this clock), at which URL,
    the seconds the step gave it, and whether it was cut."""

    HANG, ANSWER = 2, 120

    def __init__(self):
        self.at, self.tries = 1000.0, []

    def now(self):
        return self.at

    def pause(self, seconds):
        self.at += seconds

    def run(self, *argv, timeout, **options):
        """timestamp's run of a try (osslsigncode add -ts URL ...)."""
        url = argv[argv.index('-ts') + 1]
        hangs = url.split('/', 3)[3].startswith(HANGING)
        done = common.run(*argv, timeout=self.HANG if hangs else self.ANSWER, **options)
        cut = done.returncode is None
        self.tries.append({'at': self.at, 'url': url, 'given': timeout, 'cut': cut})
        if cut:
            self.at += timeout
        return done


class Fixtures:
    """The loopback authority, a signer, the player and SWF, and an earlier
    signed and stamped release that each row's dist/ starts with."""

    def __init__(self, top):
        self.top = top
        self.authority = time_stamp_authority.Authority(os.path.join(top, 'tsa'))
        unittest.addModuleCleanup(self.authority.stop)
        self.cert, self.key = os.path.join(top, 'cert.pem'), os.path.join(top, 'key.pem')
        tool('openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
             '-nodes', '-days', '2', '-subj', '/CN=Mevane test signer', '-keyout', self.key,
             '-out', self.cert)
        player, swf = os.path.join(top, 'player.exe'), os.path.join(top, 'jeu.swf')
        tiny_pe.make(player)
        with open(swf, 'wb') as f:
            f.write(b'CWS\x08\x00\x00\x00not really compressed')
        # The roots the publisher trusts: the signer's and the authority's certificates.
        self.roots = os.path.join(top, 'roots.pem')
        with open(self.roots, 'w') as out:
            for name in (self.cert, self.authority.cert):
                with open(name) as f:
                    out.write(f.read())
        self.signing = ('--player', player, '--swf', swf, '--sign-cert', self.cert,
                        '--sign-key', self.key)
        self.options = self.signing + ('--sign-ca', self.roots)
        earlier = Project(os.path.join(top, 'earlier'))
        done = earlier.build(*self.options, '--sign-timestamp-url', self.url('stamp/earlier'))
        assert done.status == 0, done.said
        self.release = earlier.path('dist')

    def url(self, path):
        return self.authority.closed if path == CLOSED else self.authority.url(path)

    def build(self, name, paths, options=None, **bounds):
        """A row's build in a project of its own, with the authorities at
        paths, in that order, the step's bounds STEP but for those given
        and its clock the rows' own: (project, done, dist/ and build/
        before and after, the children it started, the clock). options:
        the signing options, when not self.options."""
        project = Project(os.path.join(self.top, name))
        shutil.copytree(self.release, project.path('dist'))
        before = kept(project)
        urls = [a for p in paths for a in ('--sign-timestamp-url', self.url(p))]
        clock = Steady()
        with mock.patch.multiple(timestamp, CLOCK=clock, run=clock.run, **STEP | bounds), \
                children() as started:
            done = project.build(*(options or self.options), *urls)
        return project, done, before, kept(project), started, clock


def setUpModule():
    global A
    top = tempfile.mkdtemp(prefix='timestamp.')
    unittest.addModuleCleanup(shutil.rmtree, top, ignore_errors=True)
    A = Fixtures(top)


def verified_stamp(project):
    done = tool('osslsigncode', 'verify', '-CAfile', A.cert, '-TSA-CAfile', A.authority.cert,
                '-in', project.path('dist', 'Mevane.exe'), check=False)
    return done.returncode == 0 and 'Timestamp Server Signature verification: ok' in done.stdout


HTTP_ERROR = ('HTTP status 503', 'an answer of type text/html')
ROWS = {
    # name: the authorities' paths (the last part of each is the row's own
    # key), the index of the one that must stamp (None: the build fails),
    # how often each is asked (None: as often as the time left allows),
    # what the first one's first failed try may be said to have met,
    # bounds other than STEP's, and more that must be said.
    'busy_authority_retried_until_it_answers': (['busy/2/twice'], 0, [3], HTTP_ERROR),
    'down_authority_then_a_good_one': (['busy/down', 'stamp/after-down'], 1, [3, 1], HTTP_ERROR),
    'port_where_nothing_listens_then_a_good_one': (
        [CLOSED, 'stamp/after-closed'], 1, [3, 1], ('no connection: ',)),
    'garbage_then_a_good_one': (['garbage/garbage', 'stamp/after-garbage'], 1, [3, 1],
                                ('an answer that is no time-stamp reply',)),
    'stamps_another_signature_then_a_good_one': (
        ['other/other', 'stamp/after-other'], 1, [3, 1],
        ('the signature it stamped does not hold: ',)),
    'url_given_twice_asked_twice': (['busy/3/twice-given', 'busy/3/twice-given'], 1, [3, 1],
                                    HTTP_ERROR),
    'two_good_the_first_stamps_the_second_never_asked': (
        ['stamp/first', 'stamp/second'], 0, [1, 0], ()),
}
# The rows of the bounds, which timestamp_bounds_test.py runs (beside these:
# their tries at silent authorities are the real seconds Steady.HANG). Their
# times on the clock follow from STEP; a try that answers takes none.
BOUNDS = {
    # Each silent try given LIMIT, then cut, WAIT before the next.
    'silent_then_a_good_one_within_the_bound': (
        ['silent/silent', 'stamp/after-silent'], 1, [3, 1], ('no answer within 15 seconds',)),
    # 15 tries at the five failing quickly, over by 50; the first silent
    # one's three tries end at 105, the second's first try is given the 15
    # seconds left, and then the time is up.
    'every_one_failing_and_a_good_one_after_the_bound': (
        ['refuse/all', CLOSED, 'garbage/all', 'busy/all', 'other/all', 'silent/all-1',
         'silent/all-2', 'stamp/too-late'], None, [3, 3, 3, 3, 3, 3, 1, 0],
        ('HTTP status 500', 'an answer of type text/html'), {},
        ['(try 1 of 3): no answer within 15 seconds; the 120 seconds for timestamps are up\n']),
    # A try that would run past the bound is cut to the time left: the
    # second starts at 20 of 30.
    'try_cut_at_the_bound': (
        ['silent/cut', 'stamp/after-cut'], None, [2, 0], ('no answer within 15 seconds',),
        {'BOUND': 30}, ['(try 2 of 3): no answer within 10 seconds; the 30 seconds for '
                        'timestamps are up\n']),
    # An authority that streams for ever is passed over, its try within
    # timestamp.MEMORY (which osslsigncode 2.5 runs out of, 2.9 not).
    'streaming_for_ever_then_a_good_one': (['stream/stream', 'stamp/after-stream'], 1, [1, 1],
                                           (), {'TRIES': 1}),
}
# Stamped signatures that the release check refuses (an algorithm's
# identifier that is not the one allowed; a time outside the signer
# certificate's life): passed over.
REFUSED = {
    'token_signer_algorithm_lengthened': (['lengthened/lengthened', 'stamp/after-lengthened'],
                                          1, [3, 1], ('the signature it stamped does not hold: ',)),
    'stamp_dated_1990': (['dated-1990/dated', 'stamp/after-dated'], 1, [3, 1],
                         ('the signature it stamped does not hold: ',)),
    # A man in the middle's authority, self-signed, its certificate carrying
    # a program: no root of --sign-ca covers it.
    # (one try each, and time to spare: what is pinned is the verdict)
    'authority_the_roots_do_not_cover': (
        ['stranger/stranger', 'stamp/after-stranger'], 1, [1, 1],
        ('the release check refuses the stamped signature with the roots of --sign-ca, ',),
        {'TRIES': 1, 'BOUND': 120}),
}
# The build's clock, where a row sets it: the commit's time, long before
# any stamp the loopback authority makes now.
EARLY = {'build_time': lambda: COMMIT_TIME}
# name: the authorities' paths, each asked once; timestamp's names patched;
# what is said of the first.
NONE_HOLDS = {
    'authority_the_roots_do_not_cover_alone': (
        ['stranger/alone'], {}, 'the release check refuses the stamped signature with the roots '
        'of --sign-ca, {roots}: its signature: its timestamp: certificate 1 (claiming to be '
        'CN=Mevane test TSA'),
    'stamp_later_than_the_build_clock': (
        ['stamp/future'], EARLY, 'its token is dated 2'),
    'each_later_than_the_build_clock': (
        ['stamp/future-1', 'stamp/future-2'], EARLY, 'later than this machine\'s clock '
        '(2023-11-14T22:13:20+00:00) by more than its stated accuracy (1 s)'),
}


class AuthorityRows:
    """The authorities asked in the order given, each up to TRIES times,
    WAIT seconds apart, a try taking LIMIT seconds at most and the step
    BOUND seconds; the first whose stamped signature holds is kept, and no
    later one is asked; each failed try is said as it happens; when none
    stamps, the build fails naming each, and dist/ is as it was."""

    def row(self, paths, want, tries, reasons, bounds={}, says=()):
        name = self.id().rsplit('.test_', 1)[1]
        project, done, before, after, started, clock = A.build(name, paths, **bounds)
        urls = [A.url(p) for p in paths]
        said = STEP | bounds
        if want is None:
            self.assertEqual(done.status, 1, done.said)
            self.assertIn('build.sh: no authority timestamped the signature, so the build stops; '
                          'dist/ is unchanged:\n', done.err)
            self.assertEqual(after[0], before[0], 'dist/ changed')
            for url, n in zip(urls, tries):
                self.assertIn(f'\n  {url} (try {n} of {said["TRIES"]}): ' if n else
                              f'\n  {url}: not asked, the {said["BOUND"]} seconds for timestamps '
                              'were up', done.err)
        else:
            self.assertEqual(done.status, 0, done.said)
            self.assertIn(f'Timestamped Mevane.exe by {urls[want]} (try {tries[want]} of '
                          f'{said["TRIES"]}) at ',
                          done.out)
            self.assertTrue(verified_stamp(project))
            with zipfile.ZipFile(project.path('dist', 'Mevane.zip')) as z:
                self.assertEqual(z.read('Mevane.exe'), project.dist('Mevane.exe'))
        # In the order given, each as often as the row says (a URL given
        # twice is asked twice), and each failed try said.
        asked = [t['url'] for t in clock.tries]
        self.assertEqual(asked, [url for url, n in zip(urls, tries) for _ in range(n)])
        for path, url in dict(zip(paths, urls)).items():
            n = sum(t for p, t in zip(paths, tries) if p == path)
            failed = n - (paths[want] == path if want is not None else 0)
            said_failed = done.err.count(f'build.sh: no timestamp from {url} (try ')
            self.assertEqual(said_failed, failed, url)
            # Each try reached the authority (a hanging one's may be cut
            # before it reads the request).
            if path != CLOSED and not path.startswith(HANGING):
                self.assertEqual(A.authority.asked().count('/' + path), n, url)
        # On the step's clock: each try of an authority WAIT seconds after
        # the one before it ended; none starting at the bound or running past
        # it; a try given LIMIT seconds at most.
        start = clock.tries[0]['at']
        for one, two in zip(clock.tries, clock.tries[1:]):
            if one['url'] == two['url'] and urls.count(one['url']) == 1:
                self.assertEqual(two['at'] - one['at'],
                                 said['WAIT'] + (one['given'] if one['cut'] else 0), one['url'])
        for t in clock.tries:
            self.assertLess(t['at'], start + said['BOUND'])
            self.assertLessEqual(t['at'] + t['given'], start + said['BOUND'])
            self.assertLessEqual(t['given'], said['LIMIT'])
        if reasons:
            first = f'build.sh: no timestamp from {urls[0]} (try 1 of {said["TRIES"]}): '
            self.assertTrue(any(first + r in done.err for r in reasons), done.err)
        for words in says:
            self.assertIn(words, done.err)
        if paths[0].startswith('stream/'):
            tried = [c for c in started if c['argv'][1:2] == ['add']]
            self.assertEqual(len(tried), 2)
            for child in tried:
                self.assertLessEqual(child['maxrss'] << 10, timestamp.MEMORY)


# What osslsigncode says when it gets no timestamp, its standard error then
# its standard output, as 2.9 (OpenSSL's HTTP client: OpenSSL 3.0 here, 3.5
# on Debian 13, which names an error answer's content type instead of its
# status) and 2.5 (curl) word it, and the reason the build gives.
URL = 'http://127.0.0.1:36307/busy'
OUT_29 = f'PE checksum   : 000080DA\nConnecting to {URL}\nFailed\n'
ERR_29 = (f'\nHTTP failure: Failed to get data from {URL}\nRFC 3161 timestamping failed\n'
          'Use the "-t" option to add the Authenticode Time-Stamp Authority or choose another one '
          'RFC3161 Time-Stamp Authority\nUnable to set unauthenticated attributes\n')
TAIL_25 = ('RFC 3161 timestamping failed\nUse the "-t" option to add the Authenticode Time-Stamp '
           'Authority or choose another one RFC3161 Time-Stamp Authority\nFailed\n')
NOT_A_REPLY = ('4080571FC87F0000:error:068000A8:asn1 encoding routines:asn1_check_tlen:wrong tag:'
               '../crypto/asn1/tasn_dec.c:1215:\n')
EXCHANGE = ('40F06B2EAD7F0000:error:1E800067:HTTP routines:OSSL_HTTP_REQ_CTX_exchange:error '
            'receiving:../crypto/http/http_client.c:923:server=http://127.0.0.1:36307\n')
SAID = {
    '2_9_error_status': (
        ERR_29 + '40F06B2EAD7F0000:error:1E800069:HTTP routines:parse_http_line1:received error:'
        '../crypto/http/http_client.c:473:code=503, reason=busy, try again later\n' + EXCHANGE
        + OUT_29, 'HTTP status 503 (busy, try again later)'),
    '2_9_error_answer_openssl_3_5': (
        ERR_29 + '40E7D1B2C37F0000:error:1E800070:HTTP routines:OSSL_HTTP_REQ_CTX_nbio:unexpected '
        'content type:../crypto/http/http_client.c:697:expected=application/timestamp-reply, '
        'actual=text/html;charset=utf-8\n' + EXCHANGE + OUT_29,
        'an answer of type text/html;charset=utf-8, not a time-stamp reply'),
    '2_9_no_reply': (f'Failed to convert timestamp reply from {URL}\n' + NOT_A_REPLY + ERR_29[1:]
                     + OUT_29, 'an answer that is no time-stamp reply'),
    '2_9_refused': (
        ERR_29 + '403013D4BF7F0000:error:8000006F:system library:BIO_connect:Connection refused:'
        '../crypto/bio/bio_sock2.c:117:calling connect()\n403013D4BF7F0000:error:10000067:BIO '
        'routines:BIO_connect:connect error:../crypto/bio/bio_sock2.c:119:\n' + OUT_29,
        'no connection: Connection refused'),
    '2_9_no_such_host': (
        ERR_29 + '40908B345B7F0000:error:10080002:BIO routines:BIO_lookup_ex:system lib:'
        '../crypto/bio/bio_addr.c:746:Name or service not known\n' + OUT_29,
        'no connection: Name or service not known'),
    '2_9_tls': (
        ERR_29 + '401053C6257F0000:error:0A00010B:SSL routines:ssl3_get_record:wrong version '
        'number:../ssl/record/ssl3_record.c:350:\n' + EXCHANGE + OUT_29,
        'no TLS connection: wrong version number'),
    '2_5_error_status': (f'\nFailed to convert timestamp reply from {URL}; HTTP status 503\n'
                         + NOT_A_REPLY + TAIL_25, 'HTTP status 503'),
    '2_5_no_reply': (f'\nFailed to convert timestamp reply from {URL}; HTTP status 200\n'
                     + NOT_A_REPLY + TAIL_25, 'an answer that is no time-stamp reply'),
    '2_5_refused': (f"\nCURL failure: Couldn't connect to server {URL}\n" + TAIL_25,
                    "no connection: Couldn't connect to server"),
    '2_5_no_such_host': ("\nCURL failure: Couldn't resolve host name http://timestamp.invalid/\n"
                         + TAIL_25, "no connection: Couldn't resolve host name"),
    '2_5_tls': (f'\nCURL failure: SSL connect error {URL}\nRFC 3161 timestamping failed\n'
                '40B9D8E7DA7F0000:error:0A000197:SSL routines:SSL_shutdown:shutdown while in '
                'init:../ssl/ssl_lib.c:2242:\nFailed\n', 'no connection: SSL connect error'),
    'anything_else': ('Unable to open output file\nFailed\n\n',
                      'osslsigncode failed: Unable to open output file'),
    # The authority's reason is its own text: printed harmlessly, and short.
    'reason_of_the_authoritys_own': (
        ERR_29 + 'X:error:1E800069:HTTP routines:parse_http_line1:received error:x.c:473:code=503,'
        ' reason=\x1b]0;owned\x07' + 'x' * 400 + '\n' + OUT_29,
        'HTTP status 503 (?]0;owned?' + 'x' * 273 + '...'),
}


@rows(dict(ROWS, **REFUSED))
class Authorities(AuthorityRows, unittest.TestCase):
    pass


@rows(NONE_HOLDS)
class NoneHolds(unittest.TestCase):
    """Stamps the release check refuses with the roots of --sign-ca, or dated
    later than the build's clock: each authority passed over, named with
    why, and dist/ left as it was when none holds."""

    def row(self, paths, patched, reason):
        name = self.id().rsplit('.test_', 1)[1]
        project, done, before, after, *_ = A.build(name, paths, TRIES=1, BOUND=120, **patched)
        self.assertEqual(done.status, 1, done.said)
        self.assertEqual(after[0], before[0], 'dist/ changed')
        self.assertIn('build.sh: no authority timestamped the signature, so the build stops; '
                      'dist/ is unchanged:\n', done.err)
        for path in paths:
            self.assertIn(f'\n  {A.url(path)} (try 1 of 1): ', done.err)
            self.assertEqual(A.authority.asked().count('/' + path), 1, path)
        first = f'build.sh: no timestamp from {A.url(paths[0])} (try 1 of 1): '
        said = [line for line in done.err.splitlines() if line.startswith(first)]
        self.assertEqual(len(said), 1, done.err)
        self.assertIn(reason.format(roots=A.roots), said[0])


class Roots(unittest.TestCase):
    """The roots the signature made is judged by before any authority is
    asked: those of --sign-ca, else the system's CA bundle."""

    def refused_once(self, name, options, roots):
        project, done, before, after, *_ = A.build(name, ['stamp/' + name], options, BOUND=120)
        self.assertEqual(done.status, 1, done.said)
        self.assertEqual(after[0], before[0], 'dist/ changed')
        self.assertIn(f'build.sh: the release check refuses the signature made with {roots}, so '
                      'no authority was asked: ', done.err)
        self.assertIn('Name the root its chain leads to with --sign-ca ROOTS.pem; dist/ is '
                      'unchanged', done.err)
        self.assertEqual(done.err.count('build.sh: '), 1, done.err)
        self.assertNotIn('/stamp/' + name, A.authority.asked())

    def test_a_signer_the_roots_named_do_not_cover_said_once(self):
        self.refused_once('other-roots', A.signing + ('--sign-ca', A.authority.cert),
                          f'the roots of --sign-ca, {A.authority.cert}')

    def test_the_system_bundle_without_sign_ca(self):
        self.refused_once('no-roots', A.signing, 'the system\'s CA bundle '
                          f'({signature.SYSTEM_BUNDLE}), as no --sign-ca names others')

    def test_the_system_bundle_is_what_is_trusted_without_sign_ca(self):
        with mock.patch.object(signature, 'SYSTEM_BUNDLE', A.roots):
            project, done, *_ = A.build('bundle-holding-the-roots', ['stamp/bundle'], A.signing,
                                        BOUND=120)
        self.assertEqual(done.status, 0, done.said)
        self.assertTrue(verified_stamp(project))


@rows(SAID)
class Failure(unittest.TestCase):
    """timestamp.failure: osslsigncode's messages read into a reason."""

    def row(self, said, reason):
        self.assertEqual(timestamp.failure(said), reason)


def token_stating(accuracy, at=datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)):
    """A token's DER in base64, dated at, its TSTInfo stating accuracy (None: none); no key
    signs it, which later_than_clock does not ask."""
    info = tsp.TSTInfo({'version': 'v1', 'policy': '1.2.3.4.1', 'serial_number': 1,
                        'gen_time': at, 'message_imprint': {
                            'hash_algorithm': {'algorithm': 'sha256'}, 'hashed_message': bytes(32)},
                        **({'accuracy': accuracy} if accuracy is not None else {})})
    signed = cms.SignedData({'version': 'v3', 'digest_algorithms': [], 'signer_infos': [],
                             'encap_content_info': {'content_type': 'tst_info', 'content': info}})
    return base64.b64encode(cms.ContentInfo({'content_type': 'signed_data',
                                             'content': signed}).dump()).decode()


DAY = 86400
STAMPED = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc).timestamp()


@rows({
    # clock: seconds before the stamp; what is said (None: kept).
    'within_its_accuracy': ({'seconds': 1, 'millis': 500}, 1.5, None),
    'beyond_its_accuracy': ({'seconds': 1, 'millis': 500}, 1.6, 'its stated accuracy (1.5 s)'),
    'an_accuracy_of_days': ({'seconds': 30 * DAY}, 29 * DAY, 'the 60 s allowed of its stated '
                            'accuracy, which is more'),
    'an_accuracy_past_any_float': ({'seconds': 10 ** 400}, DAY, 'the 60 s allowed'),
    'an_accuracy_of_more_digits_than_python_prints': ({'seconds': 10 ** 5000}, DAY, 'the 60 s'),
    # A negative accuracy would refuse a stamp of the past as one of the future.
    'negative_seconds': ({'seconds': -DAY}, -1, 'states an accuracy that is none'),
    'negative_micros': ({'micros': -1}, -1, 'states an accuracy that is none'),
    'millis_of_a_day': ({'millis': DAY * 1000}, DAY - 1, 'states an accuracy that is none'),
})
class LaterThanClock(unittest.TestCase):
    """timestamp.later_than_clock on tokens stating odd accuracies, none ending in a traceback."""

    def row(self, accuracy, ahead, said):
        found = timestamp.later_than_clock(token_stating(accuracy), STAMPED - ahead)
        if said is None:
            self.assertIsNone(found)
        else:
            self.assertIn(said, found or '')


class Holds(unittest.TestCase):
    """timestamp.holds: the stamped signature is the one made, with one
    RFC 3161 timestamp added; anything else is said."""

    @classmethod
    def setUpClass(cls):
        cls.top = tempfile.mkdtemp(prefix='holds.')
        at = lambda name: os.path.join(cls.top, name)  # noqa: E731
        tiny_pe.make(at('a'))
        with open(at('b'), 'wb') as f:
            f.write(tiny_pe.image() + b'another file')
        tool('openssl', 'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
             '-nodes', '-days', '2', '-subj', '/CN=Another signer', '-keyout', at('key2'),
             '-out', at('cert2'))
        for out, exe, cert, key, digest in (('signed', 'a', A.cert, A.key, 'sha256'),
                                            ('other-file', 'b', A.cert, A.key, 'sha256'),
                                            ('other-signer', 'a', at('cert2'), at('key2'),
                                             'sha256'),
                                            ('other-digest', 'a', A.cert, A.key, 'sha384')):
            tool('osslsigncode', 'sign', '-certs', cert, '-key', key, '-h', digest,
                 '-in', at(exe), '-out', at(out))
        tool('osslsigncode', 'add', '-ts', A.url('stamp/holds'), '-h', 'sha256',
             '-in', at('signed'), '-out', at('stamped'))
        cls.facts = {name: signature.holds(at(name))
                     for name in ('signed', 'other-file', 'other-signer', 'other-digest')}
        cls.at = staticmethod(at)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.top, ignore_errors=True)

    def test_the_signature_made_with_a_timestamp(self):
        said = timestamp.holds(self.facts['signed'], self.at('stamped'), A.roots)
        self.assertRegex(said, r'^at \d{4}-\d\d-\d\dT[0-9:]{8}\+00:00, its token signed by '
                               r'CN=Mevane test TSA$')

    def test_the_check_refuses_an_authority_the_roots_do_not_cover(self):
        # The man in the middle's stamp, as a release would carry it, before
        # the release check with --signer and --ca.
        stamped = self.at('stamped-by-a-stranger')
        tool('osslsigncode', 'add', '-ts', A.url('stranger/holds'), '-h', 'sha256',
             '-in', self.at('signed'), '-out', stamped)
        trust = signature.Trust(self.facts['signed']['signer']['sha256'], A.roots)
        with tempfile.TemporaryDirectory() as work, captured(), self.assertRaises(Refused) as e:
            signature.examine('Mevane.exe', stamped, trust, work)
        self.assertIn('its timestamp: certificate 1 (claiming to be CN=Mevane test TSA): no key '
                      'covers its bytes', str(e.exception))

    def test_later_than_the_clock_by_more_than_its_accuracy(self):
        stamp = signature.holds(self.at('stamped'))['timestamp']
        made = datetime.datetime.fromisoformat(stamp['time']).timestamp()
        # The loopback authority's tokens state an accuracy of 1 second.
        for now, later in ((made + 60, False), (made, False), (made - 1, False),
                           (made - 1.5, True), (made - 86400, True)):
            with self.subTest(now=now - made):
                said = timestamp.later_than_clock(stamp['token'], now)
                self.assertEqual(said is not None, later, said)

    def test_refused(self):
        for before, stamped, reason in (
                ('signed', 'signed', 'the stamped signature carries no timestamp'),
                ('other-signer', 'stamped', 'another signer than the signature made'),
                ('other-digest', 'stamped', 'another digest algorithm than the signature made'),
                ('other-file', 'stamped', 'another file digest than the signature made')):
            with self.subTest(before=before, stamped=stamped):
                with self.assertRaises(Refused) as e:
                    timestamp.holds(self.facts[before], self.at(stamped), A.roots)
                self.assertIn(reason, str(e.exception))


if __name__ == '__main__':
    unittest.main()
