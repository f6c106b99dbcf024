/*
 * Runs a top-down pose network on one person box. crop() widens the box by a quarter and stretches
 * it to the network's aspect ratio. It then warps that region into a normalised, planar float
 * blob. The session runs the blob, and decode() reduces the two SimCC vectors of each keypoint to
 * their peaks and maps them back into frame pixels. crop() and decode() are static and share only
 * the transform M and zoom z that crop() produces. The constructors just read the fixed height and
 * width of the first input.
 */
#include "engine/proto/live/pose_model.hpp"

#include <array>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "engine/proto/live/settings.hpp"

namespace lv::live {

// Delegates to the path from settings(), which then delegates to a session made from that file.
PoseModel::PoseModel() : PoseModel(settings().pose_onnx) {}

PoseModel::PoseModel(const std::string& path) : PoseModel(make_session(path)) {}

PoseModel::PoseModel(std::unique_ptr<Session> session) : s_(std::move(session)) {
  const TensorInfo& in = s_->inputs().at(0);
  // Dimensions are read as N, C, H, W: index 2 is height and index 3 is width.
  if (in.dims.size() < 4) throw std::runtime_error("pose model: input " + in.name + " is not 4-D");
  // Symbolic (non-positive) sizes are refused, because the crop needs one fixed network size.
  if (in.dims[2] <= 0 || in.dims[3] <= 0)
    throw std::runtime_error("pose model: input " + in.name + " has no fixed height and width");
  // The 65536 cap keeps the cast of the int64 sizes to int in range.
  if (in.dims[2] > 1 << 16 || in.dims[3] > 1 << 16)
    throw std::runtime_error("pose model: input size too large");
  size_ = cv::Size(static_cast<int>(in.dims[3]), static_cast<int>(in.dims[2]));
  name_ = in.name;
}

std::optional<PoseCrop> PoseModel::crop(const cv::Mat& bgr, const PoseBox& box, cv::Size size) {
  if (bgr.empty() || bgr.type() != CV_8UC3)
    throw std::invalid_argument("pose: frame must be 8-bit with 3 channels");
  const auto [x0, y0, x1, y1] = box;
  const double w = size.width, h = size.height;
  const float cx = static_cast<float>((x0 + x1) / 2), cy = static_cast<float>((y0 + y1) / 2);
  // A 25% margin around the box, then one side grows to match the network aspect. Example: box 100
  // × 200 becomes 125 × 250. Its ratio 0.5 is below 192/256 = 0.75, so bw becomes 250 · 0.75 =
  // 187.5 and z = 192 / 187.5 ≈ 1.024.
  double bw = (x1 - x0) * 1.25, bh = (y1 - y0) * 1.25;
  if (bw / bh > w / h)
    bh = bw * h / w;
  else
    bw = bh * w / h;
  const double z = w / bw;
  // A box empty in both directions (or not finite) has no crop.
  if (!std::isfinite(z) || !std::isfinite(cx) || !std::isfinite(cy) || z == 0.0)
    return std::nullopt;
  PoseCrop c;
  c.z = z;
  // Maps a frame point x to z·x + (w/2 − z·cx), which puts the box centre at the network centre.
  // decode() inverts exactly this.
  c.M = cv::Matx23f(static_cast<float>(z), 0.f, static_cast<float>(w / 2 - z * cx), 0.f,
                    static_cast<float>(z), static_cast<float>(h / 2 - z * cy));
  cv::Mat warped;
  // Pixels of the crop that fall outside the frame come out black and still go through
  // normalisation.
  cv::warpAffine(bgr, warped, cv::Mat(c.M), size);  // bilinear, black border
  const int sz[4] = {1, 3, size.height, size.width};
  c.blob.create(4, sz, CV_32F);
  const size_t plane = static_cast<size_t>(size.height) * size.width;
  // Every 8-bit value normalised once per channel, the same float sums as
  // per pixel.
  static const auto norm = [] {
    std::array<std::array<float, 256>, 3> t{};
    for (int ch = 0; ch < 3; ++ch)
      for (int v = 0; v < 256; ++v) t[ch][v] = (static_cast<float>(v) - MEAN[ch]) / STD[ch];
    return t;
  }();
  // Planar layout: plane 0 holds channel 0 for every pixel, then plane 1, then plane 2, each
  // size.height · size.width floats long.
  float* dst = c.blob.ptr<float>();
  for (int y = 0; y < size.height; ++y) {
    const uint8_t* s = warped.ptr<uint8_t>(y);
    float* d0 = dst + static_cast<size_t>(y) * size.width;
    float* d1 = d0 + plane;
    float* d2 = d1 + plane;
    for (int x = 0; x < size.width; ++x, s += 3) {
      d0[x] = norm[0][s[0]];
      d1[x] = norm[1][s[1]];
      d2[x] = norm[2][s[2]];
    }
  }
  return c;
}

PoseKeypoints PoseModel::decode(const std::vector<cv::Mat>& outs, const cv::Matx23f& M, double z) {
  if (outs.size() != 2)
    throw std::runtime_error("pose model: expected 2 outputs, got " + std::to_string(outs.size()));
  const cv::Mat& ox = outs[0];
  const cv::Mat& oy = outs[1];
  // Both outputs must be float, three-dimensional, and agree on the keypoint count K. Their bin
  // counts may differ.
  if (ox.dims != 3 || oy.dims != 3 || ox.size[0] < 1 || oy.size[0] < 1 ||
      ox.size[1] != oy.size[1] || ox.type() != CV_32F || oy.type() != CV_32F)
    throw std::runtime_error("pose model: outputs are not batch x K x bins");
  const int K = ox.size[1], nx = ox.size[2], ny = oy.size[2];
  if (nx < 1 || ny < 1) throw std::runtime_error("pose model: empty SimCC vectors");
  PoseKeypoints kp;
  kp.pts.resize(K);
  kp.score.resize(K);
  // First maximum wins on ties.
  auto peak = [](const float* v, int n, int& at) {
    at = 0;
    for (int i = 1; i < n; ++i)
      if (v[i] > v[at]) at = i;
    return v[at];
  };
  for (int k = 0; k < K; ++k) {
    int ix = 0, iy = 0;
    const float mx = peak(ox.ptr<float>() + static_cast<size_t>(k) * nx, nx, ix);
    const float my = peak(oy.ptr<float>() + static_cast<size_t>(k) * ny, ny, iy);
    // Bins are half network pixels. For example, bin 5 is 2.5 px, which with M(0,2) = −10 and z =
    // 2 gives frame x = (2.5 + 10) / 2 = 6.25. Only the translation and z are used, which holds
    // because crop() makes M a pure scale plus shift.
    const double px = ix / 2.0, py = iy / 2.0;
    kp.pts[k] = cv::Point2f(static_cast<float>((px - static_cast<double>(M(0, 2))) / z),
                            static_cast<float>((py - static_cast<double>(M(1, 2))) / z));
    // The confidence is the mean of the x and y peak values.
    kp.score[k] = (mx + my) / 2.0f;
  }
  return kp;
}

std::optional<PoseKeypoints> PoseModel::operator()(const cv::Mat& bgr, const PoseBox& box) {
  std::optional<PoseCrop> c = crop(bgr, box, size_);
  if (!c) return std::nullopt;
  // Returns nullopt only when crop() refuses the box; wrong outputs throw from decode().
  return decode(s_->run(c->blob), c->M, c->z);
}

}  // namespace lv::live
