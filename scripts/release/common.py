"""What the release check and the build share."""

import collections
import contextlib
import functools
import os
import re
import resource
import shutil
import signal
import ssl
import struct
import subprocess
import termios

# What a step may take: a tool or a decoder that takes longer, or more memory, is stopped.
STEP_SECONDS = 20
STEP_MEMORY = 1 << 30
SCRIPTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO = os.path.dirname(SCRIPTS)
# The tools the build and the check run are the system's, those its packages installed, not a
# wrapper that comes first on the caller's PATH.
SYSTEM_PATH = '/usr/bin:/bin'


class Refused(Exception):
    """The release is not the build of its commit, or cannot be checked."""


# Roots a publisher trusts: Debian's whole CA bundle is some 200 KiB.
MAX_ROOTS = 16 << 20


def pem_certificates(path):
    """Why path is not a file of PEM certificates, as OpenSSL loads the roots that osslsigncode and
    `openssl ts` are given (-CAfile): every PEM block read, at least one certificate; None where it
    is one. Read by OpenSSL through Python's ssl, in this process, and bounded by its size."""
    if not os.path.isfile(path):  # a pipe would never end the read
        return 'no such file' if not os.path.exists(path) else 'not a regular file'
    if not os.access(path, os.R_OK):
        return 'cannot be read'
    if os.path.getsize(path) > MAX_ROOTS:
        return f'{os.path.getsize(path)} bytes, more than any file of roots ({MAX_ROOTS} at most)'
    try:
        ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT).load_verify_locations(cafile=path)
    except (ssl.SSLError, OSError, ValueError) as e:
        return f'OpenSSL reads no PEM certificates there ({shown(getattr(e, "reason", None) or e)})'
    return None


def shown(text, limit=160):
    """Outside text as it may be printed: at most limit characters of printable ASCII, anything else
    (a terminal's escape sequences, bytes that are not UTF-8) as "?"."""
    text = text.decode('utf-8', 'replace') if isinstance(text, bytes) else str(text)
    cut = '...' if len(text) > limit else ''
    return ''.join(c if ' ' <= c <= '~' else '?' for c in text[:limit]) + cut


def shown_lines(text, most=None):
    """A tool's words as they may be printed: its first `most` lines (None: all), each as shown()
    prints it, tabs as spaces, at most 400 characters."""
    return '\n'.join(shown(line.expandtabs(), 400) for line in text.splitlines()[:most])


def listed(lines, what='more'):
    """The first ten of lines, then how many more, one to a line."""
    more = [f'  and {len(lines) - 10} {what}'] if len(lines) > 10 else []
    return '\n'.join(lines[:10] + more)


def run(*args, timeout=None, bounded=False, memory=STEP_MEMORY, terminal=False, input=None,
        binary=False, **kwargs):
    """Runs a command, its output captured (as text, undecodable bytes replaced, unless binary).
    bounded: it runs within timeout (STEP_SECONDS by default) and memory, in a process group of its
    own, and a command that runs over is ended with all it started; CompletedProcess.returncode is
    then None. terminal: it stays in the caller's process group and keeps its standard input, so
    that it can ask at the terminal."""
    text = {} if binary else {'text': True, 'errors': 'replace'}
    if not bounded:
        return subprocess.run(args, capture_output=True, timeout=timeout, input=input, **text,
                              **kwargs)
    # A prompt's tool that is stopped leaves the terminal as it found it.
    tty = terminal and os.isatty(0) and termios.tcgetattr(0)
    child = subprocess.Popen(
        args, stdin=None if terminal else subprocess.PIPE if input is not None else
        subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        start_new_session=not terminal, **text, **kwargs,
        preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (memory, memory)))
    try:
        out, err = child.communicate(input, timeout=timeout or STEP_SECONDS)
        status = child.returncode
    except subprocess.TimeoutExpired:
        out, err, status = '', f'stopped after {timeout or STEP_SECONDS} seconds', None
        out, err = (out.encode(), err.encode()) if binary else (out, err)
    finally:
        if terminal:
            child.kill()
            child.wait()
            if tty:
                termios.tcsetattr(0, termios.TCSADRAIN, tty)
        else:
            end_group(child)
        # Not read to their end: a process that left the group may hold them.
        for stream in filter(None, (child.stdin, child.stdout, child.stderr)):
            stream.close()
    return subprocess.CompletedProcess(args, status, out, err)


def end_group(child):
    """Ends a child started in a session of its own, with all still in its group, and reaps it."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(child.pid, signal.SIGKILL)
    child.wait()


def last_words(done, limit=300):
    """What a failed command said, for a refusal: the reasons OpenSSL and osslsigncode give ("Verify
    error: ..."), else its last lines, printable."""
    text = (done.stderr or '') + '\n' + (done.stdout or '')
    lines = [line.strip() for line in text.splitlines()
             if line.strip() and not line.startswith('Using configuration from')]
    reasons = []
    for line in lines:
        m = re.search(r'(?:Verify error|Error)\s*:\s*(.+)$', line)
        if m and m[1] not in reasons:
            reasons.append(m[1])
    said = reasons or lines[-3:]
    return shown(' / '.join(said), limit) if said else 'no message'


def quiet_python():
    """No Python started from here sees the caller's PYTHON* variables, and none writes bytecode."""
    for name in [n for n in os.environ if n.startswith('PYTHON')]:
        del os.environ[name]
    os.environ['PYTHONDONTWRITEBYTECODE'] = '1'


def git_command(repo, *args):
    """git in repo, of the objects as stored (no replace ref), running no hook, fsmonitor or gpg."""
    return ('git', '-C', repo, '--no-replace-objects', '-c', 'advice.graftFileDeprecated=false',
            '-c', 'core.fsmonitor=false', '-c', 'core.hooksPath=/dev/null', '-c',
            'log.showSignature=false', *args)


PE = collections.namedtuple('PE', 'dos size signature machine characteristics magic directories '
                            'table_offset table_size')


def pe_header(f):
    """A PE file's headers (f, binary): dos, whether it begins with "MZ"; from the offset at 0x3C
    through the certificate table's entry (PE32+), size, how many of those 176 bytes it has, and
    the fields, 0 past them."""
    head = f.read(64)
    dos = len(head) == 64 and head[:2] == b'MZ'
    if dos:
        f.seek(struct.unpack_from('<I', head, 60)[0])
    header = f.read(176) if dos else b''
    return PE(dos, len(header), *struct.unpack('<4sH16xHH106xI32xII', header.ljust(176, b'\0')))


def package_version(*packages):
    """The installed version of each Debian package, as packages.sh tells it ("not installed", or
    "unknown" without dpkg): one string for one package, else a list in their order."""
    lines = {}
    if shutil.which('dpkg-query'):
        for line in run('dpkg-query', '-W', '-f=${Package} ${db:Status-Status} ${Version}\\n',
                        *packages).stdout.splitlines():
            name, status, version = (line.split(' ', 2) + ['', ''])[:3]
            if status == 'installed':
                lines.setdefault(name.split(':')[0], version)
    versions = [lines.get(p, 'not installed') if shutil.which('dpkg-query') else 'unknown'
                for p in packages]
    return versions[0] if len(packages) == 1 else versions


@functools.cache
def offline():
    """The prefix that runs a command without the network, where this system lets a process make a
    network namespace; () where it does not."""
    isolate = ('unshare', '--net') if os.geteuid() == 0 else \
        ('unshare', '--map-current-user', '--net')
    return isolate if run(*isolate, 'true').returncode == 0 else ()
