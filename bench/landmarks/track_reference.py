"""The landmark template tracker in NumPy / OpenCV-Python as the array code
runs it: every read asks for the file's status (its identity keys the cache),
each file is decoded once and only the searched windows are smoothed.

  track_reference.py RUN N REF POINTS_JSON SEARCH REFRESH
prints the wall and processor seconds spent, then the tracks as JSON.
"""
import json
import os
import sys
import time

import cv2
import numpy as np

HALF_W, HALF_H = 30, 14
run, n, ref = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
points = json.loads(sys.argv[4])
SEARCH, REFRESH = int(sys.argv[5]), int(sys.argv[6])
cache = {}


def load(kind, f):
    path = f"{run}/frames/{f:05d}.jpg" if kind == "frame" else f"{run}/car_masks/{f:05d}.png"
    st = os.stat(path)
    key = (kind, run, f, (st.st_mtime_ns, st.st_size, st.st_ino))
    if key not in cache:
        cache[key] = cv2.imread(path, 0)
    return cache[key]


def keyed(f, y0, y1, x0, x1):
    g = load("frame", f)
    h, w = g.shape
    ya, yb, xa, xb = max(y0 - 8, 0), min(y1 + 8, h), max(x0 - 8, 0), min(x1 + 8, w)
    s = cv2.GaussianBlur(g[ya:yb, xa:xb].astype(np.float32), (0, 0), 0.8)
    return s[y0 - ya:y1 - ya, x0 - xa:x1 - xa]


def inside(f, y, x):
    m = load("mask", f)
    return bool((m[max(y - 1, 0):y + 2, max(x - 1, 0):x + 2] > 127).all())


def match_track(start, pt, frames):
    out = {}
    p = np.array(pt, np.float64)
    cx, cy = int(round(p[0])), int(round(p[1]))
    tpl = keyed(start, cy - HALF_H, cy + HALF_H, cx - HALF_W, cx + HALF_W)
    rem = p - (cx, cy)
    k = 0
    for f in frames:
        h, w = load("frame", f).shape
        cx, cy = int(round(p[0])), int(round(p[1]))
        y0, x0 = cy - HALF_H - SEARCH, cx - HALF_W - SEARCH
        y1, x1 = cy + HALF_H + SEARCH, cx + HALF_W + SEARCH
        if y0 < 0 or x0 < 0 or y1 > h or x1 > w:
            break
        res = cv2.matchTemplate(keyed(f, y0, y1, x0, x1), tpl, cv2.TM_CCOEFF_NORMED)
        _, s, _, (mx, my) = cv2.minMaxLoc(res)
        if s < 0.6:
            break
        sx = sy = 0.0
        if 0 < mx < res.shape[1] - 1:
            l, c, r = res[my, mx - 1], res[my, mx], res[my, mx + 1]
            den = l - 2 * c + r
            sx = 0.5 * (l - r) / den if den < 0 else 0.0
        if 0 < my < res.shape[0] - 1:
            l, c, r = res[my - 1, mx], res[my, mx], res[my + 1, mx]
            den = l - 2 * c + r
            sy = 0.5 * (l - r) / den if den < 0 else 0.0
        p = np.array([x0 + mx + HALF_W + sx, y0 + my + HALF_H + sy]) + rem
        if not inside(f, int(min(max(p[1], 0), h - 1)), int(min(max(p[0], 0), w - 1))):
            break
        out[f] = p.copy()
        k += 1
        if k % REFRESH == 0 and s > 0.8:
            cx, cy = int(round(p[0])), int(round(p[1]))
            tpl = keyed(f, cy - HALF_H, cy + HALF_H, cx - HALF_W, cx + HALF_W)
            rem = p - (cx, cy)
    return out


def track(pt, tol=4.5, step=10):
    res = {ref: np.array(pt, np.float64)}
    for d in (1, -1):
        frames = range(ref + 1, n) if d > 0 else range(ref - 1, -1, -1)
        out = match_track(ref, pt, frames)
        order = sorted(out, key=lambda f: abs(f - ref))
        fails, confirmed = 0, 0
        for i in range(step - 1, len(order), step):
            c = order[i]
            back = match_track(c, out[c], range(c - d, ref - d, -d))
            err = float(np.linalg.norm(back[ref] - pt)) if ref in back else 1e9
            if err > tol:
                fails += 1
                if fails >= 2 or err > 2.5 * tol:
                    break
                continue
            fails, confirmed = 0, abs(c - ref)
        for f in order:
            if abs(f - ref) <= confirmed:
                res[f] = out[f]
    return res


cv2.setNumThreads(1)
t0, c0 = time.perf_counter(), time.process_time()
tracks = [track(p) for p in points]
print(time.perf_counter() - t0, time.process_time() - c0)
print(json.dumps([[[f, list(map(float, v))] for f, v in t.items()] for t in tracks]))
