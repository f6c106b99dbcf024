// Synthetic scenes for the live module's tests and benchmark: a person
// painted in the stand-in segmentation model's class colours, with marks in
// the stand-in pose model's keypoint colours (tests/fixtures/standin_models.py
// holds the same tables).
#pragma once

#include <array>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace lv::live::testkit {

inline cv::Scalar seg_bgr(int cls) {
  static const double rgb[6][3] = {{0.6, 0.65, 0.75},  {0.35, 0.2, 0.05}, {0.85, 0.55, 0.4},
                                   {0.95, 0.75, 0.65}, {0.1, 0.25, 0.7},  {0.1, 0.7, 0.1}};
  return cv::Scalar(std::round(rgb[cls][2] * 255), std::round(rgb[cls][1] * 255),
                    std::round(rgb[cls][0] * 255));
}

inline cv::Scalar mark_bgr(int k) {
  static const int bgr[17][3] = {{250, 250, 160}, {250, 60, 250}, {250, 160, 160}, {60, 250, 250},
                                 {160, 250, 160}, {250, 250, 60}, {160, 250, 60},  {250, 60, 160},
                                 {60, 250, 160},  {250, 160, 60}, {160, 60, 160},  {60, 60, 250},
                                 {250, 250, 250}, {160, 160, 60}, {160, 60, 250},  {60, 250, 60},
                                 {60, 60, 160}};
  return cv::Scalar(bgr[k][0], bgr[k][1], bgr[k][2]);
}

// A filled diamond |dx| + |dy| <= r: its column and row sums peak at the centre.
inline void diamond(cv::Mat& img, cv::Point c, int r, const cv::Scalar& colour) {
  std::vector<cv::Point> pts = {{c.x, c.y - r}, {c.x + r, c.y}, {c.x, c.y + r}, {c.x - r, c.y}};
  cv::fillConvexPoly(img, pts, colour, cv::LINE_8);
}

struct Scene {
  cv::Mat bgr;                   // the picture, 8-bit BGR
  cv::Mat labels;                // its class per pixel (before marks), 8-bit
  std::vector<cv::Point2f> kps;  // keypoint positions (marked ones have score_expected > 0)
  std::vector<bool> marked;
  cv::Rect torso;      // the clothes
  int neckline_y = 0;  // bottom row of the neck opening
};

// A person facing the camera in a 960 x 540 picture (scaled by `s`): hair,
// face, neck and a shirt with a crew neck, keypoint marks of radius `mark_r`
// (0: none) on nose, eyes, ears, shoulders, elbows, wrists and hips.
inline Scene person_scene(double s = 1.0, int mark_r = 8) {
  auto P = [s](double x, double y) { return cv::Point(cvRound(x * s), cvRound(y * s)); };
  auto L = [s](double v) { return std::max(1, cvRound(v * s)); };
  Scene sc;
  const cv::Size size(cvRound(960 * s), cvRound(540 * s));
  sc.labels = cv::Mat(size, CV_8U, cv::Scalar(0));
  // Painted in label space, then coloured.
  cv::ellipse(sc.labels, P(480, 160), cv::Size(L(50), L(45)), 0, 0, 360, cv::Scalar(1), -1);
  cv::ellipse(sc.labels, P(480, 195), cv::Size(L(45), L(60)), 0, 0, 360, cv::Scalar(3), -1);
  cv::rectangle(sc.labels, P(455, 240), P(505, 300), cv::Scalar(2), -1);
  sc.torso = cv::Rect(P(380, 300), P(580, 540));
  cv::rectangle(sc.labels, sc.torso, cv::Scalar(4), -1);
  // The crew neck: skin reaching into the shirt, deepest at the middle.
  cv::ellipse(sc.labels, P(480, 300), cv::Size(L(30), L(20)), 0, 0, 180, cv::Scalar(2), -1);
  sc.neckline_y = cvRound(320 * s);
  cv::rectangle(sc.labels, P(700, 60), P(760, 120), cv::Scalar(5), -1);  // a bag on the wall
  sc.bgr = cv::Mat(size, CV_8UC3);
  for (int c = 0; c < 6; ++c) sc.bgr.setTo(seg_bgr(c), sc.labels == c);

  const double kp[17][2] = {{480, 200}, {500, 180}, {460, 180}, {522, 190}, {438, 190}, {560, 318},
                            {400, 318}, {565, 420}, {395, 420}, {560, 500}, {400, 500}, {530, 520},
                            {430, 520}, {0, 0},     {0, 0},     {0, 0},     {0, 0}};
  for (int k = 0; k < 17; ++k) {
    const bool on = k < 13;
    sc.kps.emplace_back(static_cast<float>(kp[k][0] * s), static_cast<float>(kp[k][1] * s));
    sc.marked.push_back(on && mark_r > 0);
    if (on && mark_r > 0) diamond(sc.bgr, P(kp[k][0], kp[k][1]), mark_r, mark_bgr(k));
  }
  return sc;
}

inline std::string standin(const std::string& name) {
#ifdef LV_STANDIN_DIR
  return std::string(LV_STANDIN_DIR) + "/" + name;
#else
  return name;
#endif
}

}  // namespace lv::live::testkit
