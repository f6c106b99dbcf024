// Whether a text names a vehicle: the word test the motion judge and the rigid
// placement share, so both agree on which cases are cars.
#pragma once

#include <string_view>

namespace lv::vehicle {

// Searched anywhere in a text, case-insensitively; word characters are the
// underscore and Unicode letters and numbers (not marks or format characters):
// the English words only whole and in exactly these forms, each Cyrillic stem
// as the start of any whole word.
inline constexpr char VEHICLE_RE[] =
    "\\b(car|cars|truck|van|suv|bus|vehicle|sedan|coupe|jeep|pickup|minivan|lorry|taxi|"
    "automobile|hatchback|wagon|limousine|машин\\w*|авто\\w*|грузовик\\w*|фургон\\w*|джип\\w*|"
    "седан\\w*)\\b";

// True when VEHICLE_RE matches somewhere in the UTF-8 text (bad bytes read as
// U+FFFD). Safe from any thread.
bool names_vehicle(std::string_view text);

}  // namespace lv::vehicle
