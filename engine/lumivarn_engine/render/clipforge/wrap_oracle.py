"""Test oracle: the clip renderer's wrap stage in NumPy / SciPy / OpenCV.

Usage:
  wrap_oracle.py make DIR N GV GU      synthetic recon and correction archives in DIR
  wrap_oracle.py run CASES.json OUT.npz the stage for each case k of the list; OUT
                                       gets k_P, k_quads and k_lines
  wrap_oracle.py bench ARGS.json REPS  median seconds of the stage, timed in-process
A case (ARGS.json): {"wrap", "cams", "frames", "wmax", "wrap_smooth", "track2d_sigma",
"wrap_H_sigma", optional "wrap_corr", "wrap_track2d", "edge_corr", "wrap_H",
"wrap_off", "wrap_D"}; cams.npz holds K (n x 3 x 3) and E (n x 3 x 4).
"""
import json
import os
import sys
import time

import cv2
import numpy as np
from scipy.ndimage import gaussian_filter1d

from toolkit_oracle import interpolate_cameras, track_wobble


def smooth(values, sigma):
    values = np.asarray(values, float)
    if sigma == 0 or len(values) == 0:
        return values
    return gaussian_filter1d(values, sigma, axis=0, mode="nearest")


def corners(P, Gv, Gu):
    g = P.reshape(len(P), Gv, Gu, 2)
    return np.stack([g[:, 0, 0], g[:, 0, -1], g[:, -1, -1], g[:, -1, 0]], 1)


def warp_frame(P, i, src, dst):
    M = cv2.getPerspectiveTransform(src.astype(np.float32), dst.astype(np.float32))
    P[i] = cv2.perspectiveTransform(P[i].astype(np.float32)[None], M)[0]


def refused(track, prefix, wmax, lines, lifted=False):
    if len(track) == 0:
        return False
    w = track_wobble(track)
    if w > wmax and not lifted:
        lines.append(prefix + "%.2f" % w + "px > " + str(wmax) + "px)")
        return True
    return False


def wrap_stage(a, K, E, lines):
    wrap = np.load(a["wrap"])
    grid = wrap["grid"]
    Gv, Gu = grid.shape[:2]
    n = len(K)
    P = np.zeros((n, Gv * Gu, 2))
    X = grid.reshape(-1, 3)
    for i in range(n):
        Q = K[i] @ (E[i][:, :3] @ X.T + E[i][:, 3][:, None])
        d = np.maximum(Q[2], 1e-6)
        P[i, :, 0] = Q[0] / d
        P[i, :, 1] = Q[1] / d
    if a["wrap_smooth"] > 0:
        P = smooth(P, a["wrap_smooth"])
    wmax = a["wmax"]
    if a.get("wrap_corr"):
        corr = np.load(a["wrap_corr"])["corr"]
        if refused(corr[:, :, 2], "landmark correction refused: it would make the decal wobble (",
                   wmax, lines):
            corr = np.tile(np.array([[1.0, 0, 0], [0, 1.0, 0]]), (len(corr), 1, 1))
        for i in range(min(n, len(corr))):
            P[i] = P[i] @ corr[i, :, :2].T + corr[i, :, 2]
    if a.get("wrap_track2d"):
        path = a["wrap_track2d"]
        qd = json.load(open(path))
        flags = json.load(open(os.path.join(os.path.dirname(path), "track2d_flags.json")))
        gc = corners(P, Gv, Gu)
        corr = np.array([qd[str(i)] for i in range(n)], float) - gc
        ok = np.array([flags[i] > 0.5 for i in range(n)])
        t = np.arange(n)
        for c in range(4):
            for k in range(2):
                corr[:, c, k] = np.interp(t, t[ok], corr[ok, c, k])
        corr = smooth(corr, a["track2d_sigma"])
        if refused(corr.reshape(n, 8), "2D anchoring refused: it would make the decal wobble (",
                   wmax, lines, bool(os.environ.get("NO_WOBBLE_GUARD"))):
            corr = np.zeros_like(corr)
        for i in range(n):
            warp_frame(P, i, gc[i], gc[i] + corr[i])
        lines.append("wrap: 2D anchoring, mean corner correction %.2fpx" % np.abs(corr).mean())
    if a.get("edge_corr"):
        sh = np.load(a["edge_corr"])["shift"]
        m = min(len(sh), n)
        g = P.reshape(n, Gv, Gu, 2)
        span = np.linalg.norm(g[:m, -1].mean(1) - g[:m, 0].mean(1), axis=1)
        if refused(sh[:m] * span[:, None], "edge correction refused: it would make the decal wobble (",
                   wmax, lines):
            sh = np.zeros_like(sh)
        for i in range(m):
            TL, TR, BR, BL = g[i, 0, 0], g[i, 0, -1], g[i, -1, -1], g[i, -1, 0]
            top, bottom = (TL + TR) / 2, (BL + BR) / 2
            left, right = (TL + BL) / 2, (TR + BR) / 2
            h, w = np.linalg.norm(bottom - top), np.linalg.norm(right - left)
            v = (bottom - top) / max(h, 1e-6)
            u = (right - left) / max(w, 1e-6)
            P[i] = P[i] + (sh[i][1] * h * v + sh[i][0] * w * u)
    if a.get("wrap_H"):
        H = np.load(a["wrap_H"])["H"]
        m = min(len(H), n)
        gc = corners(P, Gv, Gu)
        corr = np.zeros((m, 4, 2))
        for i in range(m):
            corr[i] = cv2.perspectiveTransform(gc[i].astype(np.float32)[None], H[i])[0] - gc[i]
        if a["wrap_H_sigma"] > 0:
            corr = smooth(corr, a["wrap_H_sigma"])
        for i in range(m):
            warp_frame(P, i, gc[i], gc[i] + corr[i])
        lines.append("wrap: aligned to the body, mean corner correction %.2fpx" %
                     (np.abs(corr).mean() if corr.size else np.nan))
    if a.get("wrap_off"):
        off = np.load(a["wrap_off"])["off"]
        for i in range(min(n, len(off))):
            if np.abs(off[i]).max() > 0:
                gc = corners(P, Gv, Gu)[i]
                warp_frame(P, i, gc, gc + off[i])
        big = np.array([np.abs(o).max() > 0 for o in off], bool)
        N = int(big.sum())
        M = np.abs(off[big]).mean() if N else np.nan
        lines.append("wrap: 2D chain correction on %d frames, mean %.2fpx" % (N, M))
    if a.get("wrap_D"):
        z = np.load(a["wrap_D"])
        D, u = z["D"], z["u"]
        m = min(n, len(D))
        cs = np.zeros((m, Gu, 2))
        cpos = np.arange(Gu) / (Gu - 1)
        for i in range(m):
            for k in range(2):
                known = np.isfinite(D[i, :, k])
                if known.sum() >= 2:
                    cs[i, :, k] = np.interp(cpos, u[known], D[i, known, k])
                elif known.sum() == 1:
                    cs[i, :, k] = D[i, known, k][0]
        if a["wrap_H_sigma"] > 0:
            cs = smooth(cs, a["wrap_H_sigma"])
        g = P.reshape(n, Gv, Gu, 2)
        for i in range(m):
            g[i] += cs[i][None]
        lines.append("wrap: sections held to the body, mean correction %.2fpx" %
                     (np.abs(cs).mean() if cs.size else np.nan))
    cut = wrap["cut"].astype(np.float32)
    quads = corners(P, Gv, Gu)
    lines.append("wrap: %dx%d grid, %d cut texture px" % (Gu, Gv, int(cut.sum())))
    return P, quads, cut


def make(d, n, Gv, Gu):
    """Cameras circling a curved decal, and correction archives from fixed seeds."""
    os.makedirs(os.path.join(d, "t2d"), exist_ok=True)
    os.makedirs(os.path.join(d, "frames"), exist_ok=True)
    u = np.linspace(-0.6, 0.6, Gu)
    v = np.linspace(-0.4, 0.4, Gv)
    U, V = np.meshgrid(u, v)
    grid = np.stack([np.sin(U), V, np.cos(U) - 1.0], -1)  # a strip of a unit cylinder
    cut = np.zeros((40, 60), np.float32)
    cut[:, 29:31] = 1.0
    cut[5, 5] = 0.5
    np.savez(os.path.join(d, "wrap.npz"), grid=grid, cut=cut)
    K = np.zeros((n, 3, 3))
    E = np.zeros((n, 3, 4))
    for i in range(n):
        a = 0.5 * np.sin(2 * np.pi * i / n)  # the camera swings round the body
        C = np.array([3.0 * np.sin(a), 0.1 * np.cos(0.3 * i), 3.0 * np.cos(a)])
        z = -C / np.linalg.norm(C)
        x = np.cross([0.0, 1.0, 0.0], z)
        x /= np.linalg.norm(x)
        R = np.stack([x, np.cross(z, x), z])
        E[i] = np.hstack([R, (-R @ C)[:, None]])
        K[i] = [[900 + i, 0, 640], [0, 900 + i, 360], [0, 0, 1]]
    np.savez(os.path.join(d, "cams.npz"), K=K, E=E)
    rng = np.random.default_rng(7)
    t = np.arange(n)
    corr = np.zeros((n + 3, 2, 3))
    corr[:, 0, 0] = 1 + 0.01 * np.sin(t.tolist() + [n, n + 1, n + 2])
    corr[:, 1, 1] = 1 - 0.005
    corr[:, 0, 1] = 0.003
    corr[:, :, 2] = 4 * np.sin(np.arange(n + 3)[:, None] / 9.0) + rng.normal(0, 0.05, (n + 3, 2))
    np.savez(os.path.join(d, "corr.npz"), corr=corr)
    # 2D track of the corners: the projected corners, a slow drift and a little noise
    lines = []
    P, _, _ = wrap_stage({"wrap": os.path.join(d, "wrap.npz"), "wrap_smooth": 0, "wmax": 1.5},
                         K, E, lines)
    gc = corners(P, Gv, Gu) + 3 * np.sin(t / 15.0)[:, None, None] + rng.normal(0, 0.2, (n, 4, 2))
    json.dump({str(i): gc[i].tolist() for i in range(n)}, open(os.path.join(d, "t2d", "quads.json"), "w"))
    flags = [1.0 if (i % 3 and i > 2) else 0.0 for i in range(n)] + [1.0]
    json.dump(flags, open(os.path.join(d, "t2d", "track2d_flags.json"), "w"))
    np.savez(os.path.join(d, "edge.npz"),
             shift=np.stack([0.01 * np.sin(t / 8.0), -0.005 * np.cos(t / 6.0), t * 0.0], 1)[: n - 2])
    H = np.tile(np.eye(3), (n, 1, 1))
    H[:, 0, 2] = 2 * np.cos(t / 7.0)
    H[:, 1, 2] = rng.normal(0, 0.5, n)
    H[:, 2, 0] = 1e-6
    H[:, 0, 1] = 0.002
    np.savez(os.path.join(d, "H.npz"), H=H[: n - 5])
    off = rng.normal(0, 1.0, (n + 2, 4, 2))
    off[::4] = 0.0
    np.savez(os.path.join(d, "off.npz"), off=off)
    D = rng.normal(0, 1.5, (n - 1, 5, 2))
    D[rng.random((n - 1, 5, 2)) < 0.3] = np.nan
    D[3] = np.nan
    D[4, :, 0] = [np.nan, 2.0, np.nan, np.nan, np.nan]
    np.savez(os.path.join(d, "D.npz"), D=D, u=np.array([0.0, 0.2, 0.45, 0.8, 1.0]))


def load_args(path):
    a = json.load(open(path))
    cams = np.load(a["cams"])
    return a, cams["K"], cams["E"]


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
    elif sys.argv[1] == "run":
        out = {}
        for k, a in enumerate(json.load(open(sys.argv[2]))):
            if "recon" in a:  # cameras from a reconstruction's keyframes, as the command has them
                Ks, Es = interpolate_cameras(dict(np.load(a["recon"])), int(a["n"]))
                cams = {"K": Ks, "E": Es}
            else:
                cams = np.load(a["cams"])
            if "NO_WOBBLE_GUARD" in a:
                os.environ["NO_WOBBLE_GUARD"] = a["NO_WOBBLE_GUARD"]
            else:
                os.environ.pop("NO_WOBBLE_GUARD", None)
            lines = []
            P, quads, cut = wrap_stage(a, cams["K"], cams["E"], lines)
            out["%d_P" % k], out["%d_quads" % k] = P, quads
            out["%d_lines" % k] = np.array(lines + [""])
        np.savez(sys.argv[3], **out)
    elif sys.argv[1] == "bench":
        a, K, E = load_args(sys.argv[2])
        times = []
        for _ in range(int(sys.argv[3])):
            t0 = time.perf_counter()
            wrap_stage(a, K, E, [])
            times.append(time.perf_counter() - t0)
        print("%.6f" % float(np.median(times)))
