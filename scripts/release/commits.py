"""The commit a release names: whether the repository the caller trusts publishes it (a branch
or tag of the remote, as the remote itself answers, or a local branch, the caller's own trust),
and its rebuild. Every git command here ignores replace objects and grafts."""

import os
import pathlib
import pwd
import re
import subprocess
import tempfile

from . import files
from .common import (REPO, SYSTEM_PATH, Refused, end_group, git_command, last_words, run, shown,
                     shown_lines)

# A remote that has not answered in time is taken as unreachable; a rebuild, stopped.
REMOTE_SECONDS = 60
BUILD_SECONDS = 3600
GIT_ENV = {k: v for k, v in os.environ.items() if not k.startswith('GIT_')}
# git and what it runs (ssh for a remote) are the system's. No replace objects, and no grafts
# either: a graft file in the clone could give a commit of no branch a published parent.
GIT_ENV.update(PATH=SYSTEM_PATH, GIT_NO_REPLACE_OBJECTS='1', GIT_GRAFT_FILE=os.devnull,
               GIT_TERMINAL_PROMPT='0', GIT_ASKPASS='/bin/false', SSH_ASKPASS='/bin/false',
               GIT_SSH_COMMAND='ssh -o BatchMode=yes')
# The rebuilds of this run, by commit: (launcher, BUILDINFO); and the folders made outside the
# run's own, to remove at its end.
REBUILT = {}
FOLDERS = []
FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC


def git(repo, *args, env=GIT_ENV, **kwargs):
    return run(*git_command(repo, *args), env=env, **kwargs)


def clone(repo):
    """Refuses a repo that is no git clone, and one that git will not read, in git's own words (a
    clone that belongs to another user, say, or whose HEAD is broken): the rebuild takes its
    commits from there. No GIT_* variable of the caller's leads git elsewhere (GIT_DIR naming an
    empty folder, say)."""
    # Without a .git of its own, git would take a repository of a folder above for this one's.
    if not os.path.lexists(os.path.join(repo, '.git')):
        raise Refused(f'{shown(repo, 400)} is not a git clone of the launcher\'s sources, which '
                      'the rebuild needs')
    done = git(repo, 'rev-parse', '--git-dir', bounded=True)
    if done.returncode == 0:
        return
    raise Refused(f'git will not read {shown(repo, 400)}, the clone whose commits are rebuilt. '
                  'git says:\n' + shown_lines(done.stderr.strip(), 20))


def _fetch_advice(repo, remote, shallow):
    repo, remote = shown(repo, 400), shown(remote)
    what = (f'the release\'s tag (git -C {repo} fetch --depth 1 {remote} tag TAG) or the whole '
            f'history (git -C {repo} fetch --unshallow --tags {remote})') if shallow else \
        f'the branches and tags of {remote} (git -C {repo} fetch --tags {remote})'
    return f'fetch {what}, then run this again'


def _remote_refs(repo, remote):
    """(refs, None): the branches and tags that the remote itself has, as (ref, commit id) with
    annotated tags peeled; (None, why) when it cannot be asked."""
    done = run('timeout', '-k', '5', str(REMOTE_SECONDS),
               *git_command(repo, 'ls-remote', '--heads', '--tags', remote), env=GIT_ENV,
               stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        return None, ('it did not answer within %d seconds' % REMOTE_SECONDS
                      if done.returncode == 124 else last_words(done))
    # An annotated tag is listed twice: the tag, then ^{}, its commit.
    refs = {ref.removesuffix('^{}'): oid
            for oid, _, ref in (line.partition('\t') for line in done.stdout.splitlines())}
    return sorted(refs.items()), None


def published(commit, remote, repo=REPO):
    """Says who publishes the commit and returns its time (as build.sh dates a build); refuses a
    commit that neither the remote nor a local branch holds."""
    shallow = git(repo, 'rev-parse', '--is-shallow-repository').stdout.strip() == 'true'
    # An id of the other hash's length would be taken for a ref's name.
    form = git(repo, 'rev-parse', '--show-object-format').stdout.strip() or 'sha1'
    # The clone's folder, as it may be printed.
    here = shown(repo, 400)
    if len(commit) != {'sha1': 40, 'sha256': 64}.get(form, 40):
        raise Refused(f'BUILDINFO names {commit}, which is no {form} object id, as the commits '
                      f'of {here} have')
    kind = git(repo, 'cat-file', '-t', commit)
    if kind.returncode:
        where = f'{here}, a shallow clone that holds only part of the history' if shallow else here
        raise Refused(f'commit {commit} is not in {where}: {_fetch_advice(repo, remote, shallow)}')
    if kind.stdout.strip() != 'commit':
        raise Refused(f'BUILDINFO names {commit}, which is a {shown(kind.stdout.strip())} object, '
                      'not a commit; build.sh records the commit itself')
    url = git(repo, 'remote', 'get-url', remote)
    if url.returncode:
        raise Refused(f'{here} has no remote called {shown(remote)}, the repository whose '
                      'branches and tags count as published; name it with --remote NAME')
    refs, why = _remote_refs(repo, remote)
    holders, missing = [], 0
    for ref, oid in refs or []:
        if git(repo, 'cat-file', '-e', oid + '^{commit}').returncode:
            missing += 1
        elif oid == commit or git(repo, 'merge-base', '--is-ancestor', commit, oid).returncode == 0:
            holders.append('branch ' + shown(ref[11:]) if ref.startswith('refs/heads/')
                           else 'tag ' + shown(ref[10:]))
    # A user name and password in the address are not shown.
    source = f'{shown(remote)} ({shown(re.sub(r"//[^/@]*@", "//", url.stdout.strip()))})'
    if holders:
        print(f'Commit {commit} is published by {source}: on {", ".join(holders[:5])}'
              + (f' and {len(holders) - 5} more' if len(holders) > 5 else ''))
    else:
        local = [shown(b) for b in git(repo, 'for-each-ref', '--contains', commit,
                                       '--format=%(refname:short)', 'refs/heads').stdout.split()]
        asked = f'{source} could not be asked ({why})' if refs is None else \
            f'no branch or tag of {source} holds it'
        if not local:
            raise Refused(f'commit {commit} is not published: {asked}' + (
                f' as far as this clone knows ({missing} of its refs are not fetched here)'
                if missing else '') + ', and no local branch holds it either. Nothing of it was '
                'run. If the release comes from a published branch or tag, '
                + _fetch_advice(repo, remote, shallow))
        print(f'Commit {commit} is on your local branch {", ".join(local[:5])}, but {asked}: it '
              'counts as published only because you keep that branch yourself')
    time = git(repo, 'log', '-1', '--format=%ct', commit).stdout.strip()
    return int(time) if time.isdigit() else None


def _isolation():
    """The prefix that gives the rebuild no network and a PID namespace of its own (everything it
    starts ends with it), as far as this system allows, and what it gives."""
    user = () if os.geteuid() == 0 else ('--map-current-user',)
    for extra, said in ((('--pid', '--fork', '--kill-child'), ', and every process it starts '
                         'ended with it'), ((), '')):
        prefix = ('unshare', *user, '--net', *extra)
        probe = run(*prefix, 'true')
        if probe.returncode == 0:
            return prefix, 'without the network' + said
    return (), ('with the network, as this system lets no process here make a network '
                f'namespace ({last_words(probe)})')


def _check_out(commit, source, repo):
    """Makes `source` a repository of its own that holds the commit's objects alone, taken from
    repo by object id (objects a partial clone lacks fetched first, as git fetches them for a
    diff), and checks the commit out there by its id alone, with git configured by nobody;
    refuses unless HEAD is then the commit and the work tree its tree."""
    def step(at, env, *args, **kwargs):
        done = git(at, *args, env=env, **kwargs)
        if done.returncode:
            raise Refused(f'commit {commit} cannot be checked out for the rebuild: git {args[0]}: '
                          f'{last_words(done, 400)}')
        return done.stdout.strip()
    fetch = ('diff-tree', '-r', '--shortstat', step(repo, GIT_ENV, 'hash-object', '-t', 'tree',
                                                    os.devnull), commit)
    done = run('timeout', '-k', '5', str(REMOTE_SECONDS), *git_command(repo, *fetch), env=GIT_ENV,
               stdin=subprocess.DEVNULL)
    if done.returncode:
        raise Refused(f'{shown(repo, 400)} lacks files of commit {commit}, and git could not fetch '
                      f'them ({last_words(done)}): fetch them (git -C {shown(repo, 400)} '
                      f'{" ".join(fetch)}), then run this again')
    # No system or global settings, attributes (so filters), hooks or home.
    nobodys = dict({k: v for k, v in GIT_ENV.items() if k != 'XDG_CONFIG_HOME'},
                   GIT_CONFIG_NOSYSTEM='1', GIT_ATTR_NOSYSTEM='1', HOME=os.devnull)
    os.makedirs(source)
    step(source, nobodys, 'init', '-q', '--template=', '--object-format='
         + step(repo, GIT_ENV, 'rev-parse', '--show-object-format'))
    objects = step(repo, GIT_ENV, 'rev-list', '--objects', '--no-object-names', '--no-walk', commit)
    with tempfile.TemporaryFile() as pack:
        subprocess.run(git_command(repo, 'pack-objects', '-q', '--stdout'), input=objects.encode(),
                       stdout=pack, stderr=subprocess.DEVNULL, env=GIT_ENV)
        pack.seek(0)
        step(source, nobodys, 'index-pack', '--stdin', stdin=pack)
    pathlib.Path(source, '.git', 'shallow').write_text(commit + '\n')
    # No branch or tag is there to stand for the id.
    step(source, nobodys, 'update-ref', '--no-deref', 'HEAD', commit)
    step(source, nobodys, 'read-tree', '--reset', '-u', commit)
    head = step(source, nobodys, 'rev-parse', '--verify', 'HEAD^{commit}')
    if head != commit or git(source, 'diff-index', '--quiet', commit, '--', env=nobodys).returncode:
        raise Refused(f'the checkout of commit {commit} for the rebuild is not that commit\'s tree '
                      f'(HEAD is {shown(head)}): nothing of it was run')


def rebuild(commit, work, repo=REPO):
    """Builds the commit of repo again, as build.sh builds it by default, and returns (launcher,
    BUILDINFO) as bytes: once a run, as nobody when run as root, isolated as far as the system
    allows, its output read without following links and without blocking."""
    if commit in REBUILT:
        print(f'Commit {commit} was built again above: that build is compared')
        return REBUILT[commit]
    nobody = pwd.getpwnam('nobody') if os.geteuid() == 0 else None
    if nobody:
        as_nobody = ['setpriv', f'--reuid={nobody.pw_uid}', f'--regid={nobody.pw_gid}',
                     '--clear-groups', '--']
        os.chmod(work, 0o711)
        if run(*as_nobody, 'test', '-x', work).returncode:
            # A TMPDIR only root may enter: the build goes where anyone may, in a folder of its own.
            fallback = '/var/tmp'
            if run(*as_nobody, 'test', '-k', fallback, '-a', '-w', fallback, '-a', '-x',
                   fallback).returncode:
                raise Refused(f'the user nobody, who rebuilds the commit, cannot reach '
                              f'{shown(work, 400)} (TMPDIR), and {fallback} is no folder open to '
                              'all either; set TMPDIR to a folder that every user may enter')
            print(f'The user nobody cannot reach {shown(work)} (TMPDIR): the rebuild is made in '
                  f'{fallback} instead')
            work = tempfile.mkdtemp(prefix='verify-release.', dir=fallback)
            FOLDERS.append(work)
            os.chmod(work, 0o711)
    place = tempfile.mkdtemp(prefix='rebuild.', dir=work)
    source = os.path.join(place, 'source')
    for folder in ('home', 'tmp'):
        os.makedirs(os.path.join(place, folder))
    _check_out(commit, source, repo)
    command = ['env', '-i', 'PATH=' + SYSTEM_PATH, 'HOME=' + os.path.join(place, 'home'),
               'TMPDIR=' + os.path.join(place, 'tmp'), 'bash', 'build.sh']
    if nobody:
        run('chown', '-R', f'{nobody.pw_uid}:{nobody.pw_gid}', place)
        command = as_nobody + command
    prefix, network = _isolation()
    print(f'Building commit {commit} again, as {"the user nobody" if nobody else "this user"}, '
          f'{network}')
    log_path = os.path.join(work, f'build-{commit[:12]}.log')
    with open(log_path, 'wb') as log:
        child = subprocess.Popen([*prefix, *command], cwd=source, stdin=subprocess.DEVNULL,
                                 stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            status = child.wait(timeout=BUILD_SECONDS)
        except subprocess.TimeoutExpired:
            status = f'not done after {BUILD_SECONDS} seconds'
        finally:
            # Whatever the build left running goes with it.
            end_group(child)
    if status != 0:
        said = pathlib.Path(log_path).read_bytes()[-8000:].decode('utf-8', 'replace')
        print(shown_lines(said))
        raise Refused(f'commit {commit} could not be built here (build.sh\'s messages above; '
                      f'{"exit status " if isinstance(status, int) else ""}{status})')
    # The build's own user could have made any of these a link or a pipe.
    dist_fd = os.open(place, FOLDER)
    try:
        for name in ('source', 'dist'):
            at, dist_fd = dist_fd, None
            try:
                dist_fd = os.open(name, FOLDER, dir_fd=at)
            finally:
                os.close(at)
    except OSError as e:
        raise Refused(f'the rebuild of {commit} left no dist folder: {e.strerror}')
    try:
        out = {}
        for name in ('Mevane.exe', 'BUILDINFO'):
            out[name] = files.take(dist_fd, name, files.RELEASE_FILES[name])
            if out[name] is None:
                raise Refused(f'the rebuild of {commit} left no dist/{name}')
    except Refused as e:
        raise Refused(f'the rebuild\'s output: {e}')
    finally:
        os.close(dist_fd)
    REBUILT[commit] = out['Mevane.exe'], out['BUILDINFO']
    return REBUILT[commit]
