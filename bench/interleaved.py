"""Calls per second of several functions measured side by side: the timing
loop the codec benches share (run as scripts, they find it beside them)."""
import time


def calls_for(fn, seconds):
    """How many calls of `fn` take about `seconds`."""
    n = 1
    while True:
        start = time.perf_counter()
        for _ in range(n):
            fn()
        took = time.perf_counter() - start
        if took >= seconds:
            return max(1, int(n * seconds / took))
        n = max(n * 2, int(n * seconds * 1.1 / max(took, 1e-6)))


def rates(fns, seconds, rounds):
    """Calls per second of each of `fns`: the best of `rounds` runs of about
    `seconds / rounds` each, the functions' runs interleaved."""
    counts = [calls_for(fn, seconds / rounds) for fn in fns]
    best = [0.0] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            n = counts[i]
            start = time.perf_counter()
            for _ in range(n):
                fn()
            best[i] = max(best[i], n / (time.perf_counter() - start))
    return best
