"""NumPy + OpenCV-Python reference of the face tracking's geometry, for the
tests and the benchmark: plane points, frame homographies, the face solve and
the quad smoothing, plus a synthetic scene of two planes with the frames that
make the solve refuse a quad for each of its reasons.

    python3 headfollow_oracle.py scene OUT.npz
    python3 headfollow_oracle.py solve IN.npz OUT.npz OUT_detail.json
    python3 headfollow_oracle.py smooth IN.npz OUT.npz
    python3 headfollow_oracle.py bench OUT.npz REPEATS
"""
import json
import sys

import cv2
import numpy as np

MIN_POINTS = 16
SQUASH_LIMIT = 4.0
HOMOGRAPHY_TOL = 2.0
LINEAGE_MIN = 0.7
AGREE_MIN = 0.5


def quad_thickness(q):
    q = np.asarray(q, np.float32)
    s = np.linalg.norm(q - np.roll(q, -1, axis=0), axis=1).max()
    return cv2.contourArea(q) / max(s, 1e-6)


def point_spread(p, min_spread=40.0):
    p = np.asarray(p, np.float64)
    if len(p) < 4:
        return False
    c = p - p.mean(axis=0)
    s = np.linalg.svd(c, compute_uv=False)
    return s[-1] / np.sqrt(len(p)) > min_spread / 4


def frame_homography(g, p, use, ok, thr):
    if use.sum() < 4:
        return None, None
    H, m = cv2.findHomography(g[use], p[use], cv2.RANSAC, thr)
    if H is None or m is None or m.sum() < 4:
        return None, None
    inl = np.zeros(len(g), bool)
    for _ in range(3):
        proj = cv2.perspectiveTransform(g[ok].reshape(-1, 1, 2), H).reshape(-1, 2)
        err = np.linalg.norm(proj - p[ok], axis=1)
        cand = np.zeros(len(g), bool)
        cand[ok] = err < np.float32(thr)
        if cand.sum() <= inl.sum() or cand.sum() < 4:
            break
        inl = cand
        H2, _ = cv2.findHomography(g[inl], p[inl], 0)
        if H2 is None:
            break
        H = H2
    return inl, H


def grown_box(g, quad, grow):
    c = quad.mean(axis=0)
    box = c + (quad - c) * np.float32(grow)
    x0, y0 = box.min(axis=0)
    x1, y1 = box.max(axis=0)
    return (g[:, 0] >= x0) & (g[:, 0] <= x1) & (g[:, 1] >= y0) & (g[:, 1] <= y1)


def plane_points(g, tracks, vis, quad, grow=1.6, min_tol=1.5, passes=3, min_frames=6):
    g = np.asarray(g, np.float32)
    quad = np.asarray(quad, np.float32)
    n, N = len(tracks), len(g)
    member = grown_box(g, quad, grow)
    if member.sum() < 12:
        member = np.ones(N, bool)
    for _ in range(passes):
        E = np.full((n, N), np.nan)
        for f in range(n):
            v = np.asarray(vis[f]).astype(bool)
            P = np.asarray(tracks[f], np.float32)
            fit = member & v
            if fit.sum() < 8:
                continue
            H, m = cv2.findHomography(g[fit], P[fit], cv2.RANSAC, HOMOGRAPHY_TOL)
            if H is None or m is None or m.sum() < 8:
                continue
            proj = cv2.perspectiveTransform(g[v].reshape(-1, 1, 2), H).reshape(-1, 2)
            E[f, v] = np.linalg.norm(proj - P[v], axis=1)
        cnt = np.isfinite(E).sum(axis=0)
        med = np.full(N, np.inf)
        for i in range(N):
            if cnt[i] >= min_frames and cnt[i] > 0:
                col = E[:, i]
                med[i] = np.median(col[np.isfinite(col)])
        mm = med[member & np.isfinite(med)]
        tol = min_tol if len(mm) == 0 else max(min_tol, 2.5 * np.median(mm))
        new = med < tol
        if new.sum() < 12 or (new == member).all():
            return member
        member = new
    return member


def solve_face(g, tracks, vis, quad, min_points=MIN_POINTS, squash=SQUASH_LIMIT,
               thr=HOMOGRAPHY_TOL, grow=1.6, seed=None, lineage=LINEAGE_MIN):
    g = np.asarray(g, np.float32)
    quad = np.asarray(quad, np.float32)
    n = len(tracks)
    cv2.setRNGSeed(0)
    if seed is None:
        seed = int(np.argmax([np.asarray(v).astype(bool).sum() for v in vis]))
    quads = np.full((n, 4, 2), np.nan)
    R = np.full(n, np.nan)
    detail = [None] * n
    seed_th = quad_thickness(quad)
    start = grown_box(g, quad, grow)
    if start.sum() < min_points:
        start = None
    quad_d = quad.astype(np.float64).reshape(-1, 1, 2)

    def mapq(H):
        return cv2.perspectiveTransform(quad_d, H).reshape(4, 2)

    for frames in (range(seed, n), range(seed - 1, -1, -1)):
        face_set, last, accepted = start, None, False
        for f in frames:
            ok = np.asarray(vis[f]).astype(bool)
            p = np.asarray(tracks[f], np.float32)
            row = {"frame": f, "visible": int(ok.sum())}
            detail[f] = row
            if ok.sum() < min_points:
                row["why"] = "too few visible points"
                continue
            restricted = face_set is not None and (ok & face_set).sum() >= min_points
            use = ok & face_set if restricted else ok
            inl, H = frame_homography(g, p, use, ok, thr)
            if (inl is None or inl.sum() < min_points or not point_spread(g[inl])) and restricted:
                inl, H = frame_homography(g, p, ok, ok, thr)
            if inl is None or inl.sum() < min_points:
                row["why"] = "no homography"
                continue
            rest = use & ~inl
            if last is not None and rest.sum() >= min_points:
                inl2, H2 = frame_homography(g, p, rest, ok & ~inl, thr)
                if inl2 is not None and inl2.sum() >= min_points and point_spread(g[inl2]):
                    main_err = np.linalg.norm(mapq(H) - last, axis=1).mean()
                    rival_err = np.linalg.norm(mapq(H2) - last, axis=1).mean()
                    row["rival"] = [int(inl2.sum()), round(float(main_err), 1),
                                    round(float(rival_err), 1)]
                    if rival_err < 0.5 * main_err:
                        inl, H = inl2, H2
            if face_set is not None and accepted:
                agree = (inl & face_set).sum()
                face_share = agree / max(1, (ok & face_set).sum())
                set_share = agree / inl.sum()
                row["lineage"] = round(float(max(face_share, set_share)), 2)
                if face_share < AGREE_MIN and set_share < lineage:
                    row["why"] = ("the agreeing points are not the face's own (%s of the face "
                                  "agrees, %s of the set is the face)"
                                  % ("{:.0%}".format(face_share), "{:.0%}".format(set_share)))
                    continue
            src, dst = g[inl], p[inl]
            if not point_spread(src):
                row["why"] = "inliers on a line"
                continue
            H, _ = cv2.findHomography(src, dst, 0)
            if H is None:
                row["why"] = "no homography"
                continue
            res = np.linalg.norm(
                cv2.perspectiveTransform(src.reshape(-1, 1, 2), H).reshape(-1, 2) - dst, axis=1)
            med = np.median(res)
            q = mapq(H)
            qf = q.astype(np.float32)
            if (not np.isfinite(q).all() or not cv2.contourArea(qf) > 4
                    or not cv2.isContourConvex(qf)):
                row["why"] = "degenerate quad"
                continue
            if quad_thickness(qf) < seed_th / squash:
                row["why"] = "quad squashed beyond an edge-on view"
                continue
            quads[f] = q
            R[f] = (2.0 * float(med) / np.sqrt(inl.sum())) ** 2 + 0.05 ** 2
            row["inliers"] = int(inl.sum())
            row["res_med"] = round(float(med), 2)
            face_set = inl.copy() if face_set is None else face_set | inl
            last = q
            accepted = True
    return quads, R, detail


def kalman_smooth(z, r, q):
    n = len(z)
    F = np.array([[1.0, 1.0], [0.0, 1.0]])
    Q = q * np.array([[0.25, 0.5], [0.5, 1.0]])
    x = np.array([z[0], 0.0])
    P = np.diag([r[0], 100.0])
    xp, Pp, xf, Pf = [], [], [], []
    for k in range(n):
        if k > 0:
            x = F @ x
            P = F @ P @ F.T + Q
        xp.append(x)
        Pp.append(P)
        S = P[0, 0] + r[k]
        K = P[:, 0] / S
        x = x + K * (z[k] - x[0])
        P = P - np.outer(K, P[0])
        xf.append(x)
        Pf.append(P)
    out = [None] * n
    out[n - 1] = xf[n - 1]
    for k in range(n - 2, -1, -1):
        C = Pf[k] @ F.T @ np.linalg.inv(Pp[k + 1])
        out[k] = xf[k] + C @ (out[k + 1] - xp[k + 1])
    return np.array([o[0] for o in out])


def quads_agree(qa, qb, max_ratio=1.5):
    A, B = quad_thickness(qa), quad_thickness(qb)
    size = max(np.linalg.norm(qa[1] - qa[0]), np.linalg.norm(qa[2] - qa[1]), 1.0)
    if not max(A, B) <= max_ratio * max(min(A, B), 1e-6):
        return False
    return np.linalg.norm(qb - qa, axis=1).mean() <= size


def smooth_quads(quads, R, accel_std=0.3, max_gap=2, min_len=3):
    out = quads.copy()
    valid = np.isfinite(quads[:, 0, 0])
    idx = np.flatnonzero(valid)
    if len(idx) == 0:
        return out
    V = np.where(valid, R, 1e8)
    for a, b in zip(idx[:-1], idx[1:]):
        if 1 < b - a <= max_gap + 1 and quads_agree(quads[a], quads[b]):
            for f in range(a + 1, b):
                out[f] = quads[a] + (quads[b] - quads[a]) * (f - a) / (b - a)
    idx = np.flatnonzero(np.isfinite(out[:, 0, 0]))
    runs = np.split(idx, np.flatnonzero(np.diff(idx) > 1) + 1)
    for run in runs:
        if len(run) < min_len:
            out[run] = np.nan
        elif len(run) < 3:
            continue
        else:
            for k in range(4):
                for d in range(2):
                    out[run, k, d] = kalman_smooth(out[run, k, d], V[run], accel_std ** 2)
    return out


def homography_seq(n, shift=(1.2, 0.5), turn=0.004, zoom=0.003, tilt=(3e-6, -2e-6)):
    out = []
    for t in range(n):
        a, s = turn * t, 1 + zoom * t
        c = np.array([[1, 0, -200], [0, 1, -200], [0, 0, 1.0]])
        rot = np.array([[s * np.cos(a), -s * np.sin(a), 0], [s * np.sin(a), s * np.cos(a), 0],
                        [0, 0, 1]])
        tl = np.array([[1, 0, 0], [0, 1, 0], [tilt[0] * t, tilt[1] * t, 1]])
        pl = np.array([[1, 0, 200 + shift[0] * t], [0, 1, 200 + shift[1] * t], [0, 0, 1.0]])
        out.append(pl @ tl @ rot @ c)
    return out


def apply(H, pts):
    return cv2.perspectiveTransform(pts.reshape(-1, 1, 2).astype(np.float64), H).reshape(-1, 2)


def scene(n=40, seed=8, rng_seed=5):
    """Face A (20 x 20 points under the quad), a second plane B beside it that
    moves with A until frame 20 and drifts away after, and a third group C seen
    only in frame 30. Frames 2, 4, 12, 14, 16 and 30 are made to fail."""
    rng = np.random.default_rng(rng_seed)
    xs = np.linspace(100, 290, 20)
    A = np.array([(x, y) for y in xs for x in xs])
    B = np.array([(x, y) for y in xs for x in np.linspace(330, 440, 12)])
    C = np.array([(x, y) for y in np.linspace(330, 380, 5) for x in np.linspace(100, 290, 16)])
    g = np.vstack([A, B, C]).astype(np.float32)
    na, nb, nc = len(A), len(B), len(C)
    ia, ib, ic = np.arange(na), na + np.arange(nb), na + nb + np.arange(nc)
    quad = np.array([[120, 120], [270, 120], [270, 270], [120, 270]], np.float32)
    HA = homography_seq(n)
    HC = homography_seq(n, shift=(-2.0, 1.5), turn=-0.01, zoom=-0.004, tilt=(-8e-6, 5e-6))
    tracks = np.zeros((n, len(g), 2))
    vis = rng.random((n, len(g))) > 0.03
    vis[:, ic] = False
    for t in range(n):
        tracks[t, ia] = apply(HA[t], A)
        drift = np.array([[1, 0, 3.0 * max(t - 18, 0)], [0, 1, -1.0 * max(t - 18, 0)], [0, 0, 1]])
        tracks[t, ib] = apply(drift @ HA[t], B)
        tracks[t, ic] = apply(HC[t], C)
    # too few visible points
    vis[2] = False
    vis[2, ia[:10]] = True
    # no homography: the points are scattered at random
    tracks[4] = rng.uniform(0, 500, (len(g), 2))
    # inliers on a line: two neighbouring rows of A only
    vis[12] = False
    vis[12, ia[100:140]] = True
    # degenerate quad: the line at infinity runs through the quad, not the points
    P = np.array([[1, 0, 0], [0, 1, 0], [-1 / 215.0, 0, 1]])
    tracks[14, ia] = apply(HA[14] @ P, A)
    vis[14] = False
    vis[14, ia[A[:, 0] < 170]] = True
    # squashed: the face seen nearly edge-on
    S = np.array([[0.2, 0, 195 * 0.8], [0, 1, 0], [0, 0, 1]])
    tracks[16, ia] = apply(HA[16] @ S, A)
    vis[16, ib] = False
    # rival plane: most of A hidden, B (in the face set) is the larger group
    vis[25, ia[150:]] = False
    # lineage: a few of A and of B, and C, which moves its own way
    vis[30] = False
    vis[30, ia[:12]] = True
    vis[30, ib[:11]] = True
    vis[30, ic] = True
    tracks[30, ib[:11]] = apply(HC[30], B[:11])
    tracks[30, ic] = apply(HC[30], C)
    tracks += rng.normal(0, 0.3, tracks.shape)
    return g, tracks.astype(np.float32), vis, quad, seed


def bench_scene(n=300, seed=150, rng_seed=9):
    """A 30 x 30 lattice on one plane for n frames; 120 of its points slide off
    on their own, 5 % of the cells are hidden, 0.3 px noise."""
    rng = np.random.default_rng(rng_seed)
    xs = np.linspace(60, 420, 30)
    g = np.array([(x, y) for y in xs for x in xs], np.float32)
    quad = np.array([[140, 140], [340, 140], [340, 340], [140, 340]], np.float32)
    H = homography_seq(n, shift=(0.5, 0.2), turn=0.001, zoom=0.001, tilt=(1e-6, -1e-6))
    tracks = np.stack([apply(h, g) for h in H])
    off = rng.choice(len(g), 120, replace=False)
    tracks[:, off] += np.cumsum(rng.normal(0, 0.8, (n, len(off), 2)), axis=0)
    tracks += rng.normal(0, 0.3, tracks.shape)
    vis = rng.random((n, len(g))) > 0.05
    return g, tracks.astype(np.float32), vis, quad, seed


def bench(path, repeats):
    """Times plane_points + solve_face on the bench scene; saves the scene."""
    import time
    g, tracks, vis, quad, seed = bench_scene()
    np.savez(path, g=g, tracks=tracks, vis=vis, quad=quad, seed=np.int64(seed))
    best = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        on = plane_points(g, tracks, vis, quad)
        quads, R, detail = solve_face(g[on], tracks[:, on], vis[:, on], quad, seed=seed)
        best.append(time.perf_counter() - t0)
    print(sum(best) / len(best), int(on.sum()), int(np.isfinite(quads[:, 0, 0]).sum()))


def main():
    mode = sys.argv[1]
    if mode == "scene":
        g, tracks, vis, quad, seed = scene()
        np.savez(sys.argv[2], g=g, tracks=tracks, vis=vis, quad=quad, seed=np.int64(seed))
    elif mode == "solve":
        z = np.load(sys.argv[2])
        g, tracks, vis, quad = z["g"], z["tracks"], z["vis"], z["quad"]
        seed = int(z["seed"])
        on = plane_points(g, tracks, vis, quad)
        fits = np.zeros(vis.shape, bool)
        for f in range(len(tracks)):
            inl, _ = frame_homography(g, tracks[f], vis[f], vis[f], HOMOGRAPHY_TOL)
            if inl is not None:
                fits[f] = inl
        quads, R, detail = solve_face(g, tracks, vis, quad, seed=seed)
        np.savez(sys.argv[3], on_face=on, fits=fits, quads=quads, R=R)
        with open(sys.argv[4], "w") as fh:
            json.dump(detail, fh)
    elif mode == "bench":
        bench(sys.argv[2], int(sys.argv[3]))
    elif mode == "smooth":
        z = np.load(sys.argv[2])
        out = smooth_quads(z["quads"], z["R"])
        k = kalman_smooth(z["z"], z["r"], float(z["q"]))
        np.savez(sys.argv[3], out=out, kalman=k)
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main()
