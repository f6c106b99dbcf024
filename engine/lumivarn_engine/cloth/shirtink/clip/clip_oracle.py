"""Test oracle: the whole-clip print's shading field, one frame's print look
and the fold-bend statistics, in NumPy / SciPy / OpenCV.

Usage: clip_oracle.py CONFIG_JSON MODE DIR
CONFIG_JSON is the configuration defaults (grid constants); the cloth print
primitives come from feedstamp's print_oracle.py. MODE:
  shading   DIR/params.json (n, displace, frames, masks folders), quads.npy
            (n x 4 x 2, NaN = no quad), vis.npy -> DIR/oracle.npz (B, valid, Sh)
  look      each folder in DIR: params.json (x0, y0, motion, blur_len, frame_w, frame_h, vis,
            Lfab, level, defocus, Bvalid, cast, fab_rgb, ink_max, texture,
            chroma, abl), crop.npy, mask.npy, quad.npy, logo.npy (premultiplied),
            D.npy, B.npy (optional), Sh.npy -> out.npy
  stats     DIR/B.npy, Bvalid.npy, quads.npy -> one JSON line
  full      the full-size pass: DIR/params.json (n, scale, frame_w, frame_h: the analysis
            size, masks, full_frames: folder of the full-size frames as PNG, cache: the
            print-look cache, ink_max, texture, chroma), quads.npy (analysis pixels), vis.npy,
            logo.npy (straight alpha) -> DIR/NNNNN.png, every frame of the clip
"""
import json
import os
import sys

import cv2
import numpy as np
from scipy.ndimage import gaussian_filter1d

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "../../../../proto/feedstamp"))
import print_oracle as po  # noqa: E402  (reads CONFIG_JSON from sys.argv[1])

G = int(po.CONFIG["G"]["value"])
MARGIN, GF, GS = po.MARGIN, po.GF, po.GS


def frame(i, ext="jpg"):
    return "%05d.%s" % (i, ext)


def nodes(g):
    t = np.linspace(-MARGIN, 1 + MARGIN, g)
    uu, vv = np.meshgrid(t, t)
    return np.stack([uu.ravel(), vv.ravel()], 1)


def shading_field(frame_of, mask_of, quads, vis, n, displace, fold_sigma=2.0, max_frac=0.02,
                  shade_sigma=1.5):
    """frame_of(f): 8-bit BGR picture, mask_of(f): 8-bit grey mask."""
    fn, sn = nodes(GF), nodes(GS)
    B = np.zeros((n, GF * GF, 2), np.float32)
    Sh = np.zeros((n, GS * GS, 2), np.float32)
    valid = np.zeros(n, np.float32)
    for f in range(n):
        q = np.asarray(quads[f], np.float64)
        if not np.all(np.isfinite(q)) or vis[f] <= 0:
            continue
        img = frame_of(f)
        H, W = img.shape[:2]
        if q[:, 0].max() - q[:, 0].min() > 3 * W or q[:, 1].max() - q[:, 1].min() > 3 * H:
            continue
        x0 = max(int(np.floor(q[:, 0].min())) - 40, 0)
        y0 = max(int(np.floor(q[:, 1].min())) - 40, 0)
        x1 = min(int(np.ceil(q[:, 0].max())) + 40, W)
        y1 = min(int(np.ceil(q[:, 1].max())) + 40, H)
        if x1 - x0 < 8 or y1 - y0 < 8:
            continue
        crop = img[y0:y1, x0:x1].astype(np.float32) / 255
        mask = mask_of(f)
        mcrop = mask[y0:y1, x0:x1].astype(np.float32) / 255
        span = max(np.linalg.norm(q[3] - q[0]), np.linalg.norm(q[1] - q[0]))
        _, _, fab, _, small, large, _, ratio = po.exposure_level(crop, mcrop, span)
        T = np.array([[1, 0, -x0], [0, 1, -y0], [0, 0, 1]], np.float64)
        Hc = T @ po.quad_homography(q)
        if displace > 0:
            fold = po.fold_map(ratio, fab, span, displace)
            P = po.apply_homography(Hc, fn).astype(np.float32)
            B[f] = cv2.remap(fold, P[None, :, 0], P[None, :, 1], cv2.INTER_LINEAR,
                             borderMode=cv2.BORDER_CONSTANT, borderValue=0)[0]
        shade = np.stack([np.log(np.clip(ratio, 0.35, 1.25)),
                          0.4 * np.clip(small - 1.25 * large, 0, 1)], -1).astype(np.float32)
        P = po.apply_homography(Hc, sn).astype(np.float32)
        Sh[f] = cv2.remap(shade, P[None, :, 0], P[None, :, 1], cv2.INTER_LINEAR,
                          borderMode=cv2.BORDER_REPLICATE)[0]
        valid[f] = 1
    for arr, sigma in ((B, fold_sigma), (Sh, shade_sigma)):
        num = gaussian_filter1d(arr * valid[:, None, None], sigma, axis=0, mode="nearest")
        den = gaussian_filter1d(valid, sigma, mode="nearest")
        arr[:] = np.where(den[:, None, None] > 0.2,
                          num / np.maximum(den, 1e-6)[:, None, None], 0) * valid[:, None, None]
    side = np.array([np.linalg.norm(np.asarray(quads[f])[1] - np.asarray(quads[f])[0])
                     if np.all(np.isfinite(quads[f])) else np.nan for f in range(n)])
    side = np.where(np.isfinite(side), side, np.nanmedian(side))
    mag = np.linalg.norm(B, axis=-1)
    B = B * np.minimum(max_frac * side[:, None] / np.maximum(mag, 1e-6), 1.0)[..., None]
    return (B if displace > 0 else None), valid, Sh


def look(p, crop, mask, quad, logo, D, B, Sh):
    x0, y0 = p["x0"], p["y0"]
    h, w = crop.shape[:2]
    q = np.asarray(quad, np.float64)
    TL, TR, BR, BL = q
    quad_w = max(np.linalg.norm(BR - BL), np.linalg.norm(TR - TL))
    quad_h = max(np.linalg.norm(BR - TR), np.linalg.norm(BL - TL))
    lh, lw = logo.shape[:2]
    sx, sy = min(2.0 * quad_w / lw, 1.0), min(2.0 * quad_h / lh, 1.0)
    logo_px = logo
    if sx < 1 or sy < 1:
        logo_px = cv2.resize(logo, (max(int(round(lw * sx)), 4), max(int(round(lh * sy)), 4)),
                             interpolation=cv2.INTER_AREA)
    ph, pw = logo_px.shape[:2]
    size = max(quad_h, quad_w)
    lin, gray, fab, s1, small, large, eps, ratio = po.exposure_level(crop, mask, size)
    T = np.array([[1, 0, -x0], [0, 1, -y0], [0, 0, 1]], np.float64)
    c2l = np.linalg.inv(T @ po.quad_homography(q))
    xs, ys = np.meshgrid(np.arange(w, dtype=np.float32), np.arange(h, dtype=np.float32))
    pix = np.stack([xs, ys], -1)
    uv0 = cv2.perspectiveTransform(pix.reshape(-1, 1, 2).astype(np.float64), c2l).reshape(h, w, 2)
    disp = np.zeros_like(pix)
    if np.abs(D).max() > 0.05:
        disp = disp + po.mesh_remap(D, uv0, G)
    if B is not None and p["Bvalid"] > 0:
        disp = disp + po.mesh_remap(B, uv0, GF)
    uv = uv0
    if np.abs(disp).max() > 0.01:
        uv = cv2.perspectiveTransform((pix - disp).reshape(-1, 1, 2).astype(np.float64),
                                      c2l).reshape(h, w, 2)
    if p["Bvalid"] > 0:
        field = po.mesh_remap(Sh, uv0, GS)
        gain, sheen = np.exp(field[..., 0]), field[..., 1]
    else:
        gain = np.clip(ratio, 0.35, 1.25)
        sheen = np.clip(small - 1.25 * large, 0, 1) * 0.4
    mx = (uv[..., 0] * pw - 0.5).astype(np.float32)
    my = (uv[..., 1] * ph - 0.5).astype(np.float32)
    warped = cv2.remap(logo_px, mx, my, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT,
                       borderValue=0)
    abl = p["abl"]
    motion = np.asarray(p["motion"], np.float64)
    line_len = p["blur_len"]
    if "blur" in abl:
        line_len = min(0.5 * np.linalg.norm(motion), 0.05 * max(p["frame_w"], p["frame_h"]))
    if line_len > 1.0:
        k = int(np.ceil(line_len)) | 1
        kern = np.zeros((k, k), np.float32)
        d = motion / (np.linalg.norm(motion) + 1e-9)
        for t in np.linspace(-0.5, 0.5, 4 * k):
            kern[int(round(k // 2 + t * (k - 1) * d[1])), int(round(k // 2 + t * (k - 1) * d[0]))] = 1
        kern /= kern.sum()
        warped = cv2.filter2D(warped, -1, kern)
    dfc = p["defocus"]
    sigma = 0.6 if "blur" in abl else (0.6 if not np.isfinite(dfc) else max(dfc, 0.6))
    warped = cv2.GaussianBlur(warped, (0, 0), sigma)
    alpha = np.clip(warped[..., 3], 0, 1)
    ink = po.to_linear(warped[..., :3] / np.maximum(warped[..., 3:4], 1e-4)) * p["ink_max"]
    tex_base = po.masked_blur(gray, fab, 1.0)[0]
    texture = np.clip((gray + eps) / (tex_base + eps), 0.75, 1.3) ** p["texture"]
    lf = p["Lfab"] if np.isfinite(p["Lfab"]) else 0.25
    light_w = float(po.smoothstep(0.3, 0.65, lf))
    expo = float(p["level"]) ** 2.2
    cast = np.nan_to_num(np.asarray(p["cast"], np.float64), nan=1.0)
    cast_lin = np.clip(cast, 0.5, 2.0) ** 2.2
    lit = ink * expo * gain[..., None] * cast_lin
    illum = po.masked_blur(lin, fab, s1)[0]
    fab_lin = po.to_linear(np.clip(np.asarray(p["fab_rgb"], np.float64), 0, 1))
    relit = ink * illum / max(fab_lin.max(), 0.2) * 0.95
    ink_l = (0.2126 * ink[..., 2] + 0.7152 * ink[..., 1] + 0.0722 * ink[..., 0]) / max(
        p["ink_max"], 0.001)
    relit_w = (0.5 * light_w) * (1 - po.smoothstep(0.15, 0.6, ink_l))
    col = (1 - relit_w[..., None]) * lit + relit_w[..., None] * relit
    col = col * texture[..., None] + sheen[..., None]
    o = 1.0 if "opacity" in abl else 0.9 + 0.1 * light_w
    mask_soft = cv2.GaussianBlur(mask, (3, 3), 0)
    opacity = alpha * mask_soft * p["vis"] * o
    out_lin = lin * (1 - opacity[..., None]) + col * opacity[..., None]
    out = po.to_display(out_lin)
    if p["chroma"] > 0:
        ycc = cv2.cvtColor(out.astype(np.float32), cv2.COLOR_BGR2YCrCb)
        ycc_blur = cv2.GaussianBlur(ycc, (0, 0), p["chroma"])
        bw = cv2.GaussianBlur((alpha > 0.02).astype(np.float32), (0, 0), 2 * p["chroma"])
        ycc[..., 1:] = (1 - bw[..., None]) * ycc[..., 1:] + bw[..., None] * ycc_blur[..., 1:]
        out = cv2.cvtColor(ycc, cv2.COLOR_YCrCb2BGR)
    return out.astype(np.float32)


def fold_stats(B, Bvalid, quads):
    n = len(quads)
    t = np.linspace(0.05, 0.95, 9)
    grid = np.array([(u, v) for v in t for u in t])
    fold = np.array([po.mesh_remap(B[i], grid, GF) for i in range(n)], np.float64)
    fold[np.ravel(Bvalid) == 0] = np.nan
    lw = np.nanmedian([np.linalg.norm(np.asarray(q)[1] - np.asarray(q)[0]) for q in quads])
    out = {"displace_p95_px": float(np.nanpercentile(np.linalg.norm(fold, axis=-1), 95))}
    jerk = np.linalg.norm(fold[2:] - 2 * fold[1:-1] + fold[:-2], axis=-1) / lw * 100
    jerk = jerk[np.all(np.isfinite(jerk), axis=1)]
    out["displace_jerk_p95_pct"] = float(np.percentile(jerk.max(1), 95)) if len(jerk) else 0.0
    qp = np.array([po.apply_homography(po.quad_homography(q), grid)
                   if np.all(np.isfinite(q)) else np.full((81, 2), np.nan) for q in quads])
    series = {}
    for name, pts in (("points_jerk_p95_pct_quad", qp), ("points_jerk_p95_pct_print", qp + fold)):
        series[name] = np.linalg.norm(pts[2:] - 2 * pts[1:-1] + pts[:-2], axis=-1).mean(1) / lw * 100
    ok = np.isfinite(series["points_jerk_p95_pct_print"])
    for name, s in series.items():
        out[name] = float(np.percentile(s[ok], 95)) if ok.any() else None
    return out


def scale_to_full(mask8, x0, y0, x1, y1, scale):
    src = np.float32([[x0 / scale, y0 / scale], [x1 / scale, y0 / scale], [x0 / scale, y1 / scale]])
    dst = np.float32([[0, 0], [x1 - x0, 0], [0, y1 - y0]])
    M = cv2.getAffineTransform(src, dst)
    return cv2.warpAffine(mask8.astype(np.float32) / 255, M, (int(x1 - x0), int(y1 - y0)),
                          flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REPLICATE)


def full_pass(d):
    p = json.load(open(d + "/params.json"))
    c = np.load(p["cache"])
    n, s = p["n"], float(p["scale"])
    quads_small = np.load(d + "/quads.npy")
    vis = np.load(d + "/vis.npy")
    logo = np.load(d + "/logo.npy")
    premult = np.dstack([logo[..., :3] * logo[..., 3:4], logo[..., 3]])
    # Every pixel-valued input goes to full size; the look measures stay.
    quads = quads_small * s
    reach = max(p["frame_w"], p["frame_h"])
    centre = np.clip(np.nan_to_num(quads_small.mean(1)), -4 * reach, 5 * reach) * s
    D = c["D"] * s
    B = c["B"] * s if c["B"].ndim > 0 else None
    defocus = c["defocus"] * s
    shutter = float(c["shutter"])
    for f in range(n):
        img = cv2.imread(p["full_frames"] + "/" + frame(f, "png"))
        H, W = img.shape[:2]
        q = quads[f]
        fv = float(vis[f])
        motion = (centre[min(f + 1, n - 1)] - centre[max(f - 1, 0)]) / (2.0 if 0 < f < n - 1 else 1.0)
        blur_len = min(shutter * float(np.linalg.norm(motion)), 0.05 * max(W, H))
        mesh_max = float(np.abs(D[f]).max()) if D[f].size else 0.0
        pad = int(40 + blur_len + mesh_max)
        drawn = (fv > 0 and np.all(np.isfinite(q)) and np.ptp(q[:, 0]) <= 3 * W
                 and np.ptp(q[:, 1]) <= 3 * H)
        if drawn:
            x0 = max(int(np.floor(q[:, 0].min())) - pad, 0)
            y0 = max(int(np.floor(q[:, 1].min())) - pad, 0)
            x1 = min(int(np.ceil(q[:, 0].max())) + pad, W)
            y1 = min(int(np.ceil(q[:, 1].max())) + pad, H)
            drawn = x1 - x0 >= 4 and y1 - y0 >= 4
        if drawn:
            crop = img[y0:y1, x0:x1].astype(np.float32) / 255
            m8 = cv2.imread(p["masks"] + "/" + frame(f, "png"), cv2.IMREAD_GRAYSCALE)
            mask = scale_to_full(m8, x0, y0, x1, y1, s)
            look_p = {"x0": x0, "y0": y0, "motion": list(motion), "blur_len": blur_len,
                      "frame_w": W, "frame_h": H, "vis": fv, "Lfab": float(c["Lfab"][f]),
                      "level": float(c["level"][f]), "defocus": float(defocus[f]),
                      "Bvalid": float(c["Bvalid"][f]), "cast": list(c["cast"][f]),
                      "fab_rgb": list(c["fab_rgb"][f]), "ink_max": p["ink_max"],
                      "texture": p["texture"], "chroma": p["chroma"], "abl": ""}
            out = look(look_p, crop, mask, q, premult, D[f], None if B is None else B[f], c["Sh"][f])
            img[y0:y1, x0:x1] = (np.clip(out, 0, 1) * 255 + 0.5).astype(np.uint8)
        cv2.imwrite(d + "/" + frame(f, "png"), img)


def main(mode, d):
    if mode == "shading":
        p = json.load(open(d + "/params.json"))
        quads = np.load(d + "/quads.npy")
        B, valid, Sh = shading_field(
            lambda f: cv2.imread(p["frames"] + "/" + frame(f)),
            lambda f: cv2.imread(p["masks"] + "/" + frame(f, "png"), cv2.IMREAD_GRAYSCALE),
            quads, np.load(d + "/vis.npy"), p["n"], p["displace"])
        np.savez(d + "/oracle.npz", B=np.zeros(0) if B is None else B, valid=valid, Sh=Sh)
    elif mode == "look":  # every case folder of DIR
        for case in sorted(os.listdir(d)):
            c = os.path.join(d, case)
            p = json.load(open(c + "/params.json"))
            B = np.load(c + "/B.npy") if os.path.exists(c + "/B.npy") else None
            out = look(p, np.load(c + "/crop.npy"), np.load(c + "/mask.npy"),
                       np.load(c + "/quad.npy"), np.load(c + "/logo.npy"), np.load(c + "/D.npy"), B,
                       np.load(c + "/Sh.npy"))
            np.save(c + "/out.npy", out)
    elif mode == "full":
        full_pass(d)
    elif mode == "stats":
        print(json.dumps(fold_stats(np.load(d + "/B.npy"), np.load(d + "/Bvalid.npy"),
                                    list(np.load(d + "/quads.npy")))))


if __name__ == "__main__":
    main(sys.argv[2], sys.argv[3])
