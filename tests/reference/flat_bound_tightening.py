"""Literal bound tightening on flat tables (column, magnitude, sign and row
tables), position by position."""

import numpy as np

from .bound_tightening import PASS_LIMIT, adopt


def ineq_red_old(bounds, lower, upper, columns, magnitudes, signs, rows, pass_limit=PASS_LIMIT):
    """Returns (tightened copy of the bounds, number of passes run).  The
    arguments are taken as the module converts them (C-contiguous float32
    or int32 arrays) and must satisfy the tables' requirements."""
    B = np.array(bounds, dtype=np.float32, order="C", copy=True)
    lower = np.array(lower, dtype=np.float32, order="C")
    count = lower.shape[0]
    lo = lower.reshape(-1)[:count]
    hi = np.array(upper, dtype=np.float32, order="C").reshape(-1)[:count]
    C = np.array(columns, dtype=np.int32, order="C")
    M = np.array(magnitudes, dtype=np.float32, order="C")
    S = np.array(signs, dtype=np.float32, order="C")
    T = np.array(rows, dtype=np.int32, order="C")
    n, w = C.shape
    w7 = T.shape[1]
    flags = [1 if C[i, 0] != -1 else 0 for i in range(n)]
    passes = 0
    with np.errstate(all="ignore"):
        while passes < pass_limit:
            changed = False
            for i in range(n):
                if flags[i] != 1:
                    continue
                flags[i] = 0
                for t in range(w):
                    e = int(C[i, t])
                    if e == -1:
                        break
                    R = S[i, t] * M[i, t]
                    P = S[i, t]
                    if P < 0:
                        g = lo[i] / R
                        h = hi[i] / R
                    else:
                        g = hi[i] / R
                        h = lo[i] / R
                    for t2 in range(w):
                        k2 = int(C[i, t2])
                        if k2 == -1 or k2 == e:
                            continue
                        Z = S[i, t2]
                        r = (Z * M[i, t2]) / R
                        if Z == P:
                            g = g - B[k2, 0] * r
                            h = h - B[k2, 1] * r
                        else:
                            g = g - B[k2, 1] * r
                            h = h - B[k2, 0] * r
                    if adopt(B, e, g, h):
                        for t7 in range(w7):
                            v = int(T[e, t7])
                            if v != -1:
                                flags[v] = 1
                        changed = True
            passes += 1
            if not changed:
                break
    return B, passes
