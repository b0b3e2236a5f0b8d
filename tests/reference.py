"""Brute-force matrix profiles straight from the definitions (never imports the package)."""

import math

import numpy as np


def windows(T, m):
    return np.lib.stride_tricks.sliding_window_view(np.asarray(T, dtype=np.float64), m)


def mean_std(T, m):
    W = windows(T, m)
    return W.mean(axis=1), W.std(axis=1)


def sliding_dot(T, Q):
    return windows(T, len(Q)) @ np.asarray(Q, dtype=np.float64)


def exclusion_zone(m):
    return math.ceil(m / 4)


def distance_matrix(A, B, m, normalize):
    """All distances between the windows of A (rows) and of B (columns)."""
    WA, WB = windows(A, m), windows(B, m)
    if normalize:
        ZA = (WA - WA.mean(axis=1, keepdims=True)) / WA.std(axis=1, keepdims=True)
        ZB = (WB - WB.mean(axis=1, keepdims=True)) / WB.std(axis=1, keepdims=True)
        d2 = 2 * m - 2 * (ZA @ ZB.T)
    else:
        d2 = (WA**2).sum(1)[:, None] + (WB**2).sum(1)[None, :] - 2 * (WA @ WB.T)
    return np.sqrt(np.maximum(d2, 0.0))


def selfjoin(T, m, normalize=True):
    """Nearest neighbour outside the exclusion zone; a window without one gets sqrt(2m)
    (z-normalized) or +inf (raw)."""
    D = distance_matrix(T, T, m, normalize)
    l = D.shape[0]
    i, k = np.indices((l, l))
    D[np.abs(i - k) <= exclusion_zone(m)] = np.inf
    P = D.min(axis=1)
    if normalize:
        P[np.isinf(P)] = math.sqrt(2 * m)
    return P


def abjoin(T1, T2, m, normalize=True):
    return distance_matrix(T1, T2, m, normalize).min(axis=1)


def _distances_with_semantics(A, B, m, normalize):
    """All distances between the windows of A (rows) and of B (columns), the package's rules:
    windows with a NaN or an infinity are nobody's neighbour (+inf); z-normalized, two constant
    windows are at 0 and a constant and a non-constant one at sqrt(m)."""
    WA, WB = windows(A, m), windows(B, m)
    okA, okB = np.isfinite(WA).all(axis=1), np.isfinite(WB).all(axis=1)
    WA, WB = np.where(okA[:, None], WA, 0.0), np.where(okB[:, None], WB, 0.0)
    if normalize:
        constA, constB = np.ptp(WA, axis=1) == 0, np.ptp(WB, axis=1) == 0

        def z(W, const):
            centred = W - W.mean(axis=1, keepdims=True)
            norm = np.sqrt((centred**2).mean(axis=1, keepdims=True))
            return np.where(const[:, None], 0.0, centred / np.where(norm == 0, 1.0, norm))

        ZA, ZB = z(WA, constA), z(WB, constB)
        D = np.sqrt(((ZA[:, None, :] - ZB[None, :, :]) ** 2).sum(axis=2))
        D[constA[:, None] & constB[None, :]] = 0.0
        D[constA[:, None] ^ constB[None, :]] = math.sqrt(m)
    else:
        D = np.sqrt(((WA[:, None, :] - WB[None, :, :]) ** 2).sum(axis=2))
    D[~okA, :] = np.inf
    D[:, ~okB] = np.inf
    return D


def _nearest(D):
    """Distance and index (-1 for none) of the nearest column of each row; the lowest index
    among equals."""
    index = np.argmin(D, axis=1)
    distance = D[np.arange(len(D)), index]
    return distance, np.where(np.isinf(distance), -1, index)


def profile(T, m, T2=None, normalize=True, exclusion=None):
    """The package's matrix profile by brute force: distance, index, and for self-joins the
    left and right parts (nearest earlier and later window), as a dict of arrays; "matrix" holds
    all the distances, +inf for pairs that are not compared."""
    if T2 is not None:
        D = _distances_with_semantics(T, T2, m, normalize)
        distance, index = _nearest(D)
        return {"distance": distance, "index": index, "matrix": D}
    excl = exclusion_zone(m) if exclusion is None else exclusion
    D = _distances_with_semantics(T, T, m, normalize)
    i, k = np.indices(D.shape)
    D[np.abs(i - k) <= excl] = np.inf
    out = {}
    out["distance"], out["index"] = _nearest(D)
    out["left_distance"], out["left_index"] = _nearest(np.where(k < i, D, np.inf))
    out["right_distance"], out["right_index"] = _nearest(np.where(k > i, D, np.inf))
    out["matrix"] = D
    return out


def exact_distance(A, i, B, k, m, normalize):
    """The distance between A[i:i+m] and B[k:k+m] in extended precision (long double): means,
    centred values and norms in two passes, so the result is good to far below a double's
    rounding for windows of any level and size."""
    a = np.asarray(A[i : i + m], dtype=np.longdouble)
    b = np.asarray(B[k : k + m], dtype=np.longdouble)
    if not normalize:
        return float(np.sqrt(((a - b) ** 2).sum()))

    def z(w):
        c = w - w.mean()
        c -= c.mean()
        return c / np.sqrt((c * c).sum())

    return float(np.sqrt(m * ((z(a) - z(b)) ** 2).sum()))


def exact_nearest(A, B, m, normalize, rows, exclusion=None):
    """For each window i of A in `rows`: the exact distance to its nearest window of B (outside
    |i - k| <= exclusion when given). Candidates come from a double-precision pass over all
    pairs, with centred windows, and every candidate near the least is measured exactly."""
    # The double-precision pass on the values scaled by a power of two (exactly) to near 1, so
    # that values at any finite scale neither overflow nor underflow there.
    e = int(np.frexp(max(np.abs(A).max(), np.abs(B).max()))[1])
    WA, WB = windows(np.ldexp(A, -e), m), windows(np.ldexp(B, -e), m)

    def centred(W):
        C = W - W.mean(axis=1, keepdims=True)
        return C - C.mean(axis=1, keepdims=True)

    CA, CB = centred(WA), centred(WB)
    if normalize:
        CA = CA / np.sqrt((CA * CA).sum(axis=1, keepdims=True))
        CB = CB / np.sqrt((CB * CB).sum(axis=1, keepdims=True))
    else:
        muA, muB = WA.mean(axis=1), WB.mean(axis=1)
        sA, sB = (CA * CA).sum(axis=1), (CB * CB).sum(axis=1)
    out = {}
    for i in rows:
        if normalize:
            d2, size = 2 * m * (1 - CB @ CA[i]), 2 * m
        else:
            size = sA[i] + sB + m * (muA[i] - muB) ** 2  # what the rounding is relative to
            d2 = size - 2 * (CB @ CA[i])
        if exclusion is not None:
            d2[max(0, i - exclusion) : i + exclusion + 1] = np.inf
        low = d2 - 1e-12 * size  # below every candidate's true value
        near = np.flatnonzero(low <= d2.min() * (1 + 1e-3))
        out[i] = min(exact_distance(A, i, B, k, m, normalize) for k in near)
    return out


def neighbours(T, m, k, T2=None, normalize=True, exclusion=None):
    """The k nearest neighbours of every window by brute force, as (distance, index) of shape
    (l, k): nearest first, the lowest index among equals, inf and -1 past the last one."""
    D = profile(T, m, T2, normalize, exclusion)["matrix"]
    order = np.argsort(D, axis=1, kind="stable")[:, :k]
    distance = np.take_along_axis(D, order, axis=1)
    index = np.where(np.isinf(distance), -1, order)
    pad = k - distance.shape[1]
    if pad > 0:
        distance = np.pad(distance, ((0, 0), (0, pad)), constant_values=np.inf)
        index = np.pad(index, ((0, 0), (0, pad)), constant_values=-1)
    return distance, index


def multi_profile(T, m, include=None, discords=False, normalize=True, exclusion=None):
    """The multidimensional matrix profile by brute force, as (distance, index) of shape (d, l):
    per pair, the per-dimension distances with the included dimensions first in their order and
    the others sorted (largest first for discords, missing ones last either way); row j is the
    least mean of the first j + 1 over the neighbours, the lowest index among equals."""
    T = np.asarray(T, dtype=np.float64)
    d, l = T.shape[0], T.shape[1] - m + 1
    excl = exclusion_zone(m) if exclusion is None else exclusion
    D = np.stack([_distances_with_semantics(row, row, m, normalize) for row in T])  # (d, l, l)
    i, k = np.indices((l, l))
    D[:, np.abs(i - k) <= excl] = np.inf
    first = list(include or [])
    rest = [t for t in range(d) if t not in first]
    if discords:  # the measured ones largest first, the missing ones (inf) still last
        key = np.sort(np.where(np.isfinite(D[rest]), -D[rest], np.inf), axis=0)
        ranked = np.where(np.isfinite(key), -key, np.inf)
    else:
        ranked = np.sort(D[rest], axis=0)
    S = np.cumsum(np.concatenate([D[first], ranked]), axis=0)  # (d, l, l)
    distance, index = np.empty((d, l)), np.empty((d, l), dtype=np.int64)
    for j in range(d):
        least, index[j] = _nearest(S[j])
        distance[j] = least / (j + 1)
    return distance, index
