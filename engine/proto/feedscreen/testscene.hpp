// Synthetic wall scenes for the sticker's tests and benchmark: a seeded,
// textured wall seen through a camera that pans by known whole-pixel
// offsets, with a person (a flat ellipse) walking in front of it and the
// person map that goes with it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace lv::feedscreen::testscene {

// Grey-level rectangles of many sizes on a soft gradient, lightly blurred:
// plenty of corners for the trackers.
inline cv::Mat wall_canvas(cv::Size size, uint64_t seed) {
  cv::Mat g(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y)
    for (int x = 0; x < size.width; ++x) {
      const int v = 120 + (60 * x) / size.width + (30 * y) / size.height;
      g.at<cv::Vec3b>(y, x) = cv::Vec3b(v, v - 5, v - 15);
    }
  cv::RNG rng(seed);
  const int count = size.area() / 700;
  for (int i = 0; i < count; ++i) {
    const int w = rng.uniform(6, 40), h = rng.uniform(6, 40);
    const cv::Point p(rng.uniform(0, size.width), rng.uniform(0, size.height));
    const int v = rng.uniform(30, 235);
    cv::rectangle(g, cv::Rect(p, cv::Size(w, h)), cv::Scalar(v, v + rng.uniform(-10, 10), v), -1);
  }
  cv::GaussianBlur(g, g, cv::Size(0, 0), 0.8);
  return g;
}

struct Person {
  bool present = false;
  cv::Point2d centre;  // in frame pixels
  cv::Size2d axes;
};

struct Scene {
  std::vector<cv::Mat> frames;     // 8-bit BGR
  std::vector<cv::Mat> persons;    // 256 x 256 float 0/1 maps stretched over the frame
  std::vector<cv::Point> offsets;  // where each frame's top-left lies on the canvas
};

// Frame t: the canvas seen at offset(t), the person of person(t) painted in.
inline Scene render(const cv::Mat& canvas, cv::Size frame, int T,
                    const std::function<cv::Point(int)>& offset,
                    const std::function<Person(int)>& person) {
  Scene sc;
  for (int t = 0; t < T; ++t) {
    const cv::Point o = offset(t);
    cv::Mat f = canvas(cv::Rect(o, frame)).clone();
    cv::Mat p(256, 256, CV_32F, cv::Scalar(0));
    const Person who = person(t);
    if (who.present) {
      cv::ellipse(f, cv::Point(cvRound(who.centre.x), cvRound(who.centre.y)),
                  cv::Size(cvRound(who.axes.width), cvRound(who.axes.height)), 0, 0, 360,
                  cv::Scalar(70, 95, 150), -1);
      const double sx = 256.0 / frame.width, sy = 256.0 / frame.height;
      cv::ellipse(p, cv::Point(cvRound(who.centre.x * sx), cvRound(who.centre.y * sy)),
                  cv::Size(cvRound(who.axes.width * sx), cvRound(who.axes.height * sy)), 0, 0, 360,
                  cv::Scalar(1), -1);
    }
    sc.frames.push_back(f);
    sc.persons.push_back(p);
    sc.offsets.push_back(o);
  }
  return sc;
}

// A person walking from 30 % to 55 % of the width over T frames, standing
// in the lower two thirds.
inline Person walking(int t, int T, cv::Size frame) {
  Person p;
  p.present = true;
  p.centre = {frame.width * (0.3 + 0.25 * t / std::max(T - 1, 1)), frame.height * 0.72};
  p.axes = {frame.width * 0.09, frame.height * 0.4};
  return p;
}

// A square sticker picture: a coloured disc and a bar on transparency.
inline std::string write_logo(const std::string& path, int side = 120) {
  cv::Mat logo(side, side, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  cv::circle(logo, {side / 2, side / 2}, side / 2 - 2, cv::Scalar(40, 60, 220, 255), -1);
  cv::rectangle(logo, cv::Rect(side / 4, side / 2 - side / 10, side / 2, side / 5),
                cv::Scalar(240, 240, 240, 255), -1);
  cv::imwrite(path, logo);
  return path;
}

}  // namespace lv::feedscreen::testscene
