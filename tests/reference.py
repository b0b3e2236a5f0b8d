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
