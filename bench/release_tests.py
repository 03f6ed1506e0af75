#!/usr/bin/env python3
"""The release tooling's tests, timed side by side against another checkout.

    bench/release_tests.py OTHER_CHECKOUT [ROUNDS]

Runs, in this checkout and in OTHER_CHECKOUT at the same time, the release
tooling's tests (`ctest --preset host -L release`, then the distribution
test, `ctest --preset windows-tests -R '^dist$'`), each checkout pinned to
one half of the machine's cores (taskset), then again with the halves
swapped, ROUNDS times (1 by default). Each checkout must have been set up
by ./test.sh first (its presets built, its Wine prefix made). Prints each
run's wall time and the mean of each checkout; a suite that fails is said,
and its time is not counted."""

import os
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUITES = (('host', '-L', 'release'), ('windows-tests', '-R', '^dist$'))


def run_suites(checkout, cores, times, name):
    jobs = str(len(cores.split(',')))
    start = time.monotonic()
    for preset, *select in SUITES:
        done = subprocess.run(['taskset', '-c', cores, 'ctest', '--preset', preset, *select,
                               '-j', jobs], cwd=checkout, capture_output=True, text=True)
        if done.returncode != 0:
            print(f'{name}: ctest --preset {preset} failed:\n{done.stdout[-2000:]}')
            return
    times.setdefault(name, []).append(time.monotonic() - start)


def main():
    other, rounds = os.path.abspath(sys.argv[1]), int(sys.argv[2]) if len(sys.argv) > 2 else 1
    cpus = sorted(os.sched_getaffinity(0))
    halves = [','.join(map(str, cpus[:len(cpus) // 2])), ','.join(map(str, cpus[len(cpus) // 2:]))]
    times = {}
    for n in range(rounds * 2):
        pair = [(HERE, 'this checkout'), (other, 'the other')]
        cores = halves if n % 2 == 0 else halves[::-1]
        threads = [threading.Thread(target=run_suites, args=(c, k, times, name))
                   for (c, name), k in zip(pair, cores)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(f'run {n + 1}: ' + ', '.join(f'{name} {times.get(name, [0])[-1]:.0f} s on cores {k}'
                                           for (_, name), k in zip(pair, cores)))
    for name, seconds in times.items():
        print(f'{name}: {statistics.mean(seconds):.0f} s on average over {len(seconds)} runs')


if __name__ == '__main__':
    main()
