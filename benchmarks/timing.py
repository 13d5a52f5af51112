"""The timing helper of the benchmarks, best of N on a monotonic clock, and
their common command-line options.

Timings on a shared machine move by 10 to 30 % from run to run, so every
benchmark reports the best of several calls and compares it with a peer
timed in the same run.
"""

import argparse
import gc
import math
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
