// Draws the engine's default logos into a folder: lumivarn_logo.png and
// tarvin_logo.png, transparent around the mark.
#include <iostream>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// Draws a 720x240 four-channel picture on full transparency. It holds an accent disc of radius 96
// whose middle, out to radius 52, is cut back to transparent, then an ink dot of radius 30 in that
// hole, and the word in ink to the right of the mark.
cv::Mat logo(const std::string& word, cv::Scalar ink, cv::Scalar accent) {
  cv::Mat img(240, 720, CV_8UC4, cv::Scalar(0, 0, 0, 0));
  cv::circle(img, {120, 120}, 96, accent, -1, cv::LINE_AA);
  cv::circle(img, {120, 120}, 52, cv::Scalar(0, 0, 0, 0), -1, cv::LINE_AA);
  cv::circle(img, {120, 120}, 30, ink, -1, cv::LINE_AA);
  cv::putText(img, word, {236, 158}, cv::FONT_HERSHEY_DUPLEX, 3.0, ink, 9, cv::LINE_AA);
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: feedhost_logos FOLDER\n";
    return 2;
  }
  const std::string dir = argv[1];
  // Because of &&, the second logo is written only when the first write succeeded.
  const bool ok =
      cv::imwrite(dir + "/lumivarn_logo.png",
                  logo("LUMI", cv::Scalar(40, 40, 40, 255), cv::Scalar(40, 120, 235, 255))) &&
      cv::imwrite(dir + "/tarvin_logo.png",
                  logo("TARVIN", cv::Scalar(250, 250, 250, 255), cv::Scalar(200, 90, 30, 255)));
  if (!ok) {
    std::cerr << "cannot write the logos into " << dir << "\n";
    return 1;
  }
  return 0;
}
