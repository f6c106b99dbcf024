/*
 * Table test of names_vehicle: each text is matched and compared with the expected answer, and the
 * text is printed on a mismatch. The cases cover whole-word English forms, Cyrillic stems with any
 * ending, word characters from other scripts, and marks or joiners that do not extend a word.
 */
#include "engine/lumivarn_engine/quality/vehicle/vehicle.hpp"

#include <gtest/gtest.h>

TEST(VehicleWords, WholeWordsAndCyrillicStems) {
  struct Case {
    const char* text;
    bool vehicle;
  };
  // "автор" matches because авто\w* accepts any whole word that begins with the stem; "суперавто"
  // does not, since the stem must start the word.
  const Case cases[] = {
      {"red sedan", true},
      {"Cars parked", true},
      {"a SUV", true},
      {"СЕДАН", true},
      {"Машина", true},
      {"автобус", true},
      {"джипы", true},
      {"trucks", false},
      {"vans", false},
      {"carpet", false},
      {"scar", false},
      {"car_door", false},
      {"car2", false},
      {"", false},
      {"my-car!", true},
      {"пикап", false},
      {"mini van", true},
      {"суперавто", false},
      {"Car", true},
      {"Taxi-2", true},
      {"cart", false},
      {"car1", false},
      {"bus_stop", false},
      {"МАШИНА", true},
      {"в фургоне", true},
      {"автор", true},
      // Marks and format characters are not word characters; letters and
      // numbers of any script are.
      {"coupe\u0301", true},
      {"car\u0301", true},
      {"car\u200d", true},
      {"car\u2060", true},
      {"car\ufe0f", true},
      {"\u0301car", true},
      {"x\u200dcar", true},
      {"машина\u0301", true},
      {"car\u00b2", false},
      {"car\u2160", false},
      {"car\u0663", false},
      {"\u00e9car", false},
  };
  for (const Case& c : cases) EXPECT_EQ(lv::vehicle::names_vehicle(c.text), c.vehicle) << c.text;
}
