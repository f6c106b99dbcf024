"""NumPy / OpenCV-Python reference of the object measures around a decal
(object motion by optical flow, band profiles, seam detection, quad-frame
sampling, edge line search), for the tests.

Reads a JSON list of requests on stdin and prints the list of their answers:
  ["motion", RUN, QUADS, N]                  -> [null or [[dx, dy] x 4], ...]
  ["band", RUN, F, QUAD, US]                 -> [value or null, ...]
  ["detect", RUN, QUADS, N]                  -> u or null
  ["strip", RUN, F, QUAD, AXIS, FIXED, TS]   -> [[s, ...], [[x, y], ...]]
  ["edges", RUN, QUADS, REF]                 -> [[axis, fixed, t], ...]
NaN answers are written as null.
"""
import json
import math
import os
import sys
import warnings

import cv2
import numpy as np

UNIT = np.float32([[0, 0], [1, 0], [1, 1], [0, 1]])


def frame_path(run, f):
    return f"{run}/frames/{f:05d}.jpg"


def mask_path(run, f):
    return f"{run}/car_masks/{f:05d}.png"


def quad_ok(quads, f):
    q = quads[str(f)]
    if q is None:
        return None
    q = np.asarray(q, dtype=np.float64)
    if not np.all(np.isfinite(q)) or q[:, 0].max() - q[:, 0].min() >= 4000:
        return None
    return q


def smooth_gray(run, f):
    g = cv2.imread(frame_path(run, f), 0)
    return cv2.GaussianBlur(g.astype(np.float32), (0, 0), 0.8)


def object_mask(run, f, erode):
    m = cv2.imread(mask_path(run, f), 0)
    return cv2.erode((m > 127).astype(np.uint8), np.ones((erode, erode), np.uint8)) > 0


def corner_medians(P, D, q, near):
    out = []
    for c in q:
        d = np.linalg.norm(P - c, axis=1)
        idx = np.argsort(d, kind="stable")[:near]
        out.append([float(np.median(D[idx, 0])), float(np.median(D[idx, 1]))])
    return out


def motion(run, quads, n, grow=2.2, min_pts=15, near=20):
    res = [None] * n
    prev = None
    for f in range(n - 1):
        q = quad_ok(quads, f)
        g0 = prev if prev is not None else cv2.imread(frame_path(run, f), 0)
        g1 = cv2.imread(frame_path(run, f + 1), 0)
        prev = g1
        if q is None or g0 is None or g1 is None:
            continue
        h, w = g0.shape
        c = q.mean(0)
        if not (0 <= c[0] < w and 0 <= c[1] < h):
            continue
        inner = outer = np.full((h, w), 255, np.uint8)
        if os.path.exists(mask_path(run, f)):
            mk = cv2.imread(mask_path(run, f), 0)
            if mk is not None and mk.shape == (h, w):
                m = np.where(mk > 127, 255, 0).astype(np.uint8)
                inner = cv2.erode(m, np.ones((9, 9), np.uint8))
                outer = cv2.dilate(m, np.ones((31, 31), np.uint8))
        got = None
        for base, factor in ((inner, grow), (outer, 5.0), (outer, None)):
            fm = base.copy()
            if factor is not None:
                poly = np.clip(c + (q - c) * factor, -100000, 100000).astype(np.int32)
                area = np.zeros((h, w), np.uint8)
                cv2.fillConvexPoly(area, poly, 255)
                fm = cv2.bitwise_and(fm, area)
            pts = cv2.goodFeaturesToTrack(g0, 400, 0.005, 7, mask=fm, blockSize=7)
            if pts is None or len(pts) < min_pts:
                continue
            p1, st, _ = cv2.calcOpticalFlowPyrLK(g0, g1, pts, None, winSize=(21, 21), maxLevel=4)
            pb, st2, _ = cv2.calcOpticalFlowPyrLK(g1, g0, p1, None, winSize=(21, 21), maxLevel=4)
            fb = np.linalg.norm((pb - pts).reshape(-1, 2), axis=1)
            good = (st.ravel() == 1) & (st2.ravel() == 1) & (fb < 1.0)
            if good.sum() >= min_pts:
                got = (pts.reshape(-1, 2)[good], p1.reshape(-1, 2)[good])
                break
        if got is None:
            continue
        a, b = got
        model, inl = cv2.estimateAffine2D(a, b, method=cv2.RANSAC, ransacReprojThreshold=3.0)
        if model is None or inl.sum() < max(0.4 * len(a), 8.0):
            continue
        keep = inl.ravel() > 0
        res[f] = corner_medians(a[keep], (b - a)[keep], q, near)
    return res


def seam_response(run, f):
    g = smooth_gray(run, f)
    bh = cv2.morphologyEx(g, cv2.MORPH_BLACKHAT, cv2.getStructuringElement(cv2.MORPH_RECT, (9, 1)))
    return bh, object_mask(run, f, 15)


def band(q, pair, us):
    bh, mask = pair
    vs = np.linspace(0.2, 0.8, 15)
    grid = np.array([[u, v] for u in us for v in vs], np.float32)
    H = cv2.getPerspectiveTransform(UNIT, q.astype(np.float32))
    xy = cv2.perspectiveTransform(grid.reshape(-1, 1, 2), H).reshape(-1, 2)
    with np.errstate(invalid="ignore"):
        col = xy[:, 0].astype(np.int64)
        row = xy[:, 1].astype(np.int64)
    h, w = bh.shape
    ok = (col >= 0) & (col < w - 1) & (row >= 0) & (row < h - 1)
    val = np.zeros(len(xy), np.float32)
    ins = np.zeros(len(xy), bool)
    val[ok] = bh[row[ok], col[ok]]
    ins[ok] = mask[row[ok], col[ok]]
    val = (val * ins).reshape(len(us), 15)
    cnt = ins.reshape(len(us), 15).sum(1)
    s = val.sum(1)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(cnt >= 8, s / cnt, np.nan)


def detect(run, quads, n, samples=12, lo=0.12, hi=0.88, min_peak=2.0, min_ratio=1.5):
    us = np.linspace(lo, hi, 301)
    profiles = []
    for f in np.linspace(0, n - 1, samples).astype(int):
        q = quad_ok(quads, int(f))
        if q is None:
            continue
        profiles.append(band(q, seam_response(run, int(f)), us))
    if len(profiles) < samples // 2:
        return None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        med = np.nanmedian(np.array(profiles), axis=0)
    if not np.any(np.isfinite(med)):
        return None
    k = int(np.nanargmax(med))
    if med[k] < min_peak or med[k] < min_ratio * np.nanmedian(med):
        return None
    return float(us[k])


def gradients(run, f):
    g = smooth_gray(run, f)
    return g, cv2.Sobel(g, cv2.CV_32F, 1, 0), cv2.Sobel(g, cv2.CV_32F, 0, 1)


def strip(g, gx, gy, q, axis, fixed, ts):
    M = cv2.getPerspectiveTransform(UNIT, np.asarray(q, np.float32))
    ts = np.asarray(ts, np.float64)
    if axis == "u":
        pts = np.stack([ts, np.full_like(ts, fixed)], 1)
    else:
        pts = np.stack([np.full_like(ts, fixed), ts], 1)
    p = cv2.perspectiveTransform(pts.astype(np.float32).reshape(-1, 1, 2), M).reshape(-1, 2)
    H, W = g.shape
    x, y = p[:, 0], p[:, 1]
    ok = (x >= 1) & (y >= 1) & (x < W - 2) & (y < H - 2)
    xs = np.clip(x, 1, W - 2).astype(np.float32).reshape(1, -1)
    ys = np.clip(y, 1, H - 2).astype(np.float32).reshape(1, -1)
    a = cv2.remap(gx, xs, ys, cv2.INTER_LINEAR).ravel()
    b = cv2.remap(gy, xs, ys, cv2.INTER_LINEAR).ravel()
    d = np.gradient(p, axis=0)
    d = d / (np.linalg.norm(d, axis=1, keepdims=True) + 1e-9)
    s = np.abs(a * d[:, 0] + b * d[:, 1])
    s[~ok] = 0
    return s, p


PROFILES = [("u", f, -0.08, 1.08) for f in (0.25, 0.5, 0.75)] + [
    ("v", f, -1.0, 1.6) for f in (0.2, 0.4, 0.6, 0.8)
]


def edges(run, quads, ref, max_peaks=4):
    g, gx, gy = gradients(run, ref)
    q = quad_ok(quads, ref)
    mask = object_mask(run, ref, 7)
    out = []
    for axis, fx, a, b in PROFILES:
        ts = np.linspace(a, b, 900)
        s, p = strip(g, gx, gy, q, axis, fx, ts)
        r = np.clip(p[:, 1].astype(int), 0, mask.shape[0] - 1)
        c = np.clip(p[:, 0].astype(int), 0, mask.shape[1] - 1)
        s = np.where(mask[r, c], s, 0).astype(np.float32)
        sm = cv2.GaussianBlur(s.reshape(1, -1), (0, 0), 2).ravel()
        w = sm.copy()
        top = sm.max() + 1e-6
        for _ in range(max_peaks):
            k = int(np.argmax(w))
            if w[k] <= 0 or w[k] < 0.35 * top:
                break
            ring = np.concatenate([sm[max(k - 40, 0):max(k - 12, 0)], sm[k + 12:k + 40]])
            if len(ring) and sm[k] < 1.8 * np.median(ring):
                w[max(k - 12, 0):k + 12] = 0
                continue
            out.append([axis, fx, float(ts[k])])
            w[max(k - 25, 0):k + 25] = 0
    return out


def nan_null(a):
    return [None if (v is None or math.isnan(v)) else float(v) for v in a]


def answer(req):
    kind = req[0]
    if kind == "motion":
        return motion(req[1], req[2], req[3])
    if kind == "band":
        _, run, f, q, us = req
        return nan_null(band(np.asarray(q, np.float64), seam_response(run, f), np.asarray(us)))
    if kind == "detect":
        return detect(req[1], req[2], req[3])
    if kind == "strip":
        _, run, f, q, axis, fixed, ts = req
        s, p = strip(*gradients(run, f), q, axis, fixed, ts)
        return [[float(v) for v in s], [[float(x), float(y)] for x, y in p]]
    if kind == "edges":
        return edges(req[1], req[2], req[3])
    raise ValueError(kind)


print(json.dumps([answer(r) for r in json.load(sys.stdin)]))
