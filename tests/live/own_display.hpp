// A display of our own (Xvfb picks a free number and tells it) and the
// user's mouse and keys on it through XTest, for what WebDriver cannot reach:
// the toolkit's own windows, such as the file dialog.
#pragma once

#include <string>
#include <vector>

#include "support/process.hpp"

namespace lv::testing {

class OwnDisplay {
 public:
  OwnDisplay();  // throws when Xvfb does not start
  ~OwnDisplay();
  OwnDisplay(const OwnDisplay&) = delete;
  OwnDisplay& operator=(const OwnDisplay&) = delete;
  const std::string& name() const { return name_; }  // ":N"

  // The viewable top-level windows.
  struct Win {
    unsigned long id;
    std::string name;
    int x, y, w, h;
  };
  std::vector<Win> windows();
  void move(int x, int y);
  void click(int x, int y, int times = 1);
  // X key names pressed in turn and released in reverse, e.g. {"Alt_L", "c"}.
  void keys(const std::vector<std::string>& keysyms);

 private:
  lv::process::Child server_;
  std::string name_;
  void* x_ = nullptr;  // Display*
};

}  // namespace lv::testing
