"""build.sh's command line: the options, read into Options, and the files they name, checked before
anything is built. Usage errors are exit status 2, inputs that cannot be used 1; both say what is
wrong and repeat no PIN."""

import os
import re
import urllib.parse

from .common import pe_header, pem_certificates

USAGE = ('usage: ./build.sh [--player RUFFLE.EXE --swf GAME.SWF] '
         '[--sign-cert CERT.pem --sign-key KEY.pem|pkcs11:URI [--sign-pkcs11-module MODULE.so] '
         '[--sign-pass-file FILE] | --sign-attach SIGNED] [--sign-timestamp-url URL]... '
         '[--sign-ca ROOTS.pem]')
OPTIONS = {'--player': 'player', '--swf': 'swf', '--sign-cert': 'cert', '--sign-key': 'key',
           '--sign-pass-file': 'pass_file', '--sign-pkcs11-module': 'module',
           '--sign-attach': 'attach', '--sign-timestamp-url': 'timestamp_urls', '--sign-ca': 'ca'}
PIN_WORDS = {
    'pin-value': 'holds the PIN (pin-value=), which every user of this machine could read while '
                 'the build runs. Take pin-value out of the URI, and give the PIN in a file with '
                 '--sign-pass-file, or type it when asked',
    'pin-source': 'names a file for the PIN (pin-source=), which build.sh does not pass on. Take '
                  'pin-source out of the URI, and give that file with --sign-pass-file instead, '
                  'or type the PIN when asked'}
CONTROL = r'[\s\x00-\x1f\x7f]'


class Stop(Exception):
    """Ends the build: the message, and the exit status."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


def usage(message):
    return Stop(f'build.sh: {message}\n{USAGE}', 2)


def fail(message):
    return Stop(f'build.sh: {message}')


class Options:
    def __init__(self):
        self.__dict__.update(dict.fromkeys(OPTIONS.values(), ''), timestamp_urls=[])

    @property
    def token(self):
        """The key's PKCS#11 URI, when the key is on a token."""
        return self.key if self.key[:7].lower() == 'pkcs11:' else ''


def pin_in(argument):
    """The PIN attribute (pin-value, pin-source) the argument has, read as RFC 7512 reads a URI."""
    names = {urllib.parse.unquote(part.split('=', 1)[0]).strip().lower()
             for part in re.split(r'[;?&:]', argument) if '=' in part}
    return next((name for name in PIN_WORDS if name in names), None)


def parse(argv):
    # A token's PIN never goes on a command line (every user sees those through ps): a URI that
    # holds it is refused wherever it was typed, and the refusal does not repeat it.
    for name in filter(None, map(pin_in, argv)):
        raise fail(f'--sign-key: this PKCS#11 URI {PIN_WORDS[name]}')
    o, args = Options(), list(argv)
    while args:
        option = args.pop(0)
        if option not in OPTIONS:
            raise usage(f'\'{option}\' is not an option')
        if not args:
            raise usage(f'{option} needs a value after it')
        value = args.pop(0)
        if value == '':
            raise usage(f'{option} was given an empty value')
        if option == '--sign-timestamp-url':
            o.timestamp_urls.append(value)
        else:
            setattr(o, OPTIONS[option], value)
    url = next((u for u in o.timestamp_urls
                if not re.fullmatch(rf'https?://((?!{CONTROL}).)+', u)), '')
    for broken, kind, message in (
            (o.attach and (o.cert or o.key), usage, '--sign-attach brings a signature made '
             'elsewhere; it goes with neither --sign-cert nor --sign-key'),
            (o.player and not o.swf, fail, '--player needs --swf as well'),
            (o.swf and not o.player, fail, '--swf needs --player as well'),
            (o.cert and not o.key, fail, '--sign-cert needs --sign-key as well'),
            (o.key and not o.cert, fail, '--sign-key needs --sign-cert as well'),
            (o.pass_file and not o.key, fail, '--sign-pass-file needs --sign-key'),
            (o.token and not o.module, fail, f'--sign-key {o.token}: a PKCS#11 URI needs '
             '--sign-pkcs11-module, the token\'s or the HSM\'s PKCS#11 module (MODULE.so)'),
            (o.module and not o.token, fail, '--sign-pkcs11-module needs --sign-key with the '
             'PKCS#11 URI of the key (pkcs11:...)'),
            (o.timestamp_urls and not (o.cert or o.attach), fail, '--sign-timestamp-url needs '
             '--sign-cert and --sign-key, or --sign-attach'),
            (o.ca and not (o.cert or o.attach), fail, '--sign-ca names the roots that the '
             'signature and its timestamps are judged by; it needs --sign-cert and --sign-key, '
             'or --sign-attach'),
            (url, usage, f'--sign-timestamp-url {repr(url) if re.search(CONTROL, url) else url}: '
             'not an http:// or https:// address')):
        if broken:
            raise kind(message)
    # Made absolute from the folder build.sh was started in (as the caller's shell names it, where
    # that is this folder), paths stay right once the build moves to the repository, and one that
    # begins with "-" is never taken for an option. A URI is no path.
    here = os.environ.get('PWD', '')
    here = here if here.startswith('/') and os.path.isdir(here) and \
        os.path.samefile(here, '.') else os.getcwd()
    for name in ('player', 'swf', 'cert', 'key', 'pass_file', 'module', 'attach', 'ca'):
        if getattr(o, name) and not (name == 'key' and o.token):
            setattr(o, name, os.path.join(here, getattr(o, name)))
    return o


def check_file(option, path):
    """A readable regular file, or a clear word on what it is instead."""
    for broken, what in ((not os.path.exists(path), 'no such file'),
                         (os.path.isdir(path), 'is a folder, not a file'),
                         (not os.path.isfile(path), 'not a regular file'),
                         (not os.access(path, os.R_OK), 'cannot be read')):
        if broken:
            raise fail(f'{option} {path}: {what}')


def check_player(path):
    """An x86-64 Windows executable image, not a DLL, with a PE32+ optional header."""
    check_file('--player', path)
    with open(path, 'rb') as f:
        pe = pe_header(f)
    for broken, what in (
            (not pe.dos, 'not a Windows executable (no MZ header)'),
            (pe.size < 26 or pe.signature != b'PE\0\0', 'not a Windows executable (no PE header)'),
            (pe.machine != 0x8664,
             f'not an x86-64 Windows executable (machine type 0x{pe.machine:04x})'),
            (pe.characteristics & 0x2000, 'a DLL, not an executable'),
            (not pe.characteristics & 0x0002, 'not marked as an executable image'),
            (pe.magic != 0x20b, 'not a PE32+ (64-bit) executable')):
        if broken:
            raise fail(f'--player {path}: {what}')


def read(argv):
    """The options, their files checked; Stop for anything wrong."""
    o = parse(argv)
    if o.player:
        check_player(o.player)
        check_file('--swf', o.swf)
        with open(o.swf, 'rb') as f:
            if f.read(3) not in (b'FWS', b'CWS', b'ZWS'):
                raise fail(f'--swf {o.swf}: not an SWF file (it does not begin with FWS, CWS '
                           'or ZWS)')
    for option, name, wanted in (('--sign-cert', 'cert', True), ('--sign-key', 'key', not o.token),
                                 ('--sign-pkcs11-module', 'module', o.token),
                                 ('--sign-pass-file', 'pass_file', True),
                                 ('--sign-attach', 'attach', True),
                                 ('--sign-ca', 'ca', True)):
        if wanted and getattr(o, name):
            check_file(option, getattr(o, name))
    # The roots read as the release check reads its --ca, by the same function.
    why = o.ca and pem_certificates(o.ca)
    if why:
        raise fail(f'--sign-ca {o.ca}: not a file of PEM certificates ({why})')
    return o
