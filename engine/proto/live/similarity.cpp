#include "engine/proto/live/similarity.hpp"

#include <cmath>
#include <stdexcept>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "support/picture_file.hpp"

namespace lv::live {

namespace {

cv::Matx23d as23d(const cv::Mat& M) {
  if (M.rows != 2 || M.cols != 3 || M.channels() != 1)
    throw std::invalid_argument("transform must be 2 x 3");
  cv::Mat d;
  M.convertTo(d, CV_64F);
  return cv::Matx23d(d.ptr<double>());
}

}  // namespace

cv::Mat fit_similarity(std::span<const cv::Point2f> src, std::span<const cv::Point2f> dst) {
  if (src.size() != dst.size())
    throw std::invalid_argument("fit_similarity: point sets differ in length");
  cv::Mat A;
  if (!src.empty()) {
    cv::Mat s(static_cast<int>(src.size()), 1, CV_32FC2, const_cast<cv::Point2f*>(src.data()));
    cv::Mat d(static_cast<int>(dst.size()), 1, CV_32FC2, const_cast<cv::Point2f*>(dst.data()));
    cv::Mat inliers;
    A = cv::estimateAffinePartial2D(s, d, inliers, cv::LMEDS);
  }
  if (A.empty()) return (cv::Mat_<float>(2, 3) << 1, 0, 0, 0, 1, 0);
  return A;
}

cv::Point2d apply(const cv::Mat& M, cv::Point2d p) {
  const cv::Matx23d m = as23d(M);
  return {m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)};
}

std::vector<cv::Point2d> apply(const cv::Mat& M, std::span<const cv::Point2d> p) {
  const cv::Matx23d m = as23d(M);
  std::vector<cv::Point2d> out;
  out.reserve(p.size());
  for (const auto& q : p)
    out.emplace_back(m(0, 0) * q.x + m(0, 1) * q.y + m(0, 2),
                     m(1, 0) * q.x + m(1, 1) * q.y + m(1, 2));
  return out;
}

std::vector<cv::Point2f> apply(const cv::Mat& M, std::span<const cv::Point2f> p) {
  const cv::Matx23d m = as23d(M);
  std::vector<cv::Point2f> out;
  out.reserve(p.size());
  for (const auto& q : p)
    out.emplace_back(static_cast<float>(m(0, 0) * q.x + m(0, 1) * q.y + m(0, 2)),
                     static_cast<float>(m(1, 0) * q.x + m(1, 1) * q.y + m(1, 2)));
  return out;
}

cv::Mat drop_scale(const cv::Mat& M, const std::optional<cv::Point2d>& about) {
  const cv::Matx23d m = as23d(M);
  const double s = std::sqrt(std::abs(m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)));
  if (!(s >= 1e-6)) return M;  // collapsed (or not finite): nothing to divide by
  const cv::Matx22d R(m(0, 0) / s, m(0, 1) / s, m(1, 0) / s, m(1, 1) / s);
  const cv::Point2d c = about ? *about : cv::Point2d(0, 0);
  const cv::Point2d mc = apply(M, c);
  const cv::Point2d t(mc.x - (R(0, 0) * c.x + R(0, 1) * c.y),
                      mc.y - (R(1, 0) * c.x + R(1, 1) * c.y));
  return (cv::Mat_<float>(2, 3) << R(0, 0), R(0, 1), t.x, R(1, 0), R(1, 1), t.y);
}

cv::Mat load_logo_rgba(const std::string& path) {
  // As the renderer reads logos: 8 bits, the long side at most 2048.
  cv::Mat img = picture_file::read_working(path);
  if (img.channels() == 3) {
    cv::Mat alpha(img.size(), img.depth(), cv::Scalar(255)), out;
    cv::Mat parts[] = {img, alpha};
    cv::merge(parts, 2, out);
    img = out;
  } else if (img.channels() != 4) {
    throw std::runtime_error("logo has neither 3 nor 4 channels: " + path);
  }
  cv::Mat alpha, vis;
  cv::extractChannel(img, alpha, 3);
  cv::compare(alpha, 8, vis, cv::CMP_GT);
  const cv::Rect r = cv::boundingRect(vis);
  if (r.empty()) throw std::runtime_error("logo has no visible pixel: " + path);
  const int top = std::max(r.y - 4, 0), left = std::max(r.x - 4, 0);
  const int bottom = std::min(r.y + r.height - 1 + 4, img.rows - 1);
  const int right = std::min(r.x + r.width - 1 + 4, img.cols - 1);
  return img(cv::Range(top, bottom + 1), cv::Range(left, right + 1)).clone();
}

}  // namespace lv::live
