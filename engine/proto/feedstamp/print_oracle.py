"""Reference renderer in NumPy + OpenCV for the feedstamp tests.

Usage: print_oracle.py CONFIG_JSON INPUT.npz OUTPUT.npz

INPUT holds "frame" (H x W x 3 uint8), "mask" (H x W float32 0..1), or
"frames" and "masks" (n x H x W x 3 uint8, n x H x W uint8 0..255) taken in
turn, "logo"
(h x w x 4 uint8), "quads" (n x 4 x 2 float64), "vis" (n), and optionally the
look archive arrays ("Lfab", "cast", "fab_rgb", "defocus", "level", "B", "Sh",
"shutter") which switch the archive path on. "plate" (any value) marks the
logo as already built on a backing plate; "recolour_info" (the colour choice's
JSON text as uint8) switches the colour choice on, with "recolour_logo" the
picture it chose (absent: the logo keeps its colours). Settings come from the
environment (LIVE_STATS_EVERY, PRINT_FOLDS) as the renderer reads them.
OUTPUT gets "out" (n x H x W x 3 uint8), "window" (n x 4) and "looks" (the
json.dumps text of each call's look, one per line, as a uint8 array).
"""
import json
import math
import os
import sys
import time

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "../../lumivarn_engine/render/clipforge"))
from toolkit_oracle import measure_edge_blur as toolkit_edge_blur  # noqa: E402

CONFIG = json.load(open(sys.argv[1]))["shirtink"]
MARGIN = float(CONFIG["MARGIN"]["value"])
GF = int(CONFIG["GF"]["value"])
GS = int(CONFIG["GS"]["value"])

LIVE_STATS_EVERY = int(os.environ.get("LIVE_STATS_EVERY", "3"))
PRINT_DISPLACE = 0.2 if os.environ.get("PRINT_FOLDS") == "1" else 0.0
PRINT_TEXTURE = 0.7
PRINT_CHROMA = 1.0
PRINT_INK_MAX = 0.8


# --- cloth print primitives -------------------------------------------------

def to_linear(x):
    return np.clip(x, 0.0, 1.0) ** 2.2


def to_display(x):
    return np.clip(x, 0.0, 1.0) ** (1 / 2.2)


def smoothstep(e0, e1, x):
    t = np.clip((x - e0) / (e1 - e0), 0.0, 1.0)
    return t * t * (3 - 2 * t)


def blur_at_scale(img, sigma):
    f = int(sigma // 4)
    if f < 4:
        return cv2.GaussianBlur(img, (0, 0), sigma)
    h, w = img.shape[:2]
    sw, sh = max(2, -(-w // f)), max(2, -(-h // f))
    small = cv2.resize(img, (sw, sh), interpolation=cv2.INTER_AREA)
    small = cv2.GaussianBlur(small, (0, 0), sigma * sw / w)
    return cv2.resize(small, (w, h), interpolation=cv2.INTER_LINEAR)


def masked_blur(x, weight, sigma):
    spread = np.maximum(blur_at_scale(weight, sigma), 0.0001)
    if x.ndim == 3:
        return blur_at_scale(x * weight[..., None], sigma) / spread[..., None], spread
    return blur_at_scale(x * weight, sigma) / spread, spread


def exposure_level(picture, mask, size):
    lin = to_linear(picture)
    lum = cv2.cvtColor(lin, cv2.COLOR_BGR2GRAY)
    wmask = (mask > 0.5).astype(np.float32)
    s1 = max(0.06 * size, 1.5)
    fine = masked_blur(lum, wmask, s1)[0]
    coarse = masked_blur(lum, wmask, max(0.45 * size, 4.0))[0]
    e = 0.15 * float(np.median(coarse[wmask > 0])) if wmask.sum() > 20 else 0.0
    e = max(e, 0.004)
    ratio = (fine + e) / (coarse + e)
    return lin, lum, wmask, s1, fine, coarse, e, ratio


def quad_homography(q):
    src = np.float32([[0, 0], [1, 0], [1, 1], [0, 1]])
    return cv2.getPerspectiveTransform(src, np.asarray(q, np.float32))


def apply_homography(H, pts):
    p = np.asarray(pts, np.float64).reshape(-1, 1, 2)
    return cv2.perspectiveTransform(p, H).reshape(-1, 2)


def mesh_remap(field, uv, g):
    f = np.asarray(field).reshape(g, g, 2).astype(np.float32)
    big = cv2.resize(f, (64, 64), interpolation=cv2.INTER_CUBIC)
    q = ((uv + MARGIN) / (1 + 2 * MARGIN) * 63).astype(np.float32)
    shape = q.shape
    if q.ndim == 2:
        q = q.reshape(-1, 1, 2)
    out = cv2.remap(big, np.ascontiguousarray(q[..., 0]), np.ascontiguousarray(q[..., 1]),
                    cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)
    return out.reshape(shape)


def fold_map(ratio, weight, size, strength):
    s = max(0.08 * size, 2.0)
    L = np.log(np.clip(ratio, 0.35, 2.0)).astype(np.float32)
    L = cv2.GaussianBlur(L, (0, 0), s)
    gx = cv2.Sobel(L, cv2.CV_32F, 1, 0, ksize=3) / 8
    gy = cv2.Sobel(L, cv2.CV_32F, 0, 1, ksize=3) / 8
    out = np.stack([gx, gy], -1) * (strength * size * s)
    return (out * weight[..., None]).astype(np.float32)


def fabric_look(image, fabric_mask, q):
    H, W = fabric_mask.shape
    q = np.asarray(q, np.float64)
    c = q.mean(0)
    span = max(np.ptp(q[:, 0]), np.ptp(q[:, 1]))
    r = int(1.5 * span + 10)
    x0, y0 = int(max(c[0] - r, 0)), int(max(c[1] - r, 0))
    x1, y1 = int(min(c[0] + r, W)), int(min(c[1] + r, H))
    if x1 - x0 < 8 or y1 - y0 < 8:
        return None
    crop = image[y0:y1, x0:x1]
    fab = fabric_mask[y0:y1, x0:x1] > 127
    L = cv2.cvtColor(crop, cv2.COLOR_BGR2GRAY)
    small = cv2.resize(image, (160, int(160 * H / W)), interpolation=cv2.INTER_AREA)
    sg = cv2.cvtColor(small, cv2.COLOR_BGR2GRAY)
    count = int(fab.sum())
    if count < 50:
        return None
    k = max(1, count // 150000)
    idx = np.flatnonzero(fab.ravel())[::k]
    Lfab = float(np.median(L.ravel()[idx]))
    fab_rgb = np.median(crop.reshape(-1, 3)[idx], axis=0)
    mx, mn = small.max(-1), small.min(-1)
    sat = (mx - mn) / np.maximum(mx, 0.001)
    ref = (sg > np.percentile(sg, 70)) & (sat < 0.25)
    if ref.sum() <= 30:
        ref = sg > np.percentile(sg, 80)
    if ref.sum() == 0:
        ratio = np.ones(3)
    else:
        m = small[ref].mean(0)
        ratio = m / max(m.mean(), 0.001)
    return {"Lfab": Lfab, "fab_rgb": fab_rgb, "p97": float(np.percentile(sg, 97)),
            "cast": np.sqrt(np.clip(ratio, 0.6, 1.6))}


def measure_edge_blur(gray, mask, centre, radius, motion=None):
    # For timing runs (LV_ORACLE_NO_EDGE_BLUR=1) the meter is left out altogether.
    if os.environ.get("LV_ORACLE_NO_EDGE_BLUR") == "1":
        return float("nan"), float("nan")
    return toolkit_edge_blur(gray, mask, centre, radius, motion)


# --- renderer ----------------------------------------------------------------

class MedianFilter:
    def __init__(self, tau, k=5):
        self.rate, self.k, self.recent, self.y = 1.0 / (1.0 + tau), k, [], None

    def __call__(self, x):
        x = np.asarray(x, np.float64)
        if np.all(np.isfinite(x)):
            self.recent = (self.recent + [x])[-self.k:]
            m = np.median(np.stack(self.recent), axis=0)
            self.y = m if self.y is None else self.y + self.rate * (m - self.y)
        return self.y


class SmoothFilter:
    def __init__(self, tau):
        self.rate, self.y = 1.0 / (1.0 + tau), None

    def __call__(self, x):
        self.y = x.copy() if self.y is None else self.y + self.rate * (x - self.y)
        return self.y


def fabric_detail(frame, person_mask, q):
    q = np.asarray(q, np.float64)
    x0, y0 = int(np.floor(q[:, 0].min())), int(np.floor(q[:, 1].min()))
    x1, y1 = int(np.ceil(q[:, 0].max())), int(np.ceil(q[:, 1].max()))
    mx, my = int(0.15 * (x1 - x0)), int(0.15 * (y1 - y0))
    H, W = frame.shape[:2]
    x0, y0, x1, y1 = max(x0 - mx, 0), max(y0 - my, 0), min(x1 + mx, W), min(y1 + my, H)
    if x1 - x0 < 8 or y1 - y0 < 8:
        return None
    cloth = person_mask[y0:y1, x0:x1] > 127
    if cloth.mean() < 0.5:
        return None
    hc, wc = cloth.shape
    hs = max(8, round(hc * 96 / wc))
    thumb = cv2.resize(frame[y0:y1, x0:x1], (96, hs), interpolation=cv2.INTER_AREA)
    cm = cv2.resize(cloth.astype(np.uint8), (96, hs), interpolation=cv2.INTER_NEAREST)
    sample = cv2.erode(cm, np.ones((3, 3), np.uint8)) > 0
    if sample.sum() < 200:
        return None
    lab = cv2.cvtColor(thumb.astype(np.float32) / 255, cv2.COLOR_BGR2LAB)
    L = lab[..., 0]
    detail = float(np.std((L - cv2.GaussianBlur(L, (0, 0), 3))[sample]))
    chroma = math.sqrt(float(np.var(lab[..., 1][sample]) + np.var(lab[..., 2][sample])))
    return max(detail / 9.0, chroma / 12.0)


def grid(g):
    u = np.linspace(-MARGIN, 1 + MARGIN, g)
    return np.array([(x, y) for y in u for x in u], np.float64)


class PrintRenderer:
    def __init__(self, logo, precomp, plate=False, choice=None):
        self.logo_src = logo
        self.plate = plate
        self.choice = choice  # (picture or None, info) of the colour choice; None: the app's colour
        self.Lfab, self.p97, self.cast, self.fab_rgb = (MedianFilter(4) for _ in range(4))
        self.defocus, self.mblur, self.busy = MedianFilter(3), MedianFilter(2), MedianFilter(2)
        self.scene_grey = MedianFilter(4)
        self.shutter_samples = []
        self.B, self.Sh = SmoothFilter(2.0), SmoothFilter(1.5)
        self.prev_centre = None
        self.fold_grid, self.shade_grid = grid(GF), grid(GS)
        self.precomp, self.quads = precomp, None
        self.logo, self.k_frame, self._pre = None, 0, None
        self.recolour_info = None

    def pick_recolour(self, frame, mask8, q):
        self.recolour_info = {"why": "colour chosen in the app"}
        img = self.logo_src
        if self.choice is not None:
            self.recolour_info = self.choice[1]
            if self.choice[0] is not None:
                img = self.choice[0]
        rows, cols = np.nonzero(img[..., 3] > 10)
        self.logo = img[rows.min():rows.max() + 1, cols.min():cols.max() + 1].astype(np.float32) / 255
        px = img[..., :3][img[..., 3] > 200]
        n = len(px)
        if n > 4000:
            step = (n - 1) / 3999
            idx = [int(j * step) for j in range(3999)] + [n - 1]
            px = px[idx]
        self.logo_lab = (cv2.cvtColor(px.reshape(-1, 1, 3), cv2.COLOR_BGR2LAB).reshape(-1, 3)
                         .astype(np.float32) if n else None)

    def colour_clash(self, fab):
        if fab is None or self.logo_lab is None or not np.all(np.isfinite(fab)):
            return None
        p = np.clip(np.asarray(fab) * 255, 0, 255).astype(np.uint8).reshape(1, 1, 3)
        f = cv2.cvtColor(p, cv2.COLOR_BGR2LAB).reshape(3).astype(np.float32)
        d = self.logo_lab - f
        d[:, 0] *= 100 / 255
        return float((np.sqrt((d ** 2).sum(1)) < 20).mean())

    def __call__(self, frame, q, sampler, f=None, vis=1.0):
        q = np.asarray(q, np.float64)
        H, W = frame.shape[:2]
        mask = lambda box: sampler if box is None else sampler[box[1]:box[3], box[0]:box[2]]
        k = self.k_frame
        self.k_frame = k + 1
        stats_due = k % LIVE_STATS_EVERY == 0 or self.logo is None
        if stats_due:
            mask8 = (np.clip(mask(None), 0, 1) * 255).astype(np.uint8)
        if self.logo is None:
            self.pick_recolour(frame, mask8, q)
        logo = self.logo
        if self._pre is None:
            self._pre = np.dstack([logo[..., :3] * logo[..., 3:4], logo[..., 3]])
        premul = self._pre
        c = q.mean(0)
        v = np.zeros(2) if self.prev_centre is None else c - self.prev_centre
        self.prev_centre = c
        if stats_due:
            img = frame.astype(np.float32) / 255
            st = fabric_look(img, mask8, q)
            gray = cv2.cvtColor(img, cv2.COLOR_BGR2GRAY)
            edge_sigma, mblur_len = measure_edge_blur(gray, mask8 > 127, c, 3.0 * np.ptp(q[:, 0]), v)
            nan3 = np.full(3, np.nan)
            self.Lfab(st["Lfab"] if st else np.nan)
            self.p97(st["p97"] if st else np.nan)
            self.scene_grey(float(np.median(gray[::8, ::8])))
            self.cast(st["cast"] if st else nan3)
            self.fab_rgb(st["fab_rgb"] if st else nan3)
            self.defocus(edge_sigma)
            self.mblur(mblur_len)
            busy = fabric_detail(frame, mask8, q)
            self.busy(np.nan if busy is None else busy)
            speed = float(np.hypot(*v))
            if np.isfinite(mblur_len) and speed > 2.0:
                self.shutter_samples = (self.shutter_samples + [mblur_len / speed])[-300:]

        # Look values.
        Lfab, p97, cast, fab_rgb = self.Lfab.y, self.p97.y, self.cast.y, self.fab_rgb.y
        defocus = 0.8 if self.defocus.y is None else float(self.defocus.y)
        shutter = (0.5 if len(self.shutter_samples) < 10
                   else float(np.clip(np.median(self.shutter_samples), 0.3, 0.6)))
        fab_lightness = 0.25 if Lfab is None else float(Lfab)
        p97v = 0.9 if p97 is None else float(p97)
        sg = 0.0 if self.scene_grey.y is None else float(self.scene_grey.y)
        level = float(np.clip(math.sqrt(np.clip(max(4.0 * fab_lightness, sg / 0.3), 0.2, 1.0) * p97v),
                              0.35, 1.0))
        mblur = self.mblur.y
        fab_L = None
        if fab_rgb is not None:
            px = np.clip(np.asarray(fab_rgb, np.float32).reshape(1, 1, 3), 0, 1)
            fab_L = float(cv2.cvtColor(px, cv2.COLOR_BGR2LAB)[0, 0, 0])
        blend = self.colour_clash(fab_rgb)
        info = self.recolour_info or {}
        busy = self.busy.y
        self.look = {
            "level": round(level, 3), "defocus": round(defocus, 2), "shutter": round(shutter, 2),
            "mblur": round(float(mblur), 2) if mblur is not None and np.isfinite(mblur) else None,
            "contrast": info.get("to"),
            "blend": None if blend is None else round(blend, 2),
            "fab_L": None if fab_L is None else round(fab_L, 1),
            "busy": None if busy is None else round(float(busy), 2)}
        if cast is None:
            cast = np.ones(3)
        if fab_rgb is None:
            fab_rgb = np.full(3, 0.5)
        if self.precomp is not None:
            pc = self.precomp
            n = len(pc["Lfab"])
            centre = lambda k: np.asarray(self.quads[str(k)], np.float64).mean(0)
            d = centre(min(f + 1, n - 1)) - centre(max(f - 1, 0))
            v = d / 2 if 0 < f < n - 1 else d / 1
            fab_lightness = float(pc["Lfab"][f]) if np.isfinite(pc["Lfab"][f]) else 0.25
            cast, fab_rgb = pc["cast"][f], pc["fab_rgb"][f]
            defocus, level = float(pc["defocus"][f]), float(pc["level"][f])
            shutter = float(pc["shutter"])

        smear_len = min(shutter * float(np.hypot(*v)), 0.05 * max(W, H))
        pad = int(40 + smear_len)
        x0 = max(int(np.floor(q[:, 0].min())) - pad, 0)
        y0 = max(int(np.floor(q[:, 1].min())) - pad, 0)
        x1 = min(int(np.ceil(q[:, 0].max())) + pad, W)
        y1 = min(int(np.ceil(q[:, 1].max())) + pad, H)
        self.window = (x0, y0, x1, y1)
        if x1 - x0 < 4 or y1 - y0 < 4:
            return frame

        # Window light, canvas, homography.
        win_w, win_h = x1 - x0, y1 - y0
        crop = frame[y0:y1, x0:x1].astype(np.float32) / 255
        win_mask = np.clip(mask((x0, y0, x1, y1)), 0, 1).astype(np.float32)
        win_mask_soft = cv2.GaussianBlur(win_mask, (3, 3), 0)
        qw = max(np.linalg.norm(q[1] - q[0]), np.linalg.norm(q[2] - q[3]))
        qh = max(np.linalg.norm(q[3] - q[0]), np.linalg.norm(q[2] - q[1]))
        logo_h, logo_w = logo.shape[:2]
        sx, sy = min(1.0, 2.0 * qw / logo_w), min(1.0, 2.0 * qh / logo_h)
        small = premul
        if sx < 1 or sy < 1:
            small = cv2.resize(premul, (max(int(logo_w * sx), 4), max(int(logo_h * sy), 4)),
                               interpolation=cv2.INTER_AREA)
        small_h, small_w = small.shape[:2]
        span = max(qw, qh)
        lin, lum, wmask, s1, fine, coarse, e, ratio = exposure_level(crop, win_mask, span)
        T = np.array([[1, 0, -x0], [0, 1, -y0], [0, 0, 1]], np.float64)
        logo_to_window = T @ quad_homography(q)

        # Fold bend.
        B = None
        if PRINT_DISPLACE > 0:
            fold_field = fold_map(ratio, wmask, span, PRINT_DISPLACE)
            nodes = apply_homography(logo_to_window, self.fold_grid).astype(np.float32)
            bend_raw = cv2.remap(fold_field, nodes[:, 0].reshape(1, -1), nodes[:, 1].reshape(1, -1),
                                 cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)[0]
            B = self.B(bend_raw).copy()
            bend_len = np.linalg.norm(B, axis=1)
            B = B * np.minimum(1.0, 0.02 * qw / np.maximum(bend_len, 1e-6))[:, None]

        # Shading.
        shm = np.stack([np.log(np.clip(ratio, 0.35, 1.25)),
                        0.4 * np.clip(fine - 1.25 * coarse, 0, 1)], -1).astype(np.float32)
        shade_pts = apply_homography(logo_to_window, self.shade_grid).astype(np.float32)
        Sh = cv2.remap(shm, shade_pts[:, 0].reshape(1, -1), shade_pts[:, 1].reshape(1, -1),
                       cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)[0]
        Sh = self.Sh(Sh)
        if self.precomp is not None:
            B = self.precomp["B"][f] if self.precomp["B"].ndim >= 1 else None
            Sh = self.precomp["Sh"][f]

        window_to_logo = np.linalg.inv(logo_to_window)
        xs, ys = np.meshgrid(np.arange(win_w, dtype=np.float32), np.arange(win_h, dtype=np.float32))
        pts = np.stack([xs, ys], -1)
        uv = cv2.perspectiveTransform(pts.reshape(1, -1, 2).astype(np.float64),
                                      window_to_logo)[0].reshape(win_h, win_w, 2)
        bend_px = mesh_remap(B, uv, GF) if B is not None else np.zeros_like(pts)
        uv_bent = uv
        if np.abs(bend_px).max() > 0.01:
            uv_bent = cv2.perspectiveTransform((pts - bend_px).reshape(1, -1, 2).astype(np.float64),
                                               window_to_logo)[0].reshape(win_h, win_w, 2)
        shade = mesh_remap(Sh, uv, GS)
        gain, sheen = np.exp(shade[..., 0]), shade[..., 1]
        mx = (uv_bent[..., 0] * small_w - 0.5).astype(np.float32)
        my = (uv_bent[..., 1] * small_h - 0.5).astype(np.float32)
        w = cv2.remap(small, mx, my, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)

        # Picture blur.
        if smear_len > 1.0:
            kk = int(math.ceil(smear_len)) | 1
            kernel = np.zeros((kk, kk), np.float32)
            direction = v / (np.hypot(*v) + 1e-9)
            for t in np.linspace(-0.5, 0.5, 4 * kk):
                kernel[int(np.round(kk // 2 + t * (kk - 1) * direction[1])),
                       int(np.round(kk // 2 + t * (kk - 1) * direction[0]))] = 1
            w = cv2.filter2D(w, -1, kernel / kernel.sum())
        w = cv2.GaussianBlur(w, (0, 0), max(defocus, 0.6))

        # Ink and colour finish.
        logo_alpha = np.clip(w[..., 3], 0, 1)
        albedo = to_linear(w[..., :3] / np.maximum(w[..., 3:4], 0.0001)) * PRINT_INK_MAX
        lum_local = masked_blur(lum, wmask, 1.0)[0]
        texture_factor = np.clip((lum + e) / (lum_local + e), 0.75, 1.3) ** PRINT_TEXTURE
        light_fabric = float(smoothstep(0.3, 0.65, fab_lightness))
        cast_lin = np.clip(np.nan_to_num(np.asarray(cast, np.float64), nan=1.0), 0.5, 2.0) ** 2.2
        ink_frame = albedo * (level ** 2.2) * gain[..., None] * cast_lin
        fabric_local = masked_blur(lin, wmask, s1)[0]
        fabric_white = to_linear(np.clip(np.asarray(fab_rgb, np.float64), 0, 1))
        ink = albedo * fabric_local / max(float(fabric_white.max()), 0.2) * 0.95
        ink_lum = (0.2126 * albedo[..., 2] + 0.7152 * albedo[..., 1] + 0.0722 * albedo[..., 0]) / max(
            PRINT_INK_MAX, 0.001)
        local_weight = 0.5 * light_fabric * (1 - smoothstep(0.15, 0.6, ink_lum))
        if self.plate:
            local_weight = np.zeros_like(local_weight)
            sheen = sheen * 0.25
        col = ((1 - local_weight[..., None]) * ink_frame + local_weight[..., None] * ink) * \
            texture_factor[..., None] + sheen[..., None]
        opacity = 0.9 + 0.1 * light_fabric
        alpha = (logo_alpha * win_mask_soft * opacity * vis)[..., None]
        result = to_display(lin * (1 - alpha) + col * alpha)
        if PRINT_CHROMA > 0:
            ycc = cv2.cvtColor(result.astype(np.float32), cv2.COLOR_BGR2YCrCb)
            ycc_blur = cv2.GaussianBlur(ycc, (0, 0), PRINT_CHROMA)
            bleed = cv2.GaussianBlur((logo_alpha > 0.02).astype(np.float32), (0, 0), 2 * PRINT_CHROMA)
            for ch in (1, 2):
                ycc[..., ch] = ycc[..., ch] * (1 - bleed) + ycc_blur[..., ch] * bleed
            result = cv2.cvtColor(ycc, cv2.COLOR_YCrCb2BGR)
        out = frame.copy()
        out[y0:y1, x0:x1] = (np.clip(result, 0, 1) * 255 + 0.5).astype(np.uint8)
        return out


def main():
    cv2.setNumThreads(1)
    data = np.load(sys.argv[2], allow_pickle=False)
    names = ("Lfab", "cast", "fab_rgb", "defocus", "level", "B", "Sh", "shutter")
    precomp = {k: data[k] for k in names} if "Lfab" in data.files else None
    choice = None
    if "recolour_info" in data.files:
        info = json.loads(bytes(data["recolour_info"]).decode())
        choice = (data["recolour_logo"] if "recolour_logo" in data.files else None, info)
    r = PrintRenderer(data["logo"], precomp, "plate" in data.files, choice)
    quads = data["quads"]
    if precomp is not None:
        r.quads = {str(i): quads[i] for i in range(len(quads))}
    if "frames" in data.files:
        frames = list(data["frames"])
        masks = [m.astype(np.float32) / 255 for m in data["masks"]]
    else:
        frames, masks = [data["frame"]], [data["mask"]]
    outs, looks, windows, times = [], [], [], []
    for i in range(len(quads)):
        frame, mask = frames[i % len(frames)], masks[i % len(masks)]
        t0 = time.perf_counter()
        outs.append(r(frame, quads[i], mask, i if precomp is not None else None,
                      float(data["vis"][i])))
        times.append(time.perf_counter() - t0)
        looks.append(json.dumps(r.look))
        windows.append(r.window)
    np.savez(sys.argv[3], out=np.stack(outs), window=np.array(windows), seconds=np.array(times),
             looks=np.frombuffer("\n".join(looks).encode(), np.uint8))


if __name__ == "__main__":
    main()
