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
