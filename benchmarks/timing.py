"""The timing helper of the benchmarks, best of N on a monotonic clock, and
their common command-line options.

Timings on a shared machine move by 10 to 30 % from run to run, so every
benchmark reports the best of several calls and compares it with a peer
timed in the same run.
"""

import argparse
import gc
import math
import subprocess
import sys
import time


def best_of(f, repeat, warmup=0, collect=True):
    """``(seconds, result)``: the best time of ``repeat`` calls of ``f()``
    after ``warmup`` untimed ones, and the result of the last call.

    The cyclic garbage collector runs before each timed call; with
    ``collect=False`` it is also off during the call, so that a collection
    triggered by the result's allocations is not timed.
    """
    result = None
    for _ in range(warmup):
        result = f()
    best = math.inf
    for _ in range(repeat):
        result = None
        gc.collect()
        if not collect:
            gc.disable()
        try:
            start = time.perf_counter()
            result = f()
            best = min(best, time.perf_counter() - start)
        finally:
            gc.enable()
    return best, result


def benchmark_arguments(doc, sizes, repeat=None):
    """The command line of a benchmark: described by the first paragraph of
    ``doc``, ``--sizes`` (default ``sizes``) and, when ``repeat`` is given,
    ``--repeat`` (the number of timed calls, default ``repeat``)."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=list(sizes))
    if repeat is not None:
        parser.add_argument("--repeat", type=int, default=repeat)
    return parser


#: a CPU-bound loop of pure Python: no memory traffic, no library, no I/O
_LOOP = "s = 0\nfor i in range(%d):\n    s += i\n"


def machine_scaling(workers, loops=10**7):
    """``(one, together, ratio)``: the seconds of one fresh interpreter
    running a CPU-bound loop, the seconds of ``workers`` of them started at
    once, and the throughput the machine's cores give together right now
    (``workers * one / together``).  On a machine whose cores are shared
    (a virtual machine's host that puts two of its cores on one physical
    core, other guests, other jobs) the ratio is well below ``workers``.
    A reference for the machine of the day, taken in the same run as the
    figures it stands beside, not a bound: a loop that never waits on
    memory is the work that a shared physical core slows most."""

    def run(n):
        start = time.perf_counter()
        processes = [
            subprocess.Popen([sys.executable, "-S", "-c", _LOOP % loops]) for _ in range(n)
        ]
        for process in processes:
            process.wait()
        return time.perf_counter() - start

    one = run(1)
    together = run(workers)
    return one, together, workers * one / together
