#!/usr/bin/env python3
"""Reference drawing of a cloth clip with NumPy and OpenCV, for clip_frame_test.

Usage: clip_oracle.py FRAMES MASKS QUADS_JSON FACING_JSON LOGO OUT_DIR [--ink] [--texture]
                      [--defocus] [--plain] [--cylinder] [--wrap POINTS_NPZ WRAP_NPZ]
                      [--view-facing]

Draws every frame 0..n-1 (n = the quads' count) the way the command does
without a logo enlargement and writes OUT_DIR/NNNNN.png (lossless). With
--defocus or --texture the picture's blur is measured at the object's outline
first (edge blur meter) and drives the logo's blur and its motion smear;
OUT_DIR/series.json then holds the two smoothed series (null when none).
--cylinder bends the warped logo round the upright cylinder measured in the
masks; --wrap drapes it over the grid of the wrap points file (the gaps of
WRAP_NPZ's "cut" left out); --view-facing reads FACING_JSON as the 3D modes'
view cosines instead of cloth facing values.
"""
import json
import sys

import cv2
import numpy as np
from scipy.ndimage import gaussian_filter1d, median_filter

from toolkit_oracle import cylinder_wrap, measure_edge_blur, measure_in_masks, remap_logo


def blur_series(frames, masks, qa, centres, n):
    """The clip's defocus and motion-blur series, filled and smoothed; None where dropped."""
    ds, mb = np.full(n, np.nan), np.full(n, np.nan)
    for i in range(n):
        q = qa[i]
        if not np.all(np.isfinite(q)):
            continue
        grey = cv2.imread(frames + "/%05d.jpg" % i, 0).astype(np.float32) / 255
        mask = cv2.imread(masks + "/%05d.png" % i, 0) > 127
        motion = centres[min(i + 1, n - 1)] - centres[max(i - 1, 0)]
        ds[i], mb[i] = measure_edge_blur(grey, mask, q.mean(0), 3.0 * np.ptp(q[:, 0]), motion)
    x = np.arange(n)
    filled = lambda v: np.interp(x, x[np.isfinite(v)], v[np.isfinite(v)])
    if not np.isfinite(ds).any():
        return None, mb
    defocus = gaussian_filter1d(median_filter(filled(ds), 9, mode="nearest"), 3.0, mode="nearest")
    motion = gaussian_filter1d(filled(mb), 2.0, mode="nearest") if np.isfinite(mb).sum() >= 3 else None
    return defocus, motion


def main():
    frames, masks, quads_path, facing_path, logo_path, out = sys.argv[1:7]
    flags, rest = set(), sys.argv[7:]
    wrap = None
    while rest:
        if rest[0] == "--wrap":
            wrap, rest = rest[1:3], rest[3:]
        else:
            flags.add(rest[0])
            rest = rest[1:]
    ink, texture, plain = "--ink" in flags, "--texture" in flags, "--plain" in flags
    measure = texture or "--defocus" in flags
    quads = json.load(open(quads_path))
    facing = json.load(open(facing_path))
    n = len(quads)
    logo = cv2.imread(logo_path, cv2.IMREAD_UNCHANGED)
    ys, xs = np.nonzero(logo[:, :, 3] > 10)
    logo = logo[ys.min():ys.max() + 1, xs.min():xs.max() + 1].astype(np.float32) / 255.0
    LH, LW = logo.shape[:2]
    premult = np.dstack([logo[:, :, :3] * logo[:, :, 3:4], logo[:, :, 3:4]])
    logo_corners = np.float32([[0, 0], [LW, 0], [LW, LH], [0, LH]])
    first = cv2.imread(frames + "/00000.jpg")
    H, W = first.shape[:2]
    qa = {i: np.asarray(quads[str(i)], np.float64) for i in range(n)}
    centres = np.array([qa[i].mean(0) for i in range(n)])
    centres = np.clip(np.nan_to_num(centres), -4 * max(W, H), 5 * max(W, H))
    defocus, motion_px = blur_series(frames, masks, qa, centres, n) if measure else (None, None)
    json.dump({"defocus": None if defocus is None else list(defocus),
               "motion": None if motion_px is None or defocus is None else list(motion_px)},
              open(out + "/series.json", "w"))
    profile = measure_in_masks(masks, [qa[i] for i in range(n)], n) if "--cylinder" in flags else None
    if wrap:
        pts = np.load(wrap[0])
        P2, Gv, Gu = pts["P2"].astype(np.float64), int(pts["Gv"]), int(pts["Gu"])
        cut = np.load(wrap[1])["cut"].astype(np.float32)
    rng = np.random.default_rng(0)
    for i in range(n):
        img = cv2.imread(frames + "/%05d.jpg" % i)
        q = qa[i]
        vis = float(facing[i])
        if "--view-facing" in flags:
            vis = float(np.clip((vis - 0.005) / 0.03, 0.0, 1.0))
        v = (centres[min(i + 1, n - 1)] - centres[max(i - 1, 0)]) / (2.0 if 0 < i < n - 1 else 1.0)
        b = 0.0 if plain else min(0.05 * max(W, H), 0.5 * np.linalg.norm(v))
        if defocus is not None and motion_px is not None and motion_px[i] < b:
            b = motion_px[i]
        margin = int(40 + b)
        x0, y0 = np.maximum(np.floor(q.min(0)).astype(int) - margin, 0)
        x1, y1 = np.minimum(np.ceil(q.max(0)).astype(int) + margin, [W, H])
        if vis <= 0 or x1 - x0 < 4 or y1 - y0 < 4:
            cv2.imwrite(out + "/%05d.png" % i, img)
            continue
        cw, ch = x1 - x0, y1 - y0
        bg = img[y0:y1, x0:x1].astype(np.float32) / 255.0
        m = cv2.imread(masks + "/%05d.png" % i, 0)[y0:y1, x0:x1].astype(np.float32) / 255.0
        m = cv2.GaussianBlur(m, (3, 3), 0)
        qw = max(np.linalg.norm(q[1] - q[0]), np.linalg.norm(q[2] - q[3]))
        qh = max(np.linalg.norm(q[3] - q[0]), np.linalg.norm(q[2] - q[1]))
        sx, sy = min(1.0, 2.0 * qw / LW), min(1.0, 2.0 * qh / LH)
        small, corners = premult, logo_corners
        if sx < 1.0 or sy < 1.0:
            small = cv2.resize(premult, (max(4, int(round(LW * sx))), max(4, int(round(LH * sy)))),
                               interpolation=cv2.INTER_AREA)
            ah, aw = small.shape[:2]
            corners = np.float32([[0, 0], [aw, 0], [aw, ah], [0, ah]])
        Hm = cv2.getPerspectiveTransform(corners, q.astype(np.float32))
        T = np.array([[1, 0, -x0], [0, 1, -y0], [0, 0, 1]], np.float64)
        w = cv2.warpPerspective(small, T @ Hm, (cw, ch), flags=cv2.INTER_LINEAR)
        if wrap:
            w = remap_logo(small, Gv, Gu, P2, cut, i, x0, y0, cw, ch)
        if profile is not None and np.all(np.isfinite(profile[i])):
            w = cylinder_wrap(w, x0, y0, q, profile[i, 0], profile[i, 1])
        if b > 1.0:
            k = int(np.ceil(b)) | 1
            K = np.zeros((k, k), np.float32)
            d = v / (np.linalg.norm(v) + 1e-9)
            for t in np.linspace(-0.5, 0.5, 4 * k):
                K[int(round(k // 2 + t * (k - 1) * d[1])), int(round(k // 2 + t * (k - 1) * d[0]))] = 1
            w = cv2.filter2D(w, -1, K / K.sum())
        d = defocus[i] if defocus is not None and np.isfinite(defocus[i]) else 0.6
        sigma = max(max(np.sqrt(max(d ** 2 - 0.6 ** 2, 0.0)), 0.35), 0.05)
        w = cv2.GaussianBlur(w, (0, 0), sigma)
        alpha = np.clip(w[:, :, 3:4], 0, 1) * m[:, :, None] * vis
        col = w[:, :, :3] / np.maximum(w[:, :, 3:4], 1e-4)
        if not plain:
            L = cv2.cvtColor(bg, cv2.COLOR_BGR2GRAY)
            thumb = cv2.resize(img, (160, int(160 * H / W)), interpolation=cv2.INTER_AREA)
            thumb = thumb.astype(np.float32) / 255.0
            tg = cv2.cvtColor(thumb, cv2.COLOR_BGR2GRAY)
            bare = (m > 0.5) & (alpha[:, :, 0] < 0.05)
            level = np.median(L[bare]) if bare.sum() > 50 else np.median(L)
            gain = np.clip(np.sqrt(np.clip(4.0 * level, 0.2, 1.0) * np.percentile(tg, 97)), 0.35, 1.0)
            if ink:
                gain = min(gain, max(1.9 * level, 0.35))
            sat = (thumb.max(2) - thumb.min(2)) / np.maximum(thumb.max(2), 0.001)
            wm = (tg > np.percentile(tg, 70)) & (sat < 0.25)
            wp = thumb[wm] if wm.sum() > 30 else thumb[tg > np.percentile(tg, 80)]
            cast = wp.mean(0) / max(wp.mean(), 0.001) if len(wp) else np.ones(3)
            cast = np.sqrt(np.clip(cast, 0.6, 1.6))
            base = cv2.GaussianBlur(L, (0, 0), 6)
            r = np.median(base[bare]) if bare.sum() > 50 else np.median(base)
            shade = np.clip(base / max(r, 0.001), 0.5, 1.5)
            hl = np.clip(L - cv2.GaussianBlur(L, (0, 0), 12) - 0.03, 0, 1) * 0.9
            black = np.clip(np.percentile(tg, 0.5), 0.0, 0.08)
            col = col * gain * shade[:, :, None] * cast
            if ink:
                S = cv2.GaussianBlur(bg, (0, 0), 3)
                g = cv2.cvtColor(S, cv2.COLOR_BGR2GRAY)
                sw = np.percentile(g[bare], 90) if bare.sum() > 50 else g.max()
                tint = np.clip(S / max(sw, 0.001), 0, 1.2)
                col = 0.45 * col + 0.55 * col * tint
                col = 0.9 * col + 0.1 * S * (alpha > 0.01)
            col = black + (1 - black) * col + hl[:, :, None]
            grain = L - cv2.GaussianBlur(L, (0, 0), 1.0)
            amp = np.clip(1.4826 * np.median(np.abs(grain[bare])), 0, 0.04) if bare.sum() > 50 else 0.0
            if texture:
                col = col + np.clip(L - cv2.GaussianBlur(L, (0, 0), 1.5), -0.08, 0.08)[:, :, None]
            elif amp > 0.002:
                col = col + rng.normal(0, amp, (ch, cw, 1)).astype(np.float32)
            col = np.clip(col, 0, 1)
        comp = np.clip(bg * (1 - alpha) + col * alpha, 0, 1)
        res = img.copy()
        res[y0:y1, x0:x1] = (comp * 255 + 0.5).astype(np.uint8)
        cv2.imwrite(out + "/%05d.png" % i, res)


if __name__ == "__main__":
    main()
