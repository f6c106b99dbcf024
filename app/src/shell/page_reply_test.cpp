#include "app/src/shell/page_reply.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace lv::app {
namespace {

using pyjson::Value;

TEST(PageReply, WrapsPlainValuesAndRefusesNonFiniteOnes) {
  EXPECT_EQ(page_json(Reply::nothing()), "{\"v\":null}");
  EXPECT_EQ(page_json(Reply::byte_array(std::string("\x00\xff", 2))), "{\"v\":[0,255]}");
  EXPECT_EQ(page_json(Reply::text("Мой")), "{\"v\":\"Мой\"}");
  EXPECT_EQ(page_json(Reply::json(Value::object({{"size", 1.5}}))), "{\"v\":{\"size\": 1.5}}");

  // The page's JSON has no Infinity or NaN: such a reply must reach it as an
  // error, not as unreadable text that becomes null.
  const double inf = std::numeric_limits<double>::infinity();
  for (const Value& v : {Value(inf), Value(-inf), Value(std::numeric_limits<double>::quiet_NaN()),
                         Value::object({{"settings", Value::object({{"size", inf}})}})})
    EXPECT_EQ(page_json(Reply::json(v)), std::nullopt) << pyjson::dumps(v);
}

}  // namespace
}  // namespace lv::app
