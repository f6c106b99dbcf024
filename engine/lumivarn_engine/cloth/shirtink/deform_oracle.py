"""Test oracle: the clip deformation functions in NumPy / SciPy / OpenCV.

Usage: deform_oracle.py RUN_DIR
RUN_DIR holds params.json (G, MARGIN, n, seed, carry, step, max_frac, sigma,
threads), frames/, masks/, tracks.npz, quads.npy (n x 4 x 2, NaN where a frame
has no quad) and Dfollow.npy (the displacement the follow test uses). Writes
oracle.npz (Dt, Wt, Ds, Df, Wf) and prints one JSON line with the smoothing
statistics and the follow result. Frame names: five digits, ".jpg" for
pictures and ".png" for masks.
"""
import json
import sys

import cv2
import numpy as np
from scipy.ndimage import gaussian_filter1d

G, MARGIN = 9, 0.25  # set from params.json (or by an importer)


def frame(i, ext="jpg"):
    return "%05d.%s" % (i, ext)


def base_grid():
    pos = np.linspace(-MARGIN, 1 + MARGIN, G)
    uu, vv = np.meshgrid(pos, pos)
    return np.stack([uu.ravel(), vv.ravel()], 1)


def quad_homography(q):
    src = np.float32([[0, 0], [1, 0], [1, 1], [0, 1]])
    return cv2.getPerspectiveTransform(src, np.asarray(q, np.float32))


def apply_homography(H, p):
    p = np.asarray(p, np.float64).reshape(1, -1, 2)
    return cv2.perspectiveTransform(p, H).reshape(-1, 2)


def weighted_lstsq(X, Y, w):
    if w.sum() < 6:
        return Y * 0
    A = np.hstack([X, np.ones((len(X), 1))])
    s = np.sqrt(w)[:, None]
    coef = np.linalg.lstsq(A * s, Y * s, rcond=None)[0]
    return Y - A @ coef


def warp_by_field(d, c):
    f = np.asarray(d, np.float32).reshape(G, G, 2)
    big = cv2.resize(f, (64, 64), interpolation=cv2.INTER_CUBIC)
    m = ((np.asarray(c) + MARGIN) / (1 + 2 * MARGIN) * 63).astype(np.float32)
    out = cv2.remap(big, m[:, 0][None], m[:, 1][None], cv2.INTER_LINEAR,
                    borderMode=cv2.BORDER_REPLICATE)
    return out[0]


def finite(q):
    return q is not None and np.all(np.isfinite(q))


def deform_from_tracks(path, quads, n, masks):
    z = np.load(path)
    return deform_from_track_arrays(z["tracks"], z["vis"], z["g"], int(z["seed"]), quads, n,
                                    lambda f: cv2.imread(masks + "/" + frame(f, "png"), 0))


def deform_from_track_arrays(tracks, vis, g, seed, quads, n, mask_of):
    tracks = tracks.astype(np.float64)
    g = g.astype(np.float64)
    B = base_grid()
    D = np.zeros((n, len(B), 2))
    W = np.zeros((n, len(B)))
    if not finite(quads[seed]):
        return D, W
    c = apply_homography(np.linalg.inv(quad_homography(quads[seed])), g)
    keep = (c[:, 0] > -0.5) & (c[:, 0] < 1.5) & (c[:, 1] > -0.5) & (c[:, 1] < 1.5)
    c, tracks, vis = c[keep], tracks[:, keep], vis[:, keep]
    for f in range(n):
        q = quads[f]
        if not finite(q):
            continue
        H = quad_homography(q)
        m = mask_of(f)
        h, w = m.shape
        p = tracks[f]
        with np.errstate(invalid="ignore"):
            inside = vis[f] & (p[:, 0] >= 0) & (p[:, 0] < w) & (p[:, 1] >= 0) & (p[:, 1] < h)
        ok = np.zeros(len(p), bool)
        idx = np.nonzero(inside)[0]
        ok[idx] = m[p[idx, 1].astype(int), p[idx, 0].astype(int)] > 127
        if ok.sum() < 8:
            continue
        r = p[ok] - apply_homography(H, c[ok])
        med = np.median(r, axis=0)
        dev = np.linalg.norm(r - med, axis=1)
        tau = max(3.0, 3 * np.median(dev) * 1.4826)
        inl = dev < tau
        ci, ri = c[ok][inl], r[inl]
        d2 = ((B[:, None, :] - ci[None, :, :]) ** 2).sum(-1)
        k = np.exp(-d2 / 0.0968)
        s = k.sum(1)
        Df = (k @ ri) / np.maximum(s, 1e-6)[:, None]
        W[f] = np.clip(s / 2.0, 0, 1)
        D[f] = weighted_lstsq(B, Df, W[f] + 0.001) * W[f][:, None]
    return D, W


def smooth_deform(D, quads, n, max_frac=0.04, sigma=1.5):
    E = gaussian_filter1d(D, sigma, axis=0, mode="nearest")
    w = np.array([np.linalg.norm(np.asarray(quads[t][1], float) - np.asarray(quads[t][0], float))
                  if finite(quads[t]) else np.nan for t in range(n)])
    w[~np.isfinite(w)] = np.median(w[np.isfinite(w)])
    ln = np.linalg.norm(E, axis=2)
    L = max_frac * w
    E = E * np.minimum(1, L[:, None] / np.maximum(ln, 1e-9))[..., None]
    mw = np.median(w)
    st = {"deform_mag_p95_px": float(np.percentile(np.linalg.norm(E, axis=2), 95))}
    if n >= 3:
        J = np.linalg.norm(E[2:] - 2 * E[1:-1] + E[:-2], axis=2) / mw * 100
        st["deform_jerk_p95_pct"] = float(np.percentile(J, 95))
        st["deform_jerk_max_pct"] = float(J.max())
    else:
        st["deform_jerk_p95_pct"] = 0.0
        st["deform_jerk_max_pct"] = 0.0
    return E, st


def deform_from_flow(frames, masks, quads, n, seed, carry=0.85):
    B = base_grid()
    N = len(B)
    D = np.zeros((n, N, 2))
    W = np.zeros((n, N))
    dis = cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM)
    probe = cv2.imread(frames + "/" + frame(0), 0)
    s = 720 / max(probe.shape)
    if s >= 1.0:
        s = 1.0

    def read_frame(i):
        im = cv2.imread(frames + "/" + frame(i), 0)
        if s < 1:
            return cv2.resize(im, None, fx=s, fy=s, interpolation=cv2.INTER_AREA)
        return im

    ker = np.ones((5, 5), np.uint8)
    for step in (1, -1):
        prev = read_frame(seed)
        p, f = seed, seed + step
        while 0 <= f < n:
            qa, qb = quads[p], quads[f]
            cur = read_frame(f)
            if not (finite(qa) and finite(qb)):
                D[f] = carry * D[p]
            else:
                Ha, Hb = quad_homography(qa), quad_homography(qb)
                P = apply_homography(Ha, B) + D[p]
                span = float(np.linalg.norm(np.asarray(qa[1], float) - np.asarray(qa[0], float)))
                fwd = dis.calc(prev, cur, None)
                bwd = dis.calc(cur, prev, None)
                sig = max(0.5 * span / (G - 1) * s, 1.0)
                fb = cv2.GaussianBlur(fwd, (0, 0), sig)
                bb = cv2.GaussianBlur(bwd, (0, 0), sig)

                def sample(field, pts):
                    mx = (pts[:, 0] * s).astype(np.float32)[None]
                    my = (pts[:, 1] * s).astype(np.float32)[None]
                    return cv2.remap(field, mx, my, cv2.INTER_LINEAR)[0] / s

                u = sample(fb, P)
                v = sample(bb, P + u)
                err = np.linalg.norm(u + v, axis=1)
                m = cv2.erode(cv2.imread(masks + "/" + frame(f, "png"), 0), ker)
                Hm, Wm = m.shape
                inside = (P[:, 0] >= 0) & (P[:, 0] < Wm) & (P[:, 1] >= 0) & (P[:, 1] < Hm)
                on = np.zeros(N, bool)
                idx = np.nonzero(inside)[0]
                on[idx] = m[P[idx, 1].astype(int), P[idx, 0].astype(int)] > 127
                wt = on * np.exp(-(err / 0.8) ** 2)
                r = (P + u) - apply_homography(Hb, B)
                new = carry * D[p] + wt[:, None] * (carry * r - carry * D[p])
                D[f] = weighted_lstsq(B, new, wt + 0.05)
                W[f] = wt
            p, prev, f = f, cur, f + step
    return D, W


def fabric_follow(frames, masks, quads, D, step=1):
    lk = dict(winSize=(15, 15), maxLevel=3,
              criteria=(cv2.TERM_CRITERIA_EPS | cv2.TERM_CRITERIA_COUNT, 30, 0.01))
    n = len(quads)
    s = max(1, step // 2)
    qe, me, nq, nm = [], [], [], []
    f = 0
    while f < n - step:
        prev = cv2.imread(frames + "/" + frame(f), 0)
        nxt = cv2.imread(frames + "/" + frame(f + step), 0)
        qa, qb = quads[f], quads[f + step]
        f0, f = f, f + s
        if not (finite(qa) and finite(qb)):
            continue
        qa, qb = np.asarray(qa, np.float64), np.asarray(qb, np.float64)
        w = np.linalg.norm(qa[1] - qa[0])
        m = cv2.erode(cv2.imread(masks + "/" + frame(f0, "png"), 0), np.ones((7, 7), np.uint8))
        poly = np.zeros_like(m)
        cv2.fillConvexPoly(poly, np.round(qa).astype(np.int32), 255)
        area = cv2.bitwise_and(poly, m)
        pts = cv2.goodFeaturesToTrack(prev, 60, 0.01, 4, mask=area)
        if pts is None or len(pts) < 4:
            continue
        p1, st1, _ = cv2.calcOpticalFlowPyrLK(prev, nxt, pts, None, **lk)
        p0, st2, _ = cv2.calcOpticalFlowPyrLK(nxt, prev, p1, None, **lk)
        ok = (st1[:, 0] == 1) & (st2[:, 0] == 1) & (np.linalg.norm(pts - p0, axis=2)[:, 0] < 0.5)
        if ok.sum() < 3:
            continue
        a = pts[ok][:, 0].astype(np.float64)
        b = p1[ok][:, 0].astype(np.float64)
        Ha, Hb = quad_homography(qa), quad_homography(qb)
        Hi = np.linalg.inv(Ha)
        c = apply_homography(Hi, a)
        q = apply_homography(Hb, c)
        c0 = apply_homography(Hi, a - warp_by_field(D[f0], c))
        mm = apply_homography(Hb, c0) + warp_by_field(D[f0 + step], c0)
        qe += list(np.linalg.norm(q - b, axis=1) / w)
        me += list(np.linalg.norm(mm - b, axis=1) / w)
        if ok.sum() >= 8:
            A = np.hstack([c, np.ones((len(c), 1))])
            coef = np.linalg.lstsq(A, b - q, rcond=None)[0]
            nq += list(np.linalg.norm(b - q - A @ coef, axis=1) / w)
            nm += list(np.linalg.norm(b - mm - A @ coef, axis=1) / w)

    def med(v):
        return float(np.median(v)) if v else None

    return {"points": len(qe), "quad_err_med_pct": med(qe), "mesh_err_med_pct": med(me),
            "nonrigid_points": len(nq), "nonrigid_quad_med_pct": med(nq),
            "nonrigid_mesh_med_pct": med(nm)}


def main(run):
    global G, MARGIN
    prm = json.load(open(run + "/params.json"))
    G, MARGIN = prm["G"], prm["MARGIN"]
    cv2.setNumThreads(prm["threads"])
    quads_arr = np.load(run + "/quads.npy")
    quads = [None if not np.all(np.isfinite(q)) else q for q in quads_arr]
    n = prm["n"]
    frames, masks = run + "/frames", run + "/masks"
    Dt, Wt = deform_from_tracks(run + "/tracks.npz", quads, n, masks)
    Ds, stats = smooth_deform(Dt, quads, n, prm["max_frac"], prm["sigma"])
    Df, Wf = deform_from_flow(frames, masks, quads, n, prm["seed"], prm["carry"])
    follow = fabric_follow(frames, masks, quads, np.load(run + "/Dfollow.npy"), prm["step"])
    np.savez(run + "/oracle.npz", Dt=Dt, Wt=Wt, Ds=Ds, Df=Df, Wf=Wf)
    print(json.dumps({"stats": stats, "follow": follow}))


if __name__ == "__main__":
    main(sys.argv[1])
