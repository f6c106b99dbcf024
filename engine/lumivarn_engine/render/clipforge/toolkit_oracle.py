"""Test oracle: the clip render toolkit's geometry in NumPy / SciPy / OpenCV.

Usage: toolkit_oracle.py IN.npz OUT.npz
IN.npz holds the cases (see each block below); OUT.npz gets the results.
Mask names: five digits and ".png" inside the folder given as `masks_dir`.
"""
import math
import sys

import cv2
import numpy as np
from scipy.ndimage import gaussian_filter1d
from scipy.spatial.transform import Rotation, Slerp


def measure_edge_blur(gray, mask, centre, radius, motion):
    """Defocus sigma and motion blur length at the object's outline (NaN when not measured)."""
    fail = (float("nan"), float("nan"))
    cs, _ = cv2.findContours(mask.astype(np.uint8), cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_NONE)
    if not cs:
        return fail
    pts = max(cs, key=len).reshape(-1, 2).astype(np.float64)
    N = len(pts)
    if N < 30:
        return fail
    H, W = gray.shape
    g = cv2.GaussianBlur(gray, (0, 0), 0.7)
    length = float(np.hypot(*motion))
    u = np.asarray(motion, np.float64) / length if length >= 1.0 else None
    idx = np.arange(0, N, 4)
    p = pts[idx]
    t = pts[(idx + 3) % N] - pts[(idx - 3) % N]
    tl = np.hypot(t[:, 0], t[:, 1])
    ok = ((np.hypot(p[:, 0] - centre[0], p[:, 1] - centre[1]) <= radius)
          & (p[:, 0] > 12) & (p[:, 0] < W - 13) & (p[:, 1] > 12) & (p[:, 1] < H - 13)
          & (tl >= 1e-6))
    if not ok.any():
        return fail
    p, t, tl = p[ok], t[ok], tl[ok]
    nrm = np.stack([-t[:, 1], t[:, 0]], 1) / tl[:, None]
    s = np.arange(41) * 0.5 - 10.0
    mx = (p[:, :1] + s[None, :] * nrm[:, :1]).astype(np.float32)
    my = (p[:, 1:] + s[None, :] * nrm[:, 1:]).astype(np.float32)
    prof = cv2.remap(g, mx, my, cv2.INTER_LINEAR).astype(np.float64)
    step = np.abs(prof[:, -5:].mean(1) - prof[:, :5].mean(1))
    slope = np.abs(np.diff(prof, axis=1)).max(1) / 0.5
    good = (step > 0.12) & (slope > 0.0001)
    est = step / (2.5066 * np.where(good, slope, 1.0))
    sigmas = est[good]
    along = est[good & (np.abs(nrm @ u) > 0.8)] if u is not None else np.array([])
    if len(sigmas) < 8:
        return fail
    P = float(np.percentile(sigmas, 30))
    defocus = math.sqrt(max(P * P - 0.7 ** 2, 0.0))
    if len(along) < 4:
        return defocus, float("nan")
    M = float(np.median(along))
    E = math.sqrt(max(M * M - max(P, 0.7) ** 2, 0.0))
    return defocus, 3.46 * E if math.isfinite(E) else float("nan")


def valid_cells(nodes):
    Gv, Gu = nodes.shape[:2]
    c = np.stack([nodes[:-1, :-1], nodes[:-1, 1:], nodes[1:, 1:], nodes[1:, :-1]], 2)
    c = c.astype(np.float32)
    fin = np.isfinite(c).all(axis=(2, 3))
    d1 = c[:, :, 2] - c[:, :, 0]
    d2 = c[:, :, 3] - c[:, :, 1]
    with np.errstate(invalid="ignore", over="ignore"):
        area = 0.5 * np.abs(d1[..., 0] * d2[..., 1] - d1[..., 1] * d2[..., 0])
    return [(area[i, j], i, j, c[i, j]) for i in range(Gv - 1) for j in range(Gu - 1) if fin[i, j]]


def wrap_uv_map(pts, Gv, Gu, cw, ch):
    owner = np.full((ch, cw), -1, np.int32)
    Ms = np.zeros((Gv - 1, Gu - 1, 3, 3))
    nodes = np.asarray(pts).reshape(Gv, Gu, 2)
    cells = sorted(valid_cells(nodes), key=lambda r: r[0])
    for area, i, j, c in cells:
        if area < 0.05:
            continue
        dst = np.float32([[j, i], [j + 1, i], [j + 1, i + 1], [j, i + 1]])
        Ms[i, j] = cv2.getPerspectiveTransform(c, dst)
        cv2.fillConvexPoly(owner, np.round(c * 16).astype(np.int32), int(i * (Gu - 1) + j),
                           cv2.LINE_8, 4)
    u = np.full((ch, cw), -10.0, np.float32)
    v = np.full((ch, cw), -10.0, np.float32)
    ys, xs = np.nonzero(owner >= 0)
    if len(xs):
        k = owner[ys, xs]
        M = Ms.reshape(-1, 3, 3)[k]
        p = np.stack([xs, ys, np.ones_like(xs)], 1).astype(np.float64)
        r = np.einsum("nij,nj->ni", M, p)
        u[ys, xs] = r[:, 0] / r[:, 2]
        v[ys, xs] = r[:, 1] / r[:, 2]
    return u, v


def remap_logo(small, Gv, Gu, P2, cut, f, x0, y0, cw, ch):
    u, v = wrap_uv_map(P2[f] - np.array([x0, y0]), Gv, Gu, cw, ch)
    h, w = small.shape[:2]
    mx = (u / (Gu - 1) * (w - 1)).astype(np.float32)
    my = (v / (Gv - 1) * (h - 1)).astype(np.float32)
    warped = cv2.remap(small, mx, my, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                       borderValue=0)
    chh, cww = cut.shape
    gx = (u / (Gu - 1) * (cww - 1)).astype(np.float32)
    gy = (v / (Gv - 1) * (chh - 1)).astype(np.float32)
    gap = np.clip(cv2.remap(cut, gx, gy, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                            borderValue=0), 0, 1)
    if warped.ndim == 2:
        warped = warped[..., None]
    return warped * (1.0 - gap)[..., None]


def cylinder_wrap(w, x0, y0, q, axis_x, R):
    if R < 4:
        return w
    ch, cw = w.shape[:2]
    cx = float(np.mean(np.asarray(q)[:, 0]))
    a0 = np.arcsin(np.clip((cx - axis_x) / R, -0.999, 0.999))
    X = (x0 + np.arange(cw)).astype(np.float32)
    th = np.arcsin(np.clip((X - axis_x) / R, -1, 1))
    u = cx + R * (th - a0) - x0
    u[np.abs(X - axis_x) / R >= 1] = -10
    mx = np.tile(u.astype(np.float32), (ch, 1))
    my = np.tile(np.arange(ch, dtype=np.float32)[:, None], (1, cw))
    return cv2.remap(w, mx, my, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)


def prepare_logo(logo, factor):
    h, w = logo.shape[:2]
    nw, nh = int(round(w * factor)), int(round(h * factor))
    a = logo[..., 3]
    pre = np.dstack([logo[..., :3] * a[..., None], a])
    big = cv2.resize(pre, (nw, nh), interpolation=cv2.INTER_CUBIC)
    a2 = np.clip(big[..., 3], 0, 1)
    col = np.clip(big[..., :3] / np.maximum(a2, 0.001)[..., None], 0, 1)
    gain = max(1.0, 0.8 * min(factor, 4.0))
    na = np.clip((a2 - 0.5) * gain + 0.5, 0, 1)
    return np.dstack([col, na]).astype(np.float32)


def track_wobble(series):
    c = np.asarray(series, float).reshape(len(series), -1)
    d = gaussian_filter1d(c, 1.0, axis=0, mode="nearest") - gaussian_filter1d(c, 12.0, axis=0,
                                                                                mode="nearest")
    return float(np.std(np.linalg.norm(d, axis=1)))


def measure_in_masks(masks, quads, n):
    out = np.full((n, 2), np.nan)
    for f in range(n):
        q = quads[f]
        if q is None or not np.all(np.isfinite(q)):
            continue
        m = cv2.imread(masks + "/%05d.png" % f, 0) > 127
        H = m.shape[0]
        y0 = int(np.clip(q[:, 1].min(), 0, H - 1))
        y1 = int(np.clip(q[:, 1].max(), 0, H - 1))
        spans = []
        for y in range(y0, y1 + 1, 2):
            xs = np.nonzero(m[y])[0]
            if len(xs) >= 11:
                spans.append((xs[0], xs[-1]))
        if len(spans) < 3:
            continue
        sp = np.array(spans, float)
        wd = sp[:, 1] - sp[:, 0]
        p90 = np.percentile(wd, 90)
        keep = wd >= 0.9 * p90
        out[f] = [np.median((sp[keep, 0] + sp[keep, 1]) / 2), p90 / 2]
    ok = np.isfinite(out[:, 0])
    if ok.sum() >= 2:
        t = np.arange(n)
        for c in range(2):
            out[:, c] = np.interp(t, t[ok], out[ok, c])
        out = gaussian_filter1d(out, 3.0, axis=0, mode="nearest")
    return out


def interpolate_cameras(r, n):
    W, H = r["size"]
    sw, sh = (int(v) for v in r["src_size"]) if "src_size" in r else (1920, 1080)
    S = np.diag([sw / W, sh / H, 1.0])
    fr = np.asarray(r["frames"])
    E, K = r["extrinsic"], r["intrinsic"]
    rots = Rotation.from_matrix(E[:, :3, :3])
    C = np.array([-(E[k, :3, :3].astype(np.float64).T @ E[k, :3, 3].astype(np.float64))
                  for k in range(len(fr))])
    sl = Slerp(fr, rots)
    Ks, Ps = [], []
    for f in range(n):
        t = min(max(f, fr[0]), fr[-1])
        R = sl(t).as_matrix()
        c = np.array([np.interp(t, fr, C[:, a]) for a in range(3)])
        k = np.array([[np.interp(t, fr, K[:, a, b]) for b in range(3)] for a in range(3)])
        Ks.append(S @ k)
        Ps.append(np.hstack([R, (-R @ c)[:, None]]))
    return np.array(Ks), np.array(Ps)


if __name__ == "__main__":
    z = dict(np.load(sys.argv[1]))
    out = {}
    if "wrap_pts" in z:
        Gv, Gu, cw, ch = (int(v) for v in z["wrap_shape"])
        out["wrap_u"], out["wrap_v"] = wrap_uv_map(z["wrap_pts"], Gv, Gu, cw, ch)
    if "logo" in z:
        Gv, Gu, f, x0, y0, cw, ch = (int(v) for v in z["remap_args"])
        out["layer"] = remap_logo(z["logo"], Gv, Gu, z["P2"], z["cut"], f, x0, y0, cw, ch)
    if "cyl_layer" in z:
        x0, y0, axis_x, R = z["cyl_args"]
        out["cyl"] = cylinder_wrap(z["cyl_layer"], int(x0), int(y0), z["cyl_quad"], axis_x, R)
    if "prep_logo" in z:
        out["prep"] = prepare_logo(z["prep_logo"], float(z["prep_factor"]))
    if "wobble" in z:
        out["wobble"] = np.array(track_wobble(z["wobble"]))
    if "mm_quads" in z:
        qs = [None if not np.all(np.isfinite(q)) else q for q in z["mm_quads"]]
        out["mm"] = measure_in_masks(str(z["masks_dir"]), qs, len(qs))
    if "extrinsic" in z:
        keys = ["size", "frames", "intrinsic", "extrinsic"] + (["src_size"] if "src_size" in z else [])
        out["K"], out["P"] = interpolate_cameras({k: z[k] for k in keys}, int(z["cam_n"]))
    np.savez(sys.argv[2], **out)
