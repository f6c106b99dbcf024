// The camera extension installer and its Linux extension manager.
#include "bridge/installer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "bridge/appinfo/appinfo.hpp"
#include "bridge/lumivarn_bridge.h"
#include "camera-extension/protocol.hpp"
#include "support/fileio.hpp"
#include "support/process.hpp"
#include "support/pyjson.hpp"

namespace lv::bridge {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Domain of every RequestError built in this file; the codes are 1 for a kept older install, 2 for
// unit file or systemctl failures, 3 for a service that did not start, and 4 for a failed version
// record.
constexpr const char* kDomain = "lumivarn.install";

// Uses the XDG variable only when it holds an absolute path, else HOME plus the fallback; with
// XDG_CONFIG_HOME unset and HOME=/home/u, ".config" gives "/home/u/.config", and with HOME unset
// too it gives "/.config".
std::string home_folder(const char* xdg, const char* fallback) {
  const char* v = std::getenv(xdg);
  if (v && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/" + fallback;
}

// Polls every 20 ms and checks `ok` before the deadline, so `ok` runs at least once even for a
// zero limit; false comes only from a failed check made after the limit.
bool wait_for(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

std::string extension_identifier(const std::string& bundle_id) {
  return (bundle_id.empty() ? std::string("com.lumivarn.live.dev") : bundle_id) + ".camera";
}

// ---------------------------------------------------------------------------

Installer::Installer(ExtensionManager& manager, std::string extension_id,
                     std::function<std::optional<std::string>()> inner_version)
    : manager_(manager), id_(std::move(extension_id)), inner_version_(std::move(inner_version)) {}

void Installer::check() {
  manager_.submit_properties(id_, *this);
}

// The state is set before submitting so readers see "installing" at once, and clearing the message
// drops an earlier failure text; the lock is released first because std::mutex is not recursive
// and a manager answering on this thread would lock mu_ again in its callback.
void Installer::activate() {
  {
    std::lock_guard lk(mu_);
    st_.state = "installing";
    st_.message.clear();
  }
  manager_.submit_activation(id_, *this);
}

// Entries being uninstalled never count as enabled or awaiting, whatever their flags say; among
// the rest, the first enabled entry is the one compared with the shipped version.
void Installer::evaluate(const std::vector<ExtensionProperties>& props) {
  std::vector<const ExtensionProperties*> active;
  bool any_uninstalling = false;
  for (const auto& p : props) {
    if (p.uninstalling)
      any_uninstalling = true;
    else
      active.push_back(&p);
  }
  const ExtensionProperties* enabled = nullptr;
  bool awaiting = false;
  for (const auto* p : active) {
    if (!enabled && p->enabled) enabled = p;
    awaiting = awaiting || p->awaiting_user_approval;
  }
  bool reactivate = false;
  {
    std::lock_guard lk(mu_);
    // A restart is pending when an old copy is still being uninstalled while another is already
    // enabled.
    st_.pending_restart = any_uninstalling && enabled != nullptr;
    if (enabled) {
      st_.state = "enabled";
    } else if (awaiting) {
      st_.state = "waiting_user";
    } else if (st_.state == "unknown") {
      st_.state = "not_installed";
    }
  }
  if (enabled) {
    // The shipped version is read outside the lock because in this file it runs `--version` on the
    // service program, and status readers should not wait on that.
    auto inner = inner_version_ ? inner_version_() : std::nullopt;
    std::lock_guard lk(mu_);
    // Example: shipped "8" and enabled "7" start one reactivation; updating_ is never cleared, so
    // later answers still showing "7" start no more.
    if (inner && *inner != enabled->bundle_version && !updating_) {
      updating_ = true;  // once per run
      reactivate = true;
    }
  }
  // Called after the lock is released, since activate takes mu_ itself.
  if (reactivate) activate();
}

InstallerState Installer::state() const {
  std::lock_guard lk(mu_);
  return st_;
}

bool Installer::updating() const {
  std::lock_guard lk(mu_);
  return updating_;
}

void Installer::needs_user_approval() {
  std::lock_guard lk(mu_);
  st_.state = "waiting_user";
}

void Installer::finished(int result) {
  std::lock_guard lk(mu_);
  // Any nonzero result is read as done only after a restart.
  st_.state = result == 0 ? "enabled" : "needs_restart";
}

void Installer::failed(const RequestError& e) {
  std::lock_guard lk(mu_);
  st_.state = "failed";
  // Builds e.g. "no [D 4]" from description "no", domain "D" and code 4.
  st_.message = e.description + " [" + e.domain + " " + std::to_string(e.code) + "]";
}

// ---------------------------------------------------------------------------

SerialQueue::SerialQueue(std::string name) {
  thread_ = std::thread([this, name] {
    // Linux thread names hold 15 characters plus the terminator, so "lumivarn.install" becomes
    // "lumivarn.instal".
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return stop_ || !tasks_.empty(); });
      // The thread exits only once the queue is empty, so tasks posted before the stop still run.
      if (tasks_.empty()) return;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // The lock is not held while a task runs, so tasks and other threads can post without
      // blocking on it.
      lk.unlock();
      task();
      lk.lock();
    }
  });
}

// Joins after the worker has run every pending task; a task that never returns blocks this
// forever.
SerialQueue::~SerialQueue() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SerialQueue::post(std::function<void()> task) {
  {
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

// ---------------------------------------------------------------------------

std::string unit_text(const std::string& path) {
  // systemd reads a double-quoted word with C escapes; % starts a specifier
  // and $ a variable, so both are doubled.
  std::string q = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') q += '\\';
    if (c == '%' || c == '$') q += c;
    q += c;
  }
  q += '"';
  return "[Unit]\n"
         "Description=Tarvin Camera (virtual camera)\n"
         "After=pipewire.service\n"
         "\n"
         "[Service]\n"
         "ExecStart=" +
         q +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=2\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// Only trailing newlines, carriage returns and spaces are trimmed; a nonzero exit gives nullopt
// even when something was printed.
std::optional<std::string> program_version(const std::string& program) {
  try {
    auto r = process::run({program, "--version"});
    std::string v = r.out;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
    if (r.status != 0 || v.empty()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The argument array is built before fork because only async-signal-safe calls may follow it in a
// multithreaded process; the middle child exits right after forking, so the grandchild is no child
// of this process and leaves it no zombie.
pid_t spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipefd[2];
  // O_CLOEXEC keeps the pipe out of the program that execv starts.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return -1;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    // If this fork fails, -1 goes down the pipe and the caller returns -1.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::signal(SIGPIPE, SIG_DFL);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ssize_t w = ::write(pipefd[1], &grandchild, sizeof grandchild);
    (void)w;
    ::_exit(0);
  }
  ::close(pipefd[1]);
  pid_t pid = -1;
  ssize_t n;
  // A read of 0 bytes (the middle child died before writing) yields -1 below.
  do n = ::read(pipefd[0], &pid, sizeof pid);
  while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  int status;
  // Reaps the middle child; the grandchild is not waited for.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return n == sizeof pid ? pid : -1;
}

LinuxExtensionManager::LinuxExtensionManager(Options opt)
    : opt_(std::move(opt)), queue_("lumivarn.install") {}

// The queue runs tasks in order, so once this marker runs every earlier request has been answered;
// notifying under the lock keeps m and cv alive until the task has let go of them.
void LinuxExtensionManager::drain() {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  queue_.post([&] {
    std::lock_guard lk(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lk(m);
  cv.wait(lk, [&] { return done; });
}

// A missing file, bad JSON or an unusable "version" field all give nullopt, which the requests
// read as nothing installed.
std::optional<std::string> LinuxExtensionManager::recorded_version() const {
  try {
    auto v = pyjson::loads(fileio::read_file(opt_.record_path));
    return v.at("version").as_string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool LinuxExtensionManager::service_answers() const {
  return camera::wire::SinkLink::open(opt_.socket_path) != nullptr;
}

// `systemctl --user show-environment` succeeds only when a user manager is reachable; with
// try_systemd off or no systemctl, the service runs as a detached child.
bool LinuxExtensionManager::user_manager_runs() const {
  if (!opt_.try_systemd) return false;
  try {
    return process::run({"systemctl", "--user", "show-environment"}).status == 0;
  } catch (const std::exception&) {
    return false;  // no systemctl
  }
}

// The unit file is written before daemon-reload so systemd reads it, and the restart both starts a
// stopped service and replaces a running one; the message names the failed step, e.g. "systemctl
// enable failed: ...".
std::optional<RequestError> LinuxExtensionManager::install_unit(const std::string& id) {
  const std::string unit = id + ".service";
  try {
    fs::create_directories(opt_.unit_folder);
    fileio::write_atomic(opt_.unit_folder + "/" + unit, unit_text(opt_.service_path));
  } catch (const std::exception& e) {
    return RequestError{e.what(), kDomain, 2};
  }
  for (auto args : {std::vector<std::string>{"systemctl", "--user", "daemon-reload"},
                    std::vector<std::string>{"systemctl", "--user", "enable", unit},
                    std::vector<std::string>{"systemctl", "--user", "restart", unit}}) {
    auto r = process::run(args);
    if (r.status != 0) {
      std::string why = r.err;
      while (!why.empty() && why.back() == '\n') why.pop_back();
      return RequestError{"systemctl " + args[2] + " failed: " + why, kDomain, 2};
    }
  }
  if (!wait_for([this] { return service_answers(); }, 5s))
    return RequestError{"the camera service did not start", kDomain, 3};
  return std::nullopt;
}

std::optional<RequestError> LinuxExtensionManager::start_detached() {
  // A service that already answers counts as started and is not spawned again.
  if (service_answers()) return std::nullopt;
  if (spawn_detached({opt_.service_path}) < 0)
    return RequestError{std::string("cannot start the camera service: ") + std::strerror(errno),
                        kDomain, 3};
  if (!wait_for([this] { return service_answers(); }, 5s))
    return RequestError{"the camera service did not start", kDomain, 3};
  return std::nullopt;
}

// When nothing answers, nothing is signalled; otherwise the service gets SIGTERM and up to 3 s to
// go quiet, and a service that keeps answering is not reported.
void LinuxExtensionManager::stop_running_service() {
  auto link = camera::wire::SinkLink::open(opt_.socket_path);
  if (!link) return;
  link.reset();
  // The service's pid from its own socket (the peer check made sure it is ours).
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // strncpy leaves the last byte of the zero-filled address as the terminator.
  std::strncpy(addr.sun_path, opt_.socket_path.c_str(), sizeof(addr.sun_path) - 1);
  ucred cred{};
  socklen_t len = sizeof cred;
  // SIGTERM goes only to a peer of the same user with pid above 1; kill with 0 or -1 would signal
  // a whole process group or every process the user owns.
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid() &&
      cred.pid > 1) {
    ::kill(cred.pid, SIGTERM);
  }
  if (fd >= 0) ::close(fd);
  wait_for([this] { return !service_answers(); }, 3s);
}

void LinuxExtensionManager::submit_properties(const std::string&, RequestDelegate& d) {
  // The delegate is held by reference and must outlive the queued task; with no recorded version
  // the answer is an empty list.
  queue_.post([this, &d] {
    std::vector<ExtensionProperties> list;
    if (auto rec = recorded_version()) {
      // An installed service is kept running, as the system keeps an
      // activated extension loaded.
      ExtensionProperties p;
      p.bundle_version = *rec;
      // A recorded but silent service is started as a detached child here, whatever mode was
      // recorded; enabled is true when it answers or starts without error.
      p.enabled = service_answers() || !start_detached();
      list.push_back(p);
    }
    d.found_properties(list);
  });
}

void LinuxExtensionManager::submit_activation(const std::string& id, RequestDelegate& d) {
  queue_.post([this, id, &d] {
    auto rec = recorded_version();
    // Refused only when a different version is recorded and the delegate declines replacement; the
    // Installer always answers kReplace, and opt_.version is "" when the shipped program gave no
    // version.
    if (rec && *rec != opt_.version && d.replacement_action() != RequestDelegate::kReplace) {
      d.failed({"the installed camera service was kept", kDomain, 1});
      return;
    }
    // The old service is stopped first so the new one can answer on the same socket.
    stop_running_service();
    const bool systemd = user_manager_runs();
    auto err = systemd ? install_unit(id) : start_detached();
    if (err) {
      d.failed(*err);
      return;
    }
    try {
      // The record is written only after the service answered, so a failed start leaves the
      // previous record in place.
      fs::create_directories(fs::path(opt_.record_path).parent_path());
      fileio::write_atomic(
          opt_.record_path,
          pyjson::dumps(pyjson::Value::object({{"version", opt_.version},
                                               {"mode", systemd ? "systemd" : "process"},
                                               {"path", opt_.service_path}})));
    } catch (const std::exception& e) {
      d.failed({e.what(), kDomain, 4});
      return;
    }
    d.finished(0);
  });
}

// ---------------------------------------------------------------------------

namespace {

// The manager is declared first, so it exists before the installer takes a reference to it; the
// version lambda runs the shipped program's `--version` at each check.
struct SharedInstaller {
  LinuxExtensionManager manager;
  Installer installer;
  explicit SharedInstaller(const LinuxExtensionManager::Options& o, const std::string& id)
      : manager(o),
        installer(manager, id, [path = o.service_path] { return program_version(path); }) {}
};

SharedInstaller* shared_installer(bool create) {
  static std::mutex mu;
  static SharedInstaller* shared = nullptr;  // kept for the rest of the process
  std::lock_guard lk(mu);
  // Built once under the static mutex; with create false this returns null until one of the C
  // entry points below has run.
  if (!shared && create) {
    const appinfo::AppInfo app = appinfo::get();
    LinuxExtensionManager::Options o;
    o.service_path = app.bundle_path + "/lumivarn-camera-service";
    o.record_path =
        home_folder("XDG_DATA_HOME", ".local/share") + "/" + app.bundle_id + "/camera-service.json";
    o.socket_path = camera::wire::socket_path();
    o.unit_folder = home_folder("XDG_CONFIG_HOME", ".config") + "/systemd/user";
    // The version this run installs; "" when the shipped program cannot report one.
    o.version = program_version(o.service_path).value_or("");
    shared = new SharedInstaller(o, extension_identifier(app.bundle_id));
  }
  return shared;
}

}  // namespace

InstallerState installer_state() {
  SharedInstaller* s = shared_installer(false);
  // Reads the default state without creating the installer or its queue thread.
  return s ? s->installer.state() : InstallerState{};
}

}  // namespace lv::bridge

extern "C" {
__attribute__((visibility("default"))) void lv_install_camera(void) {
  lv::bridge::shared_installer(true)->installer.activate();
}
__attribute__((visibility("default"))) void lv_check_camera(void) {
  lv::bridge::shared_installer(true)->installer.check();
}
// Linux has no settings page for camera extensions: nothing to open.
__attribute__((visibility("default"))) void lv_open_camera_settings(void) {}
}
