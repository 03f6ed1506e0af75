"""What a build reads, and what BUILDINFO says of it: the commit git names, a fresh copy of the
files git tracks, and whether that copy is the commit."""

import os
import pathlib
import re
import shutil
import stat

from .common import git_command, run, shown, shown_lines
from .inputs import fail

EXPORT_TIME = 1420070400  # the date of a tree that is no checkout
GIT_SECONDS = 300


def git(repo, *args, input=None, index=None, check=True):
    """git's output (bytes), with no GIT_* variable of the caller's; Stop with git's own words where
    it fails."""
    env = {k: v for k, v in os.environ.items() if not k.startswith('GIT_')}
    env.update({'GIT_INDEX_FILE': index} if index else {})
    done = run(*git_command(repo, *args), env=env, input=input, binary=True, bounded=True,
               timeout=GIT_SECONDS)
    if check and done.returncode != 0:
        raise fail(f'git {args[0]} failed on the copy built: {shown(done.stderr, 400)}')
    return done.stdout if check else done


def commit(repo):
    """(commit id, its time), or (None, EXPORT_TIME) for a tree that is no checkout; Stop with git's
    reason where git will not name it (a checkout of another user's, say): BUILDINFO is true or
    there is none."""
    if not os.path.lexists(os.path.join(repo, '.git')):
        print('Note: not a git checkout, so BUILDINFO names no commit and verify-release.sh '
              'cannot check this build')
        return None, EXPORT_TIME

    def ask(what, *args):
        done = git(repo, *args, check=False)
        said = os.fsdecode(done.stdout if done.returncode == 0 else done.stderr)
        if done.returncode != 0 or not said.strip():
            # git's words name the checkout's folders, as they may be printed.
            said = shown_lines(said.strip(), 20)
            raise fail(f'this is a git checkout, but git will not tell {what}, which BUILDINFO '
                       f'records. git says:\n{said}\nBuild as the user who owns the '
                       'checkout, or do what git says above; then run ./build.sh again. Nothing '
                       'was built and dist/ is unchanged.')
        return said.strip()
    top = ask('the commit', 'rev-parse', '--show-toplevel')
    if os.path.realpath(top) != os.path.realpath(repo):
        raise fail(f'git takes {shown(top, 400)} for the work tree of this checkout, not '
                   f'{shown(repo, 400)} '
                   '(core.worktree?), so it cannot say what is built here. Nothing was built and '
                   'dist/ is unchanged.')
    head = ask('the commit', 'rev-parse', '--verify', 'HEAD^{commit}')
    if not re.fullmatch('[0-9a-f]{40}|[0-9a-f]{64}', head):
        raise fail(f'git names the commit {shown(head)}, which is no commit id')
    time = ask('the commit\'s time', 'log', '-1', '--format=%ct', head)
    if not re.fullmatch('[0-9]+', time):
        raise fail(f'git gives the commit\'s time as {shown(time)}, which is no number of seconds')
    return head, int(time)


def copy(repo, head, to):
    """Copies the files git tracks, as the work tree has them, into `to` (a tree that is no
    checkout: all but its outputs), and nothing else."""
    if head is None:
        shutil.copytree(repo, to, symlinks=True, ignore=lambda at, names: [
            n for n in names if at == repo and n in ('build', 'dist', '.git') or _special(at, n)])
        return
    os.makedirs(to)
    names = sorted(set(git(repo, 'ls-files', '-z', '--cached').split(b'\0')) - {b''})
    for name in map(os.fsdecode, names):
        here, there = os.path.join(repo, name), os.path.join(to, name)
        if os.path.lexists(here) and not _special(repo, name):
            os.makedirs(os.path.dirname(there), exist_ok=True)
            if os.path.isdir(here) and not os.path.islink(here):  # a submodule: its folder
                os.makedirs(there, exist_ok=True)
            else:
                shutil.copy2(here, there, follow_symlinks=False)


def _special(folder, name):
    """A fifo, a device or a socket: never read, as git tracks none."""
    return stat.S_IFMT(os.lstat(os.path.join(folder, name)).st_mode) not in (
        stat.S_IFREG, stat.S_IFDIR, stat.S_IFLNK)


def _records(repo, copied):
    """Index records ("mode object<TAB>path", NUL-ended) of the copy's files, each object hashed
    from the bytes as they are (no filter)."""
    found = {100755: [], 100644: [], 120000: []}
    for at, folders, files in os.walk(copied):
        for name in folders + files:
            path = os.path.join(at, name)
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                found[120000].append(path)
            elif stat.S_ISREG(mode):
                found[100755 if mode & stat.S_IXUSR else 100644].append(path)
    records = []
    for mode, paths in found.items():
        for i in range(0, len(paths), 500):
            chunk = paths[i:i + 500]
            if mode == 120000:  # a link's object is its text
                oids = [git(repo, 'hash-object', '--stdin', input=os.fsencode(os.readlink(p)))
                        for p in chunk]
            else:
                oids = git(repo, 'hash-object', '--no-filters', '--', *chunk).split()
            if len(oids) != len(chunk):
                raise fail('git could not hash the files copied for the build')
            records += [b'%d %s\t%s\0' % (mode, oid.strip(), os.fsencode(os.path.relpath(p, copied)))
                        for oid, p in zip(oids, chunk)]
    return b''.join(records)


def changes(repo, head, copied, index):
    """BUILDINFO's "Uncommitted changes": the commit's stored tree compared with a tree of the copy
    written through an index of the build's own (only trees go into the repository), which no flag
    in git's index, file time or odd name fools. A file that only a .gitattributes rule makes
    differ, which git cleans back to its blob, is built as the blob, as a clean checkout does."""
    if head is None:
        return 'unknown'
    commit_tree = git(repo, 'rev-parse', '--verify', head + '^{tree}').strip()
    # Submodules are not copied, so the commit's are taken as they are.
    gitlinks = b''.join(r + b'\0' for r in git(repo, 'ls-tree', '-r', '-z', head).split(b'\0')
                        if r.startswith(b'160000 '))
    git(repo, 'update-index', '-z', '--index-info', input=_records(repo, copied) + gitlinks, index=index)
    tree = git(repo, 'write-tree', '--missing-ok', index=index).strip()
    if tree != commit_tree:
        fields = git(repo, 'diff-tree', '-r', '-z', '--no-renames', commit_tree, tree).split(b'\0')
        for meta, name in zip(fields[0::2], fields[1::2]):
            old_mode, new_mode, old, _, kind = meta[1:].split(b' ')
            path = os.path.join(copied, os.fsdecode(name))
            if kind != b'M' or not {old_mode, new_mode} <= {b'100644', b'100755'} or \
                    git(repo, 'hash-object', b'--path=' + name, '--', path, check=False).stdout.strip() != old:
                continue
            os.chmod(path, os.stat(path).st_mode | stat.S_IWUSR)
            pathlib.Path(path).write_bytes(git(repo, 'cat-file', 'blob', old))
            git(repo, 'update-index', '-z', '--index-info', index=index,
                input=b'%s %s\t%s\0' % (new_mode, old, name))
        tree = git(repo, 'write-tree', '--missing-ok', index=index).strip()
    if tree == commit_tree:
        return 'no'
    # Named as git names them: a control character, a quote or a backslash quoted, C-style.
    names = git(repo, '-c', 'core.quotePath=false', 'diff-tree', '-r', '--name-only',
                '--no-renames', commit_tree, tree).decode('utf-8', 'replace').splitlines()
    print(f'Note: built with files that are not as in commit {head}:')
    print('\n'.join(f'  {name}' for name in names))
    return 'yes'


def buildinfo(head, changes, epoch, packages):
    """BUILDINFO: "Field: value" lines in a fixed order, so that two compare with diff; packages:
    (name, version) pairs."""
    lines = [f'Commit: {head or "unknown"}', f'Uncommitted changes: {changes}',
             f'SOURCE_DATE_EPOCH: {epoch}'] + [f'Package: {n} {v}' for n, v in packages]
    return ''.join(line + '\n' for line in lines)
