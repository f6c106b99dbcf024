"""Reference logo compositor in NumPy + OpenCV-Python, for the tests and the
benchmark. Usage: logo_oracle.py IN.npz OUT.npy [REPEAT]

IN.npz holds frame (H x W x 3 uint8), logo (Hl x Wl x 4 uint8), mesh
(K x 25 x 2 float32, frame pixels: K meshes) and cloth (H x W float32). OUT.npy
receives the K composited frames (K x H x W x 3). With REPEAT the call with the
first mesh is timed that many times and the mean seconds per call is printed.
"""
import sys
import time

import cv2
import numpy as np

CELLS = 4
OPACITY = 0.96


class Compositor:
    def __init__(self, logo):
        self.logo = logo.astype(np.float32) / 255.0
        hl, wl = self.logo.shape[:2]
        xs = np.linspace(0, wl - 1, CELLS + 1)
        ys = np.linspace(0, hl - 1, CELLS + 1)
        gx, gy = np.meshgrid(xs, ys)
        self.logo_grid = np.stack([gx.ravel(), gy.ravel()], 1).astype(np.float32)

    def __call__(self, frame, mesh, cloth):
        H, W = frame.shape[:2]
        lo = np.floor(mesh.min(0)).astype(int) - 2
        hi = np.ceil(mesh.max(0)).astype(int) + 3
        x0, y0 = max(lo[0], 0), max(lo[1], 0)
        x1, y1 = min(hi[0], W), min(hi[1], H)
        if x1 - x0 < 4 or y1 - y0 < 4:
            return frame
        w, h = x1 - x0, y1 - y0
        off = np.array([x0, y0])
        layer = np.zeros((h, w, 4), np.float32)
        n = CELLS + 1
        for i in range(CELLS):
            for j in range(CELLS):
                ids = [i * n + j, i * n + j + 1, (i + 1) * n + j + 1, (i + 1) * n + j]
                src = self.logo_grid[ids]
                dst = mesh[ids] - off
                bx0 = max(int(np.floor(dst[:, 0].min())) - 1, 0)
                by0 = max(int(np.floor(dst[:, 1].min())) - 1, 0)
                bx1 = min(int(np.ceil(dst[:, 0].max())) + 2, w)
                by1 = min(int(np.ceil(dst[:, 1].max())) + 2, h)
                if bx1 - bx0 < 1 or by1 - by0 < 1:
                    continue
                d = (dst - np.array([bx0, by0])).astype(np.float32)
                M = cv2.getPerspectiveTransform(src.astype(np.float32), d)
                patch = cv2.warpPerspective(self.logo, M, (bx1 - bx0, by1 - by0),
                                            flags=cv2.INTER_LINEAR,
                                            borderMode=cv2.BORDER_CONSTANT, borderValue=0)
                m = np.zeros((by1 - by0, bx1 - bx0), np.uint8)
                cv2.fillConvexPoly(m, np.round(d * 16).astype(np.int32), 1, cv2.LINE_8, 4)
                m = cv2.dilate(m, np.ones((2, 2), np.uint8)) > 0
                layer[by0:by1, bx0:bx1][m] = patch[m]
        roi = frame[y0:y1, x0:x1].astype(np.float32) / 255.0
        L = cv2.cvtColor(roi, cv2.COLOR_BGR2GRAY) + 0.001
        k = 8
        small = cv2.resize(L, (max(w // k, 1), max(h // k, 1)), interpolation=cv2.INTER_AREA)
        base = cv2.resize(cv2.GaussianBlur(small, (0, 0), max(w / 8 / k, 0.5)), (w, h),
                          interpolation=cv2.INTER_LINEAR)
        ratio = np.clip(L / base, 0.55, 1.35)
        ink = cv2.GaussianBlur(layer[..., :3] * ratio[..., None], (0, 0), 0.6)
        a = cv2.GaussianBlur(np.ascontiguousarray(layer[..., 3]), (0, 0), 0.6) * OPACITY
        a = a * np.clip((cloth[y0:y1, x0:x1] - 0.35) / 0.4, 0, 1)
        out = roi * (1 - a[..., None]) + ink * a[..., None]
        res = frame.copy()
        res[y0:y1, x0:x1] = np.clip(out * 255 + 0.5, 0, 255).astype(np.uint8)
        return res


def main():
    z = np.load(sys.argv[1])
    comp = Compositor(z["logo"])
    frame, mesh, cloth = z["frame"], z["mesh"], z["cloth"]
    np.save(sys.argv[2], np.stack([comp(frame, m, cloth) for m in mesh]))
    if len(sys.argv) > 3:
        n = int(sys.argv[3])
        t = time.perf_counter()
        for _ in range(n):
            comp(frame, mesh[0], cloth)
        print((time.perf_counter() - t) / n)


if __name__ == "__main__":
    main()
