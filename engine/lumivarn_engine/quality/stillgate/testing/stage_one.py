"""NumPy oracle of the judge's first stage: from the Quads, the usable frames,
the time stamps and the object motion (stdin JSON), the jerk and acceleration
arrays (stdout JSON)."""
import json
import sys

import numpy as np

req = json.loads(sys.stdin.read())
qa = np.array(req["qa"], dtype=np.float64)
valid = np.array(req["valid"], dtype=bool)
t = np.array(req["t"], dtype=np.float64)
object_motion = req["motion"]
n = len(qa)

dt2 = float(np.median(np.diff(t[:n])) ** 2) if n > 1 else 1.0
abs_jerk = np.full(n, np.nan)
for i in range(n - 2):
    if valid[i] and valid[i + 1] and valid[i + 2]:
        before = (qa[i + 1] - qa[i]) / (t[i + 1] - t[i])
        after = (qa[i + 2] - qa[i + 1]) / (t[i + 2] - t[i + 1])
        abs_jerk[i + 1] = dt2 * np.max(np.linalg.norm(after - before, axis=1))

rel_jerk = np.full(n, np.nan)
object_accel = np.full(n, np.nan)
accel_samples = []
if object_motion:
    motion = [None if m is None else np.array(m, dtype=np.float64) for m in object_motion[:n]]
    motion += [None] * (n - len(motion))
    resid = np.full((n, 4, 2), np.nan)
    object_vel = np.full((n, 2), np.nan)
    for i in range(n - 1):
        if valid[i] and valid[i + 1] and motion[i] is not None:
            d = t[i + 1] - t[i]
            resid[i] = (qa[i + 1] - qa[i] - motion[i]) / d
            object_vel[i] = motion[i].mean(axis=0) / d
    for i in range(1, n - 1):
        if np.isfinite(resid[i - 1]).all() and np.isfinite(resid[i]).all():
            rel_jerk[i] = dt2 * np.max(np.linalg.norm(resid[i] - resid[i - 1], axis=1))
        if np.isfinite(object_vel[i - 1]).all() and np.isfinite(object_vel[i]).all():
            object_accel[i] = dt2 * np.linalg.norm(object_vel[i] - object_vel[i - 1])
            accel_samples.append(float(object_accel[i]))

judged = np.where(np.isfinite(rel_jerk), np.minimum(abs_jerk, rel_jerk), abs_jerk)
accel_window = np.zeros(n)
for i in range(n):
    w = object_accel[max(i - 1, 0):min(i + 1, n - 1) + 1]
    accel_window[i] = np.nanmax(w) if np.isfinite(w).any() else 0.0
p75 = float(np.percentile(accel_samples, 75)) if len(accel_samples) >= 21 else None

print(json.dumps({
    "dt2": dt2,
    "abs_jerk": abs_jerk.tolist(),
    "rel_jerk": rel_jerk.tolist(),
    "object_accel": object_accel.tolist(),
    "judged_jerk": judged.tolist(),
    "accel_window": accel_window.tolist(),
    "camera_accel_p75": p75,
}))
