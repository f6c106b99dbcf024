// The camera extension installer: asks the extension manager about the
// camera service, activates it (again, once per run, when the copy shipped
// with the application has another version) and keeps one state word and
// one message for the status.
//
// On Linux the manager installs `lumivarn-camera-service` as a systemd user
// unit when a user manager runs, else starts it as a detached child, and
// records the installed version.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"

namespace lv::bridge {

struct ExtensionProperties {
  std::string bundle_version;
  bool enabled = false;
  bool awaiting_user_approval = false;
  bool uninstalling = false;
};

struct RequestError {
  std::string description;
  std::string domain;
  long code = 0;
};

// What a request reports back (on the manager's queue).
class RequestDelegate {
 public:
  virtual ~RequestDelegate() = default;
  static constexpr int kReplace = 1;
  virtual int replacement_action() = 0;
  virtual void needs_user_approval() = 0;
  virtual void finished(int result) = 0;  // 0 done; else done after a restart
  virtual void failed(const RequestError& error) = 0;
  virtual void found_properties(const std::vector<ExtensionProperties>& props) = 0;
};

class ExtensionManager {
 public:
  virtual ~ExtensionManager() = default;
  // Both return at once; the answer comes through the delegate.
  virtual void submit_properties(const std::string& id, RequestDelegate& delegate) = 0;
  virtual void submit_activation(const std::string& id, RequestDelegate& delegate) = 0;
};

// The bundle identifier (or "com.lumivarn.live.dev" when there is none)
// followed by ".camera".
std::string extension_identifier(const std::string& bundle_id);

class Installer : public RequestDelegate {
 public:
  // `inner_version`: the version of the service shipped with the application
  // (nullopt: unknown, which disables the version check); read at each use.
  Installer(ExtensionManager& manager, std::string extension_id,
            std::function<std::optional<std::string>()> inner_version);

  void check();     // a properties request
  void activate();  // "installing", message cleared, an activation request
  void evaluate(const std::vector<ExtensionProperties>& props);
  InstallerState state() const;
  bool updating() const;

  int replacement_action() override { return kReplace; }
  void needs_user_approval() override;
  void finished(int result) override;
  void failed(const RequestError& error) override;
  void found_properties(const std::vector<ExtensionProperties>& props) override { evaluate(props); }

 private:
  ExtensionManager& manager_;
  std::string id_;
  std::function<std::optional<std::string>()> inner_version_;
  mutable std::mutex mu_;  // fields are read from other threads whole, never half-written
  InstallerState st_;
  bool updating_ = false;
};

// Runs tasks one after another on its own thread.
class SerialQueue {
 public:
  explicit SerialQueue(std::string name);
  ~SerialQueue();
  void post(std::function<void()> task);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

// The Linux manager.
class LinuxExtensionManager : public ExtensionManager {
 public:
  struct Options {
    std::string service_path;  // the service program shipped with the application
    std::string record_path;   // where the installed version is recorded
    std::string socket_path;   // where the running service answers
    std::string unit_folder;   // systemd user units
    bool try_systemd = true;   // false: always a detached child
    std::string version;       // the version being installed (of service_path)
  };
  explicit LinuxExtensionManager(Options opt);
  void submit_properties(const std::string& id, RequestDelegate& delegate) override;
  void submit_activation(const std::string& id, RequestDelegate& delegate) override;
  // Waits until every submitted request has been answered (tests).
  void drain();

 private:
  std::optional<std::string> recorded_version() const;
  bool service_answers() const;
  bool user_manager_runs() const;
  std::optional<RequestError> install_unit(const std::string& id);
  std::optional<RequestError> start_detached();
  void stop_running_service();
  Options opt_;
  SerialQueue queue_;
};

// The [Service] unit text for the program at `path` (quoted for systemd).
std::string unit_text(const std::string& path);

// `program --version`, trimmed; nullopt when it cannot be run or says nothing.
std::optional<std::string> program_version(const std::string& program);

// Starts `argv` as a child of init in its own session, standard streams on
// /dev/null; its pid, or -1.
pid_t spawn_detached(const std::vector<std::string>& argv);

}  // namespace lv::bridge
