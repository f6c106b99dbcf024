// The sticker's picture, state, rectangle and per-frame step.
#include "engine/proto/feedscreen/wall_sticker.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/proto/feedstamp/plate.hpp"
#include "support/numeric.hpp"
#include "support/picture_file.hpp"
#include "support/pyfmt.hpp"

namespace lv::feedscreen {

cv::Mat read_sticker_picture(const std::string& path) {
  // The renderer's limit for logo pictures holds for stickers too.
  cv::Mat img = lv::picture_file::read_working(path, lv::feedstamp::kMaxLogoSide);
  if (img.channels() == 3) {
    cv::Mat rgba;
    cv::cvtColor(img, rgba, cv::COLOR_BGR2BGRA);  // alpha 255
    img = rgba;
  }
  if (img.channels() != 4)
    throw std::invalid_argument("sticker picture has no colour channels: " + path);
  return img;
}

cv::Mat sticker_rgba(const cv::Mat& picture, const std::optional<std::string>& plate,
                     const std::string& name) {
  if (picture.type() != CV_8UC4 || picture.dims != 2)
    throw std::invalid_argument("sticker picture must be 8-bit BGRA: " + name);
  const cv::Mat img =
      plate && !plate->empty() ? lv::feedstamp::build_plate(picture, *plate) : picture;
  cv::Mat alpha, seen;
  cv::extractChannel(img, alpha, 3);
  cv::compare(alpha, 10, seen, cv::CMP_GT);
  if (cv::countNonZero(seen) == 0)
    throw std::invalid_argument("sticker picture is fully transparent: " + name);
  return img(cv::boundingRect(seen));
}

cv::Mat load_sticker_rgba(const std::string& path, const std::optional<std::string>& plate) {
  return sticker_rgba(read_sticker_picture(path), plate, path);
}

Shares rect_shares(const cv::Rect& spot, const cv::Matx23d& M, const cv::Size& hw) {
  const double W = hw.width, H = hw.height;
  const double x = spot.x, y = spot.y, w = spot.width, h = spot.height;
  const double cx = x + w / 2, cy = y + h / 2;
  const double c0 = M(0, 0) * cx + M(0, 1) * cy + M(0, 2);
  const double c1 = M(1, 0) * cx + M(1, 1) * cy + M(1, 2);
  const double k = std::sqrt(std::abs(M(0, 0) * M(1, 1) - M(0, 1) * M(1, 0)));
  auto r4 = [](double v) { return lv::pyfmt::round(v, 4); };
  return {r4((c0 - k * w / 2) / W), r4((c1 - k * h / 2) / H), r4(k * w / W), r4(k * h / H)};
}

WallSticker::WallSticker(const std::string& logo_path, const std::optional<std::string>& plate,
                         double width_, std::optional<cv::Point2d> at_)
    : WallSticker(load_sticker_rgba(logo_path, plate), width_, at_) {}

WallSticker::WallSticker(cv::Mat sticker, double width_, std::optional<cv::Point2d> at_)
    : logo(std::move(sticker)), width(width_), at(at_) {
  if (logo.type() != CV_8UC4 || logo.dims != 2 || logo.empty())
    throw std::invalid_argument("wall sticker picture must be 8-bit BGRA");
  if (!std::isfinite(width)) throw std::invalid_argument("wall width must be a finite number");
  if (at && !(std::isfinite(at->x) && std::isfinite(at->y)))
    throw std::invalid_argument("wall centre must be finite numbers");
}

void WallSticker::reset(std::optional<cv::Point2d> at_) {
  if (at_) {
    if (!(std::isfinite(at_->x) && std::isfinite(at_->y)))
      throw std::invalid_argument("wall centre must be finite numbers");
    at = at_;
  }
  person_sum = cv::Mat();
  n = 0;
  waited = 0;
  spot.reset();
  publish();
}

std::optional<Shares> WallSticker::where_now() const {
  if (!spot || !frame_hw) return std::nullopt;
  return rect_shares(*spot, M, *frame_hw);
}

std::shared_ptr<const WallSticker::Snapshot> WallSticker::snapshot(
    std::optional<double> stamp) const {
  std::lock_guard<std::mutex> lock(snap_mu_);
  if (!stamp || history_.empty()) return snap_;
  for (auto it = history_.rbegin(); it != history_.rend(); ++it)
    if (it->first <= *stamp) return it->second;
  return history_.front().second;
}

std::optional<Shares> WallSticker::where() const {
  const std::shared_ptr<const Snapshot> s = snapshot();
  if (!s) return std::nullopt;
  return rect_shares(s->spot, s->M, s->hw);
}

std::optional<double> WallSticker::followed() const {
  std::lock_guard<std::mutex> lock(snap_mu_);
  return followed_;
}

bool WallSticker::wait_followed(double stamp, double timeout_s) const {
  std::unique_lock<std::mutex> lock(snap_mu_);
  return followed_cv_.wait_for(lock, std::chrono::duration<double>(std::max(timeout_s, 0.0)),
                               [&] { return followed_ && *followed_ >= stamp; });
}

void WallSticker::publish(std::optional<double> stamp) {
  std::shared_ptr<const Snapshot> s;
  if (spot && frame_hw)
    s = std::make_shared<const Snapshot>(Snapshot{*spot, M, *frame_hw, wall_texture});
  {
    std::lock_guard<std::mutex> lock(snap_mu_);
    snap_ = s;
    if (stamp) {
      followed_ = stamp;
      // A frame drawn a few frames behind the following still finds its own.
      constexpr size_t kKept = 8;
      if (!history_.empty() && history_.back().first > *stamp) history_.clear();
      history_.emplace_back(*stamp, std::move(s));
      if (history_.size() > kKept) history_.erase(history_.begin());
    } else {
      history_.clear();
    }
  }
  if (stamp) followed_cv_.notify_all();
}

namespace detail {

double sharpness_sigma(std::optional<double> wall_texture) {
  if (wall_texture && *wall_texture > 0 && *wall_texture <= 60) return 1.4;
  return 0.6;
}

uchar to_u8(float v) {
  const float c = std::clamp(v, 0.0f, 1.0f);
  return static_cast<uchar>(c * 255.0f + 0.5f);
}

}  // namespace detail

namespace {

// 8-bit values as 0..1 floats, each divided as v / 255.0f.
const cv::Mat& unit_table() {
  static const cv::Mat table = [] {
    cv::Mat t(1, 256, CV_32F);
    for (int v = 0; v < 256; ++v) t.at<float>(v) = static_cast<float>(v) / 255.0f;
    return t;
  }();
  return table;
}

// The Laplacian variance of the grey patch under `spot`, clipped to the frame.
std::optional<double> patch_texture(const cv::Mat& gray, const cv::Rect& spot) {
  if (spot.width <= 0 || spot.height <= 0) return std::nullopt;
  const cv::Rect r = spot & cv::Rect(0, 0, gray.cols, gray.rows);
  if (r.empty()) return std::nullopt;
  // The patch on its own: its edges are reflected, not read from beyond it.
  cv::Mat lap;
  cv::Laplacian(gray(r).clone(), lap, CV_32F);
  cv::Scalar mean, sd;
  cv::meanStdDev(lap, mean, sd);
  return sd[0] * sd[0];
}

// The frame-pixel value of a box edge, clamped to [lo, hi] before the
// conversion so that far-away rectangles never overflow an int.
int box_edge(double v, int lo, int hi) {
  if (!std::isfinite(v)) throw std::domain_error("wall sticker rectangle is not finite");
  return static_cast<int>(std::clamp(v, static_cast<double>(lo), static_cast<double>(hi)));
}

}  // namespace

cv::Mat WallSticker::operator()(const cv::Mat& frame, const cv::Mat& person) {
  follow(frame, person);
  return draw(frame, person);
}

namespace {

void check_inputs(const cv::Mat& frame, const cv::Mat& person) {
  if (frame.type() != CV_8UC3 || frame.dims != 2)
    throw std::invalid_argument("wall sticker frame must be 8-bit BGR");
  if (person.channels() != 1 || person.dims != 2 || person.empty())
    throw std::invalid_argument("person map must be a one-channel 2-D map");
}

}  // namespace

void WallSticker::follow(const cv::Mat& frame, const cv::Mat& person, double stamp) {
  check_inputs(frame, person);
  const int H = frame.rows, W = frame.cols;
  const cv::Size hw(W, H);
  // Points, pyramids and maps of another size can't be carried over.
  if (frame_hw && *frame_hw != hw) reset();
  frame_hw = hw;

  const int sh_small = static_cast<int>(160.0 * H / W);
  cv::Mat p32, small, person_small;
  person.convertTo(p32, CV_32F);
  cv::resize(p32, small, cv::Size(160, sh_small), 0, 0, cv::INTER_AREA);
  person_small = cv::Mat(small.size(), CV_32F);
  for (int y = 0; y < small.rows; ++y) {
    const float* s = small.ptr<float>(y);
    float* d = person_small.ptr<float>(y);
    for (int x = 0; x < small.cols; ++x) d[x] = s[x] > 0.5f ? 1.0f : 0.0f;
  }
  cv::Mat gray;
  cv::cvtColor(frame, gray, cv::COLOR_BGR2GRAY);

  if (!spot) {
    // Every map since waiting began, as a running sum: a place the person
    // kept to early on stays out until it is a small share of the wait, and
    // the settling below ends a wait that never frees one.
    if (person_sum.empty())
      person_sum = person_small.clone();
    else
      person_sum += person_small;
    ++n;
    if (waited++ == 0) wait_start = stamp;
    // A following that skips frames waits no longer than the frames would.
    const double waited_s = stamp - wait_start;
    if (waited < SPOT_WAIT_FRAMES && waited_s < SPOT_WAIT_S && !at) {
      publish(stamp);
      return;
    }
    const bool settle = waited >= SPOT_SETTLE_FRAMES || waited_s >= SPOT_SETTLE_S;
    std::optional<cv::Rect> s = choose_spot(frame, person_small, settle);
    if (!s) {
      publish(stamp);
      return;
    }
    spot = s;
    M = cv::Matx23d(1, 0, 0, 0, 1, 0);
    held_motion_ = 0.0;
    ref_points = feature_mask(gray, person_small);
    cur_points = ref_points;
    wall_texture = patch_texture(gray, *spot);
  } else {
    follow_wall(gray, person_small);
  }
  prev_gray = gray;
  publish(stamp);
}

cv::Mat WallSticker::draw(const cv::Mat& frame, const cv::Mat& person,
                          std::optional<double> stamp) {
  check_inputs(frame, person);
  const std::shared_ptr<const Snapshot> snap = snapshot(stamp);
  const int H = frame.rows, W = frame.cols;
  if (!snap || snap->hw != cv::Size(W, H)) return frame;
  std::lock_guard<std::mutex> lock(draw_mu_);
  const cv::Rect sp = snap->spot;
  const cv::Matx23d& Md = snap->M;
  const int sw = sp.width, sh = sp.height;
  const Shares r = rect_shares(sp, Md, snap->hw);

  const int X0 = box_edge(std::max((r[0] - 0.3 * r[2]) * W, 0.0), 0, W);
  const int Y0 = box_edge(std::max((r[1] - 0.3 * r[3]) * H, 0.0), 0, H);
  const int X1 = box_edge(std::min((r[0] + 1.3 * r[2]) * W, double(W)), 0, W);
  const int Y1 = box_edge(std::min((r[1] + 1.3 * r[3]) * H, double(H)), 0, H);
  if (X1 - X0 < 4 || Y1 - Y0 < 4) return frame;
  const int bw = X1 - X0, bh = Y1 - Y0;

  if (!lg_wh || *lg_wh != cv::Size(sw, sh)) {
    cv::Mat resized;
    cv::resize(logo, resized, cv::Size(std::max(sw, 1), std::max(sh, 1)), 0, 0, cv::INTER_AREA);
    cv::Mat f;
    resized.convertTo(f, CV_32F);
    f.forEach<cv::Vec4f>([](cv::Vec4f& v, const int*) {
      for (int c = 0; c < 4; ++c) v[c] = v[c] / 255.0f;
    });
    lg = f;
    lg_wh = cv::Size(sw, sh);
  }

  // Sticker pixel (u, v) lands where M sends (x + u, y + v), in box pixels.
  cv::Matx23d Mw = Md;
  Mw(0, 2) = Md(0, 2) + (Md(0, 0) * sp.x + Md(0, 1) * sp.y) - X0;
  Mw(1, 2) = Md(1, 2) + (Md(1, 0) * sp.x + Md(1, 1) * sp.y) - Y0;
  // Only the sticker's footprint, grown by the blur's reach, can change:
  // elsewhere its alpha is exactly 0 and the frame comes back as it was. The
  // blurs below read their neighbours beyond the footprint, where the warped
  // sticker is 0 and the person map is whole, so the values inside the
  // footprint are those of whole-box blurs.
  const double sigma = detail::sharpness_sigma(snap->wall_texture);
  const int reach = (cvRound(std::max(sigma, PERSON_EDGE_SIGMA) * 8 + 1) | 1) / 2 + 2;
  cv::Rect fp;
  {
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (const double u : {-1.0, double(lg.cols)})
      for (const double v : {-1.0, double(lg.rows)}) {
        const double px = Mw(0, 0) * u + Mw(0, 1) * v + Mw(0, 2);
        const double py = Mw(1, 0) * u + Mw(1, 1) * v + Mw(1, 2);
        x0 = std::min(x0, px), x1 = std::max(x1, px), y0 = std::min(y0, py), y1 = std::max(y1, py);
      }
    const int fx0 = box_edge(std::floor(x0) - reach, 0, bw),
              fx1 = box_edge(std::ceil(x1) + reach, 0, bw);
    const int fy0 = box_edge(std::floor(y0) - reach, 0, bh),
              fy1 = box_edge(std::ceil(y1) + reach, 0, bh);
    fp = cv::Rect(fx0, fy0, std::max(fx1 - fx0, 0), std::max(fy1 - fy0, 0));
  }
  cv::Mat out = frame.clone();
  if (fp.empty()) return out;

  const cv::Rect box(X0, Y0, bw, bh);
  // Pixels right of or below the footprint are never read, and a warp's
  // pixel depends on its own position only: the warp stops at the
  // footprint's far corner.
  cv::Mat warped, lit, wall, light, pblur;
  cv::warpAffine(lg, warped, cv::Mat(Mw), cv::Size(fp.br().x, fp.br().y), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar::all(0));
  // Wall light: the box shrunk 8 times, blurred, grey, enlarged back.
  cv::LUT(frame(box), unit_table(), wall);
  {
    cv::Mat shrunk, light_small;
    cv::resize(wall, shrunk, cv::Size(std::max(bw / 8, 1), std::max(bh / 8, 1)), 0, 0,
               cv::INTER_AREA);
    cv::GaussianBlur(shrunk, shrunk, cv::Size(0, 0), std::max(0.5, 0.25 * sw / 8.0));
    cv::cvtColor(shrunk, light_small, cv::COLOR_BGR2GRAY);
    cv::resize(light_small, light, cv::Size(bw, bh), 0, 0, cv::INTER_LINEAR);
  }
  cv::GaussianBlur(warped(fp), lit, cv::Size(0, 0), sigma);  // colour and alpha alike
  {
    // The person map stretched over the frame, sampled at the box's pixel
    // centres; the blur reads up to `reach` beyond the footprint, no further.
    cv::Mat p32;
    person.convertTo(p32, CV_32F);
    const double sx = static_cast<double>(p32.cols) / W, sy = static_cast<double>(p32.rows) / H;
    const cv::Matx23d S(sx, 0, (X0 + 0.5) * sx - 0.5, 0, sy, (Y0 + 0.5) * sy - 0.5);
    cv::Mat pbox;
    cv::warpAffine(p32, pbox, cv::Mat(S),
                   cv::Size(std::min(bw, fp.br().x + reach), std::min(bh, fp.br().y + reach)),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    cv::GaussianBlur(pbox(fp), pblur, cv::Size(0, 0), PERSON_EDGE_SIGMA);
  }

  std::vector<float> under;
  under.reserve(static_cast<size_t>(fp.area()));
  for (int y = fp.y; y < fp.br().y; ++y) {
    const cv::Vec4f* a = warped.ptr<cv::Vec4f>(y);
    const float* l = light.ptr<float>(y);
    for (int x = fp.x; x < fp.br().x; ++x)
      if (a[x][3] > 0.5f) under.push_back(l[x]);
  }
  const float med = under.empty() ? 0.5f : lv::numeric::median(under);
  const float med_div = std::max(med, 0.001f);
  const float lift = static_cast<float>(std::min(static_cast<double>(med) + 0.55, 1.0));

  // A few hundred rows of the box: on this thread, off OpenCV's shared pool.
  for (int y = 0; y < fp.height; ++y) {
    const cv::Vec3f* wv = wall.ptr<cv::Vec3f>(fp.y + y) + fp.x;
    const cv::Vec4f* lc = lit.ptr<cv::Vec4f>(y);
    const float* l = light.ptr<float>(fp.y + y) + fp.x;
    const float* p = pblur.ptr<float>(y);
    cv::Vec3b* o = out.ptr<cv::Vec3b>(Y0 + fp.y + y) + X0 + fp.x;
    for (int x = 0; x < fp.width; ++x) {
      const float shade = std::clamp(l[x] / med_div, 0.6f, 1.25f) * lift;
      const float vis = 1.0f - std::clamp((p[x] - 0.3f) / 0.4f, 0.0f, 1.0f);
      const float af = lc[x][3] * vis * 0.96f;
      for (int c = 0; c < 3; ++c)
        o[x][c] = detail::to_u8(wv[x][c] * (1.0f - af) + lc[x][c] * shade * af);
    }
  }
  return out;
}

}  // namespace lv::feedscreen
