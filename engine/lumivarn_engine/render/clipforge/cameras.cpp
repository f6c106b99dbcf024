/*
 * Builds one pinhole camera per frame from an archive of keyframe cameras. Keyframe rotations
 * become quaternions, centres come from C = -R^T t, and intrinsics are kept entry by entry. Each
 * frame clamps to the keyframe span, turns from the earlier keyframe by a fraction of the
 * segment's relative rotation, and interpolates centre and intrinsics linearly. The first two rows
 * of K are rescaled from the archive's size to src_size.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include <Eigen/Geometry>

#include "engine/lumivarn_engine/render/clipforge/wrap.hpp"
#include "engine/lumivarn_engine/rigid/badgeset/badgeset.hpp"
#include "support/numeric.hpp"

namespace lv::clipforge {
namespace {

using Quat = Eigen::Quaterniond;

// A want of 0 skips the count check; any other count must match exactly or the error names the
// key.
std::vector<double> doubles(const npz::Archive& r, const char* key, size_t want) {
  const std::vector<double> out = npz::as_doubles(npz::member(r, key));
  if (want && out.size() != want)
    throw std::invalid_argument(std::string("interpolate_cameras: ") + key + " must hold " +
                                std::to_string(want) + " values");
  return out;
}

// Takes x, y, z, w, but Eigen's constructor takes w first.
Quat normalised(double x, double y, double z, double w) {
  const double n = std::sqrt(x * x + y * y + z * z + w * w);
  return Quat(w / n, x / n, y / n, z / n);
}

// The rotation of a 3 x 3 matrix as the rotation library takes it: the
// largest of the diagonal and the trace picks the quaternion's leading
// component, then the quaternion is normalised (no orthogonalisation first).
Quat from_matrix(const double* m /* row-major 3 x 3 */) {
  const double d[4] = {m[0], m[4], m[8], m[0] + m[4] + m[8]};
  // max_element returns the first largest value, so ties go to the lower index. For the identity,
  // d = {1, 1, 1, 3} gives choice 3 and q = (0, 0, 0, 4), which normalises to w = 1.
  const int choice = static_cast<int>(std::max_element(d, d + 4) - d);
  double q[4];  // x, y, z, w
  if (choice != 3) {
    const int i = choice, j = (i + 1) % 3, k = (j + 1) % 3;
    // For diagonal i, the leading component is 1 - trace + 2 m_ii; the others come from symmetric
    // and antisymmetric sums, all scaled alike before normalising.
    q[i] = 1 - d[3] + 2 * m[i * 3 + i];
    q[j] = m[j * 3 + i] + m[i * 3 + j];
    q[k] = m[k * 3 + i] + m[i * 3 + k];
    q[3] = m[k * 3 + j] - m[j * 3 + k];
  } else {
    q[0] = m[2 * 3 + 1] - m[1 * 3 + 2];
    q[1] = m[0 * 3 + 2] - m[2 * 3 + 0];
    q[2] = m[1 * 3 + 0] - m[0 * 3 + 1];
    q[3] = 1 + d[3];
  }
  return normalised(q[0], q[1], q[2], q[3]);
}

// Hamilton product p * q, which rotates by q and then by p, renormalised.
Quat compose(const Quat& p, const Quat& q) {
  const double cx = p.y() * q.z() - p.z() * q.y();
  const double cy = p.z() * q.x() - p.x() * q.z();
  const double cz = p.x() * q.y() - p.y() * q.x();
  return normalised(p.w() * q.x() + q.w() * p.x() + cx, p.w() * q.y() + q.w() * p.y() + cy,
                    p.w() * q.z() + q.w() * p.z() + cz,
                    p.w() * q.w() - p.x() * q.x() - p.y() * q.y() - p.z() * q.z());
}

Eigen::Vector3d as_rotvec(Quat q) {
  // Flipping to w >= 0 picks the shorter arc, so the angle lies in 0..pi.
  if (q.w() < 0) q.coeffs() = -q.coeffs();
  const double n = std::sqrt(q.x() * q.x() + q.y() * q.y() + q.z() * q.z());
  const double angle = 2 * std::atan2(n, q.w());
  const double a2 = angle * angle;
  // angle / sin(angle / 2) tends to 2; below 1e-3 its series avoids 0 / 0.
  const double scale =
      angle <= 1e-3 ? 2 + a2 / 12 + 7 * a2 * a2 / 2880 : angle / std::sin(angle / 2);
  return scale * Eigen::Vector3d(q.x(), q.y(), q.z());
}

Quat from_rotvec(const Eigen::Vector3d& v) {
  const double angle = std::sqrt(v.x() * v.x() + v.y() * v.y() + v.z() * v.z());
  const double a2 = angle * angle;
  // The series 1/2 - a^2/48 + a^4/3840 stands in for sin(a/2)/a near zero.
  const double scale = angle <= 1e-3 ? 0.5 - a2 / 48 + a2 * a2 / 3840 : std::sin(angle / 2) / angle;
  return normalised(scale * v.x(), scale * v.y(), scale * v.z(), std::cos(angle / 2));
}

// The full quadratic form, equal to the rotation matrix only for a unit quaternion.
cv::Matx33d as_matrix(const Quat& q) {
  const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
  const double x2 = x * x, y2 = y * y, z2 = z * z, w2 = w * w;
  const double xy = x * y, zw = z * w, xz = x * z, yw = y * w, yz = y * z, xw = x * w;
  return {x2 - y2 - z2 + w2, 2 * (xy - zw), 2 * (xz + yw), 2 * (xy + zw),     -x2 + y2 - z2 + w2,
          2 * (yz - xw),     2 * (xz - yw), 2 * (yz + xw), -x2 - y2 + z2 + w2};
}

}  // namespace

std::vector<Camera> interpolate_cameras(const npz::Archive& r, int n) {
  // size is the image size the intrinsics belong to and src_size the frames' size; for example,
  // 320 x 240 against 160 x 120 halves fx, fy, cx and cy.
  const std::vector<double> size = doubles(r, "size", 2);
  const std::vector<int64_t> src = badgeset::src_size(r);
  if (src.size() != 2)
    throw std::invalid_argument("interpolate_cameras: src_size must hold two values");
  const std::vector<double> times = doubles(r, "frames", 0);
  const size_t K = times.size();
  if (K < 2)
    throw std::invalid_argument("interpolate_cameras: at least 2 keyframes are needed, got " +
                                std::to_string(K));
  // Written as !(a > b) so that NaN times are refused too.
  for (size_t k = 1; k < K; ++k)
    if (!(times[k] > times[k - 1]))
      throw std::invalid_argument("interpolate_cameras: keyframes must increase strictly");
  const std::vector<double> intr = doubles(r, "intrinsic", K * 9);
  const std::vector<double> extr = doubles(r, "extrinsic", K * 12);
  const double sx = static_cast<double>(src[0]) / size[0],
               sy = static_cast<double>(src[1]) / size[1];

  std::vector<Quat> rot(K);
  std::vector<std::vector<double>> centre(3, std::vector<double>(K)),
      kent(9, std::vector<double>(K));
  for (size_t k = 0; k < K; ++k) {
    const double* e = &extr[k * 12];
    // The rotation is the first three columns of the row-major 3 x 4 extrinsic; e[3], e[7] and
    // e[11] hold t.
    const double m[9] = {e[0], e[1], e[2], e[4], e[5], e[6], e[8], e[9], e[10]};
    rot[k] = from_matrix(m);
    for (int a = 0; a < 3; ++a)  // C = -R^T t
      centre[static_cast<size_t>(a)][k] = -(m[a] * e[3] + m[3 + a] * e[7] + m[6 + a] * e[11]);
    for (int a = 0; a < 9; ++a)
      kent[static_cast<size_t>(a)][k] = intr[k * 9 + static_cast<size_t>(a)];
  }
  std::vector<Eigen::Vector3d> rotvec(K - 1);
  // For each segment, the turn from keyframe k to k + 1 as a rotation vector, using the conjugate
  // as the inverse of a unit quaternion.
  for (size_t k = 0; k + 1 < K; ++k) {
    const Quat inv(rot[k].w(), -rot[k].x(), -rot[k].y(), -rot[k].z());
    rotvec[k] = as_rotvec(compose(inv, rot[k + 1]));
  }
  std::vector<Camera> out;
  // A negative n gives an empty result.
  out.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int f = 0; f < n; ++f) {
    // Frames outside the keyframe span hold the first or last keyframe's camera.
    const double tau = std::clamp(static_cast<double>(f), times.front(), times.back());
    // The segment that tau falls in: the keyframe before it, the first for tau at the start.
    const size_t right =
        static_cast<size_t>(std::lower_bound(times.begin(), times.end(), tau) - times.begin());
    // lower_bound returns the first time >= tau. With times {0, 10, 20}: tau 10 gives right 1, idx
    // 0, alpha 1; tau 20 gives idx 1, alpha 1; tau 0 gives idx 0, alpha 0. So idx + 1 never passes
    // the last keyframe.
    const size_t idx = right == 0 ? 0 : right - 1;
    const double alpha = (tau - times[idx]) / (times[idx + 1] - times[idx]);
    const cv::Matx33d R = as_matrix(compose(rot[idx], from_rotvec(rotvec[idx] * alpha)));
    const cv::Vec3d c(numeric::interp(tau, times, centre[0]),
                      numeric::interp(tau, times, centre[1]),
                      numeric::interp(tau, times, centre[2]));
    cv::Matx33d k;
    for (int a = 0; a < 9; ++a)
      k.val[a] = numeric::interp(tau, times, kent[static_cast<size_t>(a)]);
    Camera cam;
    for (int col = 0; col < 3; ++col) {
      cam.K(0, col) = sx * k(0, col);
      cam.K(1, col) = sy * k(1, col);
      cam.K(2, col) = k(2, col);
    }
    // Rebuilding t from the interpolated centre moves the camera along a straight line between
    // keyframe centres, rather than interpolating t itself.
    const cv::Vec3d t = -(R * c);
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) cam.P(a, b) = R(a, b);
      cam.P(a, 3) = t[a];
    }
    out.push_back(cam);
  }
  return out;
}

}  // namespace lv::clipforge
