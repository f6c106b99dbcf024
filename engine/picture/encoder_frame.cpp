/*
 * Pads an odd frame into buf by edge replication, returns an even continuous frame as it is, and
 * packs any other even frame into buf.
 */
#include "engine/picture/encoder_frame.hpp"

namespace lv::picture {

const cv::Mat& encoder_frame(const cv::Mat& frame, cv::Mat& buf) {
  const int pad_x = frame.cols & 1, pad_y = frame.rows & 1;
  if (pad_x || pad_y) {
    cv::copyMakeBorder(frame, buf, 0, pad_y, 0, pad_x, cv::BORDER_REPLICATE);
    return buf;
  }
  if (frame.isContinuous()) return frame;
  frame.copyTo(buf);
  return buf;
}

}  // namespace lv::picture
