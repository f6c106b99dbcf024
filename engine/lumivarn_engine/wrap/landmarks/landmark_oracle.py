"""NumPy / OpenCV-Python / SciPy reference of the landmark finder, the feature
finder and the landmark cleaning, for the tests.

Reads a JSON list of requests on stdin and prints the list of their answers:
  ["find", RUN, QUADS, REF, COUNT]          -> [[x, y, axis], ...]
  ["features", RUN, QUADS, REF, K, CAP]     -> [[x, y], ...]
  ["clean", TABLE]                          -> indices of the kept rows
  ["wobble", TABLE, WINDOWS]                -> {key: [n, range, range_max, wobble]}
QUADS: the quads.json object. TABLE: [[axis, u, [value or null for NaN, ...]], ...].
"""
import json
import sys
import warnings

import cv2
import numpy as np

HALF_W, HALF_H = 30, 14


def smooth_gray(run, f):
    g = cv2.imread(f"{run}/frames/{f:05d}.jpg", 0)
    return cv2.GaussianBlur(g.astype(np.float32), (0, 0), 0.8)


def margin(run, f):
    m = cv2.imread(f"{run}/car_masks/{f:05d}.png", 0)
    return cv2.erode((m > 127).astype(np.uint8), np.ones((2 * HALF_H + 5, 2 * HALF_W + 5), np.uint8))


def roots(g):
    gx = cv2.Sobel(g, cv2.CV_32F, 1, 0)
    gy = cv2.Sobel(g, cv2.CV_32F, 0, 1)
    box = (2 * HALF_W + 1, 2 * HALF_H + 1)
    sxx = np.maximum(cv2.boxFilter(gx * gx, -1, box), 0)
    syy = np.maximum(cv2.boxFilter(gy * gy, -1, box), 0)
    return np.sqrt(sxx), np.sqrt(syy)


def picks(s, count, stop):
    out = []
    for _ in range(count):
        _, v, _, (x, y) = cv2.minMaxLoc(s)
        if v <= 0 or stop(out, v):
            break
        out.append((x, y, v))
        cv2.rectangle(s, (x - HALF_W, y - HALF_H), (x + HALF_W, y + HALF_H), 0, -1)
    return out


def find(run, quads, ref, count):
    g = smooth_gray(run, ref)
    q = np.asarray(quads[str(ref)], np.float64)
    c = q.mean(axis=0)
    zone = np.zeros(g.shape, np.uint8)
    cv2.fillConvexPoly(zone, (c + (q - c) * np.array([1.1, 1.9])).astype(np.int32), 1)
    ok = (zone > 0) & (margin(run, ref) > 0)
    rx, ry = roots(g)
    out = []
    for axis, score in (("v", ry * np.minimum(1.0, rx / (0.25 * ry + 1e-06))),
                        ("u", rx * np.minimum(1.0, ry / (0.25 * rx + 1e-06)))):
        s = score.astype(np.float32).copy()
        s[~ok] = 0
        p = picks(s, count, lambda taken, v: False)
        thr = 0.15 * p[0][2] if p else 0.0
        out += [[float(x), float(y), axis] for x, y, v in p if v >= thr]
    return out


def features(run, quads, ref, k, cap):
    g = smooth_gray(run, ref)
    q = np.asarray(quads[str(ref)], np.float64)
    m = cv2.getPerspectiveTransform(np.float32([[0, 0], [1, 0], [1, 1], [0, 1]]), q.astype(np.float32))
    t = 0.5 - 0.5 / cap
    a, b = t - 0.75 / cap, t - 0.05 / cap
    band = np.float32([[[0, a]], [[1, a]], [[1, b]], [[0, b]]])
    corners = cv2.perspectiveTransform(band, m).reshape(-1, 2).astype(np.int32)
    zone = np.zeros(g.shape, np.uint8)
    cv2.fillConvexPoly(zone, corners, 1)
    ok = (zone > 0) & (margin(run, ref) > 0)
    rx, ry = roots(g)
    s = np.where(ok, ry * np.minimum(1, rx / (0.3 * ry + 1e-6)), 0).astype(np.float32)
    p = picks(s, k, lambda taken, v: bool(taken) and v < 0.2 * taken[0][2])
    return [[float(x), float(y)] for x, y, v in p]


def rows(table):
    return [(a, u, np.array([np.nan if v is None else v for v in s], np.float64))
            for a, u, s in table]


def clean(table):
    kept = []
    for i, (axis, u, s) in enumerate(table):
        v = s[np.isfinite(s)]
        if v.size < 12:
            continue
        if np.percentile(np.abs(np.diff(v)), 95) > 2.5:
            continue
        kept.append(i)
    for axis in ("u", "v"):
        group = [i for i in kept if table[i][0] == axis]
        if len(group) < 3:
            continue
        mat = np.stack([table[i][2] for i in group])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # all-NaN frames give NaN, as wanted
            ref = np.nanmedian(mat, axis=0)
            dev = [np.nanmedian(np.abs(table[i][2] - ref)) for i in group]
        out = {i for i, d in zip(group, dev) if d > 3.0}
        kept = [i for i in kept if i not in out]
    return kept


def wobble(table, windows):
    from scipy.signal import savgol_filter
    res = {}
    for axis in ("u", "v"):
        series = [s for a, u, s in table if a == axis]
        for a, b in windows:
            ranges, wobbles = [], []
            for s in series:
                x = s[a:b]
                x = x[np.isfinite(x)]
                if x.size < 15:
                    continue
                ranges.append(np.percentile(x, 95) - np.percentile(x, 5))
                sm = savgol_filter(x, 15, 1)
                wobbles.append(np.sqrt(np.mean((x - sm) ** 2)))
            if ranges:
                res[f"{axis}{a}-{b}"] = [len(ranges), round(float(np.median(ranges)), 2),
                                         round(float(np.max(ranges)), 2),
                                         round(float(np.median(wobbles)), 2)]
    return res


def main():
    handlers = {
        "find": find,
        "features": features,
        "clean": lambda table: clean(rows(table)),
        "wobble": lambda table, windows: wobble(rows(table), windows),
    }
    print(json.dumps([handlers[r[0]](*r[1:]) for r in json.load(sys.stdin)]))


main()
