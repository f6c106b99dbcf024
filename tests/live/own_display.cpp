/*
 * Starts a private Xvfb, learns its display number from the server itself, and keeps an Xlib
 * connection in the opaque x_, which dpy() casts back. windows lists the mapped top-level windows
 * with their positions, so a test can aim move, click and keys, which inject XTest pointer and key
 * events there. Every method relies on the connection the constructor opened, and the destructor
 * closes it before ending the server.
 */
#include "tests/live/own_display.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

namespace lv::testing {

namespace {
Display* dpy(void* x) {
  return static_cast<Display*>(x);
}
void pause_ms(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
}  // namespace

OwnDisplay::OwnDisplay() {
  lv::process::Options o;
  // -displayfd 1 makes Xvfb pick a free display number and write it to stdout; stdout is piped, so
  // the first line read is that number.
  o.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1400x900x24", "-nolisten", "tcp"};
  o.out = lv::process::Stdio::Pipe;
  o.err = lv::process::Stdio::Null;
  server_ = lv::process::spawn(o);
  // With no line, the name stays empty, no connection is attempted and the constructor throws.
  if (auto line = server_.read_line()) name_ = ":" + *line;
  if (name_.size() > 1) x_ = XOpenDisplay(name_.c_str());
  if (!x_) throw std::runtime_error("Xvfb did not start");
  // A window may go between listing and asking about it (a closing dialog,
  // a tooltip): such an error only means that window is gone.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

OwnDisplay::~OwnDisplay() {
  if (x_) XCloseDisplay(dpy(x_));
  server_.kill(SIGTERM);
  server_.wait();
}

std::vector<OwnDisplay::Win> OwnDisplay::windows() {
  std::vector<Win> out;
  Window root = DefaultRootWindow(dpy(x_)), r, parent, *kids = nullptr;
  unsigned n = 0;
  // Only direct children of the root are listed; a failed query gives an empty list.
  if (!XQueryTree(dpy(x_), root, &r, &parent, &kids, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy(x_), kids[i], &a) || a.map_state != IsViewable) continue;
    char* name = nullptr;
    // A window without a name leaves `name` null and is listed with an empty string.
    XFetchName(dpy(x_), kids[i], &name);
    out.push_back({kids[i], name ? name : "", a.x, a.y, a.width, a.height});
    if (name) XFree(name);
  }
  if (kids) XFree(kids);
  return out;
}

void OwnDisplay::move(int x, int y) {
  // Screen -1 means the screen the pointer is on. XSync makes the server process the event before
  // the caller continues.
  XTestFakeMotionEvent(dpy(x_), -1, x, y, CurrentTime);
  XSync(dpy(x_), False);
}

void OwnDisplay::click(int x, int y, int times) {
  Display* d = dpy(x_);
  move(x, y);
  pause_ms(100);
  // Button 1 is pressed and released `times` times, 60 ms apart, so times = 2 gives a double
  // click.
  for (int i = 0; i < times; ++i) {
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XSync(d, False);
    pause_ms(60);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    pause_ms(60);
  }
}

void OwnDisplay::keys(const std::vector<std::string>& keysyms) {
  Display* d = dpy(x_);
  std::vector<KeyCode> codes;
  for (const std::string& k : keysyms)
    codes.push_back(XKeysymToKeycode(d, XStringToKeysym(k.c_str())));
  for (KeyCode k : codes) {
    XTestFakeKeyEvent(d, k, True, CurrentTime);
    XSync(d, False);
    pause_ms(50);
  }
  // Keys are released in reverse order, so with {"Alt_L", "c"} Alt stays held while c goes down
  // and up.
  for (auto k = codes.rbegin(); k != codes.rend(); ++k) {
    XTestFakeKeyEvent(d, *k, False, CurrentTime);
    XSync(d, False);
    pause_ms(20);
  }
}

}  // namespace lv::testing
