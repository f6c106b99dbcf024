"""Reference wall sticker in NumPy and OpenCV-Python, for the C++ tests and
benchmark (not part of the product).

    wall_oracle.py run IN.npz OUT.npz
        IN: frames (T x H x W x 3 u1), persons (T x h x w f4), logo (h x w x 4 u1),
            width (f8), at (2 f8, NaN = none).
        OUT: spot (T x 4 i8, -1 while none), npts (T i8), M (T x 2 x 3 f8),
             where (T x 4 f8, NaN while none), out (T x H x W x 3 u1).
    wall_oracle.py time SCENE.npz
        SCENE: canvas (u1), offsets (T x 2 i8), size (2 i8: W, H), person (f4),
               logo, width, at, warm (i8). Frame t is the canvas at offsets[t];
               after the placing call the points are topped up to 150. Prints
               "call_p50_ms call_p95_ms choose_spot_ms" (the median of three
               choices), processor time of one thread.
"""
import sys
import time

import cv2
import numpy as np

SPOT_WAIT_FRAMES = 15
DEFAULT_WALL_WIDTH = 0.16
PERSON_EDGE_SIGMA = 1.5
FOLLOW_PX = 2.0
FOLLOW_SHARE = 0.34
KEEPOUT_SHARE = 0.08
TRACK_WIDTH = 480


class WallSticker:
    def __init__(self, logo, width=DEFAULT_WALL_WIDTH, at=None):
        self.logo = logo
        self.width = width
        self.at = at
        self.person_sum = None
        self.n = 0
        self.spot = None
        self.ref_points = None
        self.cur_points = None
        self.prev_gray = None
        self.M = np.eye(2, 3, dtype=np.float64)
        self.held_motion = 0.0
        self.wall_texture = None
        self.frame_hw = None

    def choose_spot(self, frame, person):
        H, W = frame.shape[:2]
        w = int(self.width * W)
        h = int(w * self.logo.shape[0] / self.logo.shape[1])
        if w < 1 or h < 1:
            return None
        if self.at is not None:
            cx, cy = self.at[0] * W, self.at[1] * H
            return (int(cx - w / 2), int(cy - h / 2), w, h)
        seen = ((self.person_sum / max(self.n, 1)) > 0.05).astype(np.uint8)
        busy = cv2.resize(seen, (W, H), interpolation=cv2.INTER_NEAREST)
        k = int(0.04 * W) | 1
        busy = cv2.dilate(busy, np.ones((k, k), np.uint8))
        g = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY).astype(np.float32)
        g = cv2.GaussianBlur(g, (0, 0), 1.5)
        mean = cv2.blur(g, (w, h))
        meansq = cv2.blur(g * g, (w, h))
        std = np.sqrt(np.maximum(meansq - mean * mean, 0))
        lap = 2 * cv2.blur(np.abs(cv2.Laplacian(g, cv2.CV_32F)), (w, h))
        texture = std + lap
        ys, xs = np.nonzero(busy)
        py = ys.min() if len(ys) else H // 3
        px = xs.mean() if len(xs) else W / 2
        best, best_s = None, None
        y = int(0.06 * H)
        while y < int(0.55 * H) - h:
            x = int(0.04 * W)
            while x < W - w - int(0.04 * W):
                if not busy[y:y + h, x:x + w].any():
                    s = (float(texture[y + h // 2, x + w // 2])
                         + 0.02 * abs((y + h / 2) - max(0.2 * H, py))
                         + 0.01 * abs(abs((x + w / 2) - px) - 0.3 * W))
                    if best is None or s < best_s:
                        best, best_s = (x, y, w, h), s
                x += max(w // 6, 4)
            y += max(h // 6, 4)
        return best

    @staticmethod
    def person_keepout(person):
        r = max(int(round(KEEPOUT_SHARE * person.shape[1])), 1)
        mask = (person > 0.5).astype(np.uint8)
        return cv2.dilate(mask, cv2.getStructuringElement(cv2.MORPH_ELLIPSE, (2 * r + 1, 2 * r + 1)))

    def feature_mask(self, gray, person):
        H, W = gray.shape
        r = self.where()
        x, y, w, h = r[0] * W, r[1] * H, r[2] * W, r[3] * H
        box = np.zeros((H, W), np.uint8)
        p1 = (int(max(0, x - 1.5 * w)), int(max(0, y - 1.5 * h)))
        p2 = (int(min(W, x + 2.5 * w)), int(min(H, y + 2.5 * h)))
        if p1[0] >= W or p1[1] >= H or p2[0] < 0 or p2[1] < 0:
            box[:] = 1  # wholly outside the frame, on any side
        else:
            cv2.rectangle(box, p1, p2, 1, -1)
        keep = cv2.resize(self.person_keepout(person), (W, H), interpolation=cv2.INTER_NEAREST)
        free = (keep == 0).astype(np.uint8)
        return cv2.goodFeaturesToTrack(gray, 120, 0.01, 8, mask=box * free)

    def background_motion(self, gray, person):
        H, W = gray.shape
        s = TRACK_WIDTH / W
        g = cv2.resize(gray, (TRACK_WIDTH, int(round(H * s))), interpolation=cv2.INTER_AREA)
        keep = cv2.resize(self.person_keepout(person), (g.shape[1], g.shape[0]),
                          interpolation=cv2.INTER_NEAREST)
        free = (keep == 0).astype(np.uint8)
        prev = getattr(self, "_bg_prev", None)
        self._bg_prev = (g, free)
        if prev is None or prev[0].shape != g.shape:
            return None
        p0 = cv2.goodFeaturesToTrack(prev[0], 200, 0.01, 6, mask=prev[1] * free)
        if p0 is None or len(p0) < 12:
            return None
        p1, st, _ = cv2.calcOpticalFlowPyrLK(prev[0], g, p0, None, winSize=(15, 15), maxLevel=3)
        p0r, st2, _ = cv2.calcOpticalFlowPyrLK(g, prev[0], p1, None, winSize=(15, 15), maxLevel=3)
        ok = (st[:, 0] == 1) & (st2[:, 0] == 1) & (np.linalg.norm(p0r - p0, axis=2)[:, 0] < 0.5)
        if ok.sum() < 12:
            return None
        G, inl = cv2.estimateAffinePartial2D(p0[ok], p1[ok], method=cv2.RANSAC,
                                             ransacReprojThreshold=0.5)
        if G is None or inl.sum() < max(10, 0.5 * ok.sum()):
            return None
        x, y, w, h = self.spot
        c = self.M @ np.array([x + w / 2, y + h / 2, 1.0]) * s
        return float(np.linalg.norm(G @ np.array([c[0], c[1], 1.0]) - c) / s)

    def follow_wall(self, gray, person):
        shift = self.background_motion(gray, person)
        if self.cur_points is None or len(self.cur_points) == 0:
            self.ref_points = self.cur_points = np.zeros((0, 1, 2), np.float32)
            self.top_up_points(gray, person, self.ref_points, self.cur_points)
            return None
        p1, st, _ = cv2.calcOpticalFlowPyrLK(self.prev_gray, gray, self.cur_points, None,
                                             winSize=(21, 21), maxLevel=3)
        p0r, st2, _ = cv2.calcOpticalFlowPyrLK(gray, self.prev_gray, p1, None,
                                               winSize=(21, 21), maxLevel=3)
        H, W = gray.shape
        d = np.linalg.norm(p0r - self.cur_points, axis=2)[:, 0]
        inside = ((p1[:, 0, 0] >= 0) & (p1[:, 0, 0] < W) & (p1[:, 0, 1] >= 0) & (p1[:, 0, 1] < H))
        ok = (st[:, 0] == 1) & (st2[:, 0] == 1) & (d < 1.0) & inside
        ref = self.ref_points[ok]
        cur = p1[ok]
        ph, pw = person.shape
        keep_map = self.person_keepout(person)
        cx = np.clip((cur[:, 0, 0] * pw / W).astype(int), 0, pw - 1)
        cy = np.clip((cur[:, 0, 1] * ph / H).astype(int), 0, ph - 1)
        free = keep_map[cy, cx] == 0
        hidden = ~free
        use = free.copy()
        moved = False
        if use.any():
            pred = ref[:, 0, :] @ self.M[:, :2].T + self.M[:, 2]
            err = np.linalg.norm(cur[:, 0, :] - pred, axis=1)
            fit = use & (err < FOLLOW_PX)
            moved = fit.sum() < max(6, FOLLOW_SHARE * use.sum())
            if moved:
                if shift is not None:
                    self.held_motion += shift
                if self.held_motion < FOLLOW_PX:
                    use[:] = False
            else:
                use = fit
        if not moved:
            self.held_motion = 0.0
        keep = free.copy()
        if use.sum() >= 8:
            cand, inl = cv2.estimateAffinePartial2D(ref[use], cur[use], method=cv2.RANSAC,
                                                    ransacReprojThreshold=2.0)
            if cand is not None:
                x, y, w, h = self.spot
                c = np.array([x + w / 2, y + h / 2, 1.0])
                jump = np.linalg.norm(cand @ c - self.M @ c)
                zoom = np.sqrt(abs(np.linalg.det(cand[:, :2]))
                               / max(abs(np.linalg.det(self.M[:, :2])), 1e-9))
                if (inl.sum() >= max(6, 0.5 * use.sum()) and 0.87 < zoom < 1.15
                        and (moved or jump < 3 * FOLLOW_PX)):
                    pc = ref[:, 0, :] @ cand[:, :2].T + cand[:, 2]
                    keep = free & (np.linalg.norm(cur[:, 0, :] - pc, axis=1) < 2.0)
                    k = 0.3 if jump < 3 else (0.8 if jump < 20 else 1.0)
                    self.M = (1 - k) * self.M + k * cand
                    self.held_motion = 0.0
        sel = keep | hidden
        self.ref_points = ref[sel]
        self.cur_points = cur[sel]
        if keep.sum() < 40:
            self.top_up_points(gray, person, self.ref_points, self.cur_points)
        return None

    def top_up_points(self, gray, person, ref, cur):
        new = self.feature_mask(gray, person)
        if new is None or len(new) == 0:
            return None
        A = np.vstack([self.M, [0, 0, 1]])
        inv = np.linalg.inv(A)[:2]
        back = new[:, 0, :].astype(np.float64) @ inv[:, :2].T + inv[:, 2]
        self.ref_points = np.concatenate([ref.reshape(-1, 1, 2),
                                          back.reshape(-1, 1, 2).astype(np.float32)])[:150]
        self.cur_points = np.concatenate([cur.reshape(-1, 1, 2),
                                          new.astype(np.float32)])[:150]
        return None

    def where(self):
        if self.spot is None or self.frame_hw is None:
            return None
        H, W = self.frame_hw
        x, y, w, h = self.spot
        c = self.M @ np.array([x + w / 2, y + h / 2, 1.0])
        k = float(np.sqrt(abs(np.linalg.det(self.M[:, :2]))))
        return [round((c[0] - k * w / 2) / W, 4), round((c[1] - k * h / 2) / H, 4),
                round(k * w / W, 4), round(k * h / H, 4)]

    def __call__(self, frame, person):
        H, W = frame.shape[:2]
        self.frame_hw = (H, W)
        small = cv2.resize(person.astype(np.float32), (160, int(160 * H / W)),
                           interpolation=cv2.INTER_AREA)
        person_small = (small > 0.5).astype(np.float32)
        gray = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
        if self.spot is None:
            self.person_sum = person_small if self.person_sum is None else self.person_sum + person_small
            self.n += 1
            if self.n < SPOT_WAIT_FRAMES and self.at is None:
                return frame
            self.spot = self.choose_spot(frame, person_small)
            if self.spot is None:
                return frame
            x, y, sw, sh = self.spot
            self.M = np.eye(2, 3, dtype=np.float64)
            self.held_motion = 0.0
            pts = self.feature_mask(gray, person_small)
            if pts is None:
                pts = np.zeros((0, 1, 2), np.float32)
            self.ref_points = self.cur_points = pts
            self.wall_texture = None
            if sw > 0 and sh > 0:
                patch = gray[max(y, 0):max(y + sh, 0), max(x, 0):max(x + sw, 0)]
                if patch.size:
                    self.wall_texture = float(cv2.Laplacian(patch, cv2.CV_32F).astype(np.float64).var())
        else:
            self.follow_wall(gray, person_small)
        self.prev_gray = gray
        x, y, sw, sh = self.spot
        r = self.where()
        X0 = int(max((r[0] - 0.3 * r[2]) * W, 0))
        Y0 = int(max((r[1] - 0.3 * r[3]) * H, 0))
        X1 = int(min((r[0] + 1.3 * r[2]) * W, W))
        Y1 = int(min((r[1] + 1.3 * r[3]) * H, H))
        if X1 - X0 < 4 or Y1 - Y0 < 4:
            return frame
        bw, bh = X1 - X0, Y1 - Y0
        if getattr(self, "_lg_wh", None) != (sw, sh):
            self._lg = cv2.resize(self.logo, (max(sw, 1), max(sh, 1)),
                                  interpolation=cv2.INTER_AREA).astype(np.float32) / 255
            self._lg_wh = (sw, sh)
        Mw = self.M.copy()
        Mw[:, 2] = self.M[:, 2] + self.M[:, :2] @ np.array([x, y], np.float64) - np.array([X0, Y0])
        warped = cv2.warpAffine(self._lg, Mw, (bw, bh), flags=cv2.INTER_LINEAR,
                                borderMode=cv2.BORDER_CONSTANT, borderValue=(0, 0, 0, 0))
        colour, alpha0 = warped[..., :3], warped[..., 3]
        wall = frame[Y0:Y1, X0:X1].astype(np.float32) / 255
        s = 8
        small_w = cv2.resize(wall, (max(bw // s, 1), max(bh // s, 1)), interpolation=cv2.INTER_AREA)
        small_w = cv2.GaussianBlur(small_w, (0, 0), max(0.5, 0.25 * sw / s))
        light = cv2.resize(cv2.cvtColor(small_w, cv2.COLOR_BGR2GRAY), (bw, bh),
                           interpolation=cv2.INTER_LINEAR)
        sel = alpha0 > 0.5
        med = np.median(light[sel]) if sel.any() else np.float32(0.5)
        shade = np.clip(light / max(med, 0.001), 0.6, 1.25) * min(med + 0.55, 1.0)
        wt = self.wall_texture
        sigma = 0.6 if (wt is None or wt == 0 or wt > 60) else 1.4
        lit = cv2.GaussianBlur(colour, (0, 0), sigma) * shade[..., None]
        alpha = cv2.GaussianBlur(alpha0, (0, 0), sigma)
        ph, pw = person.shape[:2]
        sx, sy = pw / W, ph / H
        S = np.array([[sx, 0, (X0 + 0.5) * sx - 0.5], [0, sy, (Y0 + 0.5) * sy - 0.5]], np.float64)
        p = cv2.warpAffine(person.astype(np.float32), S, (bw, bh),
                           flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                           borderMode=cv2.BORDER_REPLICATE)
        p = cv2.GaussianBlur(p, (0, 0), PERSON_EDGE_SIGMA)
        vis = 1 - np.clip((p - 0.3) / 0.4, 0, 1)
        a = (alpha * vis * 0.96)[..., None]
        out = frame.copy()
        out[Y0:Y1, X0:X1] = (np.clip(wall * (1 - a) + lit * a, 0, 1) * 255 + 0.5).astype(np.uint8)
        return out


def _load(path):
    d = np.load(path)
    at = d["at"]
    at = None if np.isnan(at).any() else (float(at[0]), float(at[1]))
    return d["frames"], d["persons"], d["logo"], float(d["width"]), at


def run(inp, outp):
    frames, persons, logo, width, at = _load(inp)
    ws = WallSticker(logo, width, at)
    T = len(frames)
    spot = np.full((T, 4), -1, np.int64)
    npts = np.zeros(T, np.int64)
    Ms = np.zeros((T, 2, 3))
    where = np.full((T, 4), np.nan)
    outs = np.zeros_like(frames)
    for t in range(T):
        outs[t] = ws(frames[t], persons[t])
        if ws.spot is not None:
            spot[t] = ws.spot
            npts[t] = len(ws.cur_points)
            where[t] = ws.where()
        Ms[t] = ws.M
    np.savez(outp, spot=spot, npts=npts, M=Ms, where=where, out=outs)


def timing(inp):
    d = np.load(inp)
    canvas, offsets, person, logo = d["canvas"], d["offsets"], d["person"], d["logo"]
    W, H = (int(v) for v in d["size"])
    at = d["at"]
    at = None if np.isnan(at).any() else (float(at[0]), float(at[1]))
    warm = int(d["warm"])
    cv2.setNumThreads(1)
    ws = WallSticker(logo, float(d["width"]), at)
    small = cv2.resize(person, (160, int(160 * H / W)), interpolation=cv2.INTER_AREA)
    person_small = (small > 0.5).astype(np.float32)
    ms = []
    for t, (ox, oy) in enumerate(offsets):
        frame = np.ascontiguousarray(canvas[oy:oy + H, ox:ox + W])
        t0 = time.thread_time()
        ws(frame, person)
        dt = (time.thread_time() - t0) * 1e3
        if t == 0:
            gray = cv2.cvtColor(frame, cv2.COLOR_BGR2GRAY)
            ws.top_up_points(gray, person_small, ws.ref_points, ws.cur_points)
        if t >= warm:
            ms.append(dt)
    frame = np.ascontiguousarray(canvas[:H, :W])
    auto = WallSticker(logo, float(d["width"]), None)
    auto.person_sum, auto.n = person_small * 15, 15
    runs = []
    for _ in range(3):
        t0 = time.thread_time()
        auto.choose_spot(frame, person_small)
        runs.append((time.thread_time() - t0) * 1e3)
    spot_ms = float(np.median(runs))
    print("%.3f %.3f %.3f" % (np.percentile(ms, 50), np.percentile(ms, 95), spot_ms))


if __name__ == "__main__":
    if sys.argv[1] == "run":
        run(sys.argv[2], sys.argv[3])
    else:
        timing(sys.argv[2])
