/*
 * Returns a cap of 1.0 and the report {"scale": 1.0}, whatever the inputs are.
 */
#include "engine/lumivarn_engine/pipeline/sizing/sizing.hpp"

namespace lv::sizing {

Cap cap_from_hint(const cv::Mat&, const cv::Mat&, const picture::QuadD&, const pyjson::Value&) {
  return {1.0, pyjson::Value::object({{"scale", 1.0}})};
}

}  // namespace lv::sizing
