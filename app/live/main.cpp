// lumivarn-live: the desktop application. One GTK window "Tarvin" with a
// WebKit view of the embedded page (lumivarn://app/index.html); the page's
// calls go through window.__LV__.invoke to the core's Dispatcher.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/engine/engine_process.hpp"
#include "app/src/platform/bridge_port.hpp"
#include "app/src/platform/folders.hpp"
#include "app/src/platform/instance_lock.hpp"
#include "app/src/shell/assets.hpp"
#include "app/src/shell/live_app.hpp"
#include "app/src/shell/page_reply.hpp"
#include "app/src/shell/session_bus.hpp"
#include "bridge/lumivarn_bridge.h"
#include "support/crash_log.hpp"
#include "support/picture_file.hpp"
#include "support/pyjson.hpp"

namespace {

using lv::app::Reply;

// Scheme name registered on the web context in main; every page file, preview frame and logo
// upload is served under it.
constexpr const char* kScheme = "lumivarn";
// Prefix that on_decide_policy and on_script_message compare against in full, trailing slash
// included; on_scheme_request compares all of it but that final slash.
constexpr const char* kOrigin = "lumivarn://app/";
constexpr const char* kStartPage = "lumivarn://app/index.html";
// Request path of the logo upload route, matched in on_scheme_request; the frame route's path
// comes from kFramePath instead.
constexpr std::string_view kAddLogoPath = "/add_logo";

// The page's one door to the core. Arguments travel as JSON text; every reply
// comes wrapped, {"v": value} or {"raw": base64} for bytes (only plain values
// cross into the page), and a rejection carries the error text itself.
constexpr const char* kInvokeScript = R"JS(
(() => {
  const handler = window.webkit.messageHandlers.lv;
  const unwrap = (r) => {
    if (r && typeof r.raw === 'string') {
      const s = atob(r.raw);
      const bytes = new Uint8Array(s.length);
      for (let i = 0; i < s.length; i++) bytes[i] = s.charCodeAt(i);
      return bytes.buffer;
    }
    return r && r.v !== undefined ? r.v : null;
  };
  const invoke = (name, args) =>
    handler.postMessage({ cmd: String(name), args: JSON.stringify(args === undefined ? {} : args) })
      .then(unwrap, (e) => { throw (e && e.message !== undefined) ? e.message : String(e); });
  // Preview pictures come as raw bytes through the scheme: 8 bytes of sequence
  // number (little-endian) and the JPEG, no text encoding on the way.
  const frame = (after) =>
    fetch('lumivarn://app/frame?after=' + String(after), { cache: 'no-store' }).then((r) => {
      if (!r.ok) throw 'frame: ' + r.status;
      return r.arrayBuffer();
    });
  // A picked logo goes as its bytes in a POST body through the scheme: no
  // text form of many megabytes on either side. Resolves with add_logo's
  // path, rejects with its error text.
  const addLogo = (name, bytes, wall) =>
    fetch('lumivarn://app/add_logo?name=' + encodeURIComponent(String(name)) + '&wall=' + (wall ? '1' : '0'),
          { method: 'POST', body: bytes, cache: 'no-store' })
      .then((r) => (r.ok ? r.json() : Promise.reject('add_logo: ' + r.status)))
      .then((r) => (r && typeof r.error === 'string' ? Promise.reject(r.error) : unwrap(r)));
  Object.defineProperty(window, '__LV__', { value: Object.freeze({ invoke, frame, addLogo }), enumerable: false });
})();
)JS";

// State shared by every callback: main allocates one and passes it as user data to the scheme
// handler, the message handler, the signals and the idle setup. It is never freed, because
// end_application leaves through _exit.
struct Shell {
  // Passed by reference to LiveApp's constructor; declared before app, so it is constructed first.
  lv::app::LinkedBridge bridge;
  // Null until main creates it after GTK starts, which is before any scheme, message or signal
  // callback is registered.
  std::unique_ptr<lv::app::LiveApp> app;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Copied from argv before gtk_init_check removes GTK's own options, then handed to setup in the
  // idle callback.
  std::vector<std::string> args;
  // Lets end_application run its body only once, whichever of the destroy signal, a stop signal or
  // the return from gtk_main arrives first.
  bool ended = false;
};

// Common exit for window destroy, SIGTERM/SIGINT and gtk_main returning: it tells the app the
// window is gone, flushes every stdio stream, then ends the process without static destructors or
// atexit handlers.
void end_application(Shell* s) {
  if (s->ended) return;
  s->ended = true;
  s->app->on_window_destroyed();
  // Straight out: worker threads may still wait on the engine, and static
  // destructors must not race them.
  std::fflush(nullptr);
  _exit(0);
}

// ---- lumivarn://app/ ----

void fail_request(WebKitURISchemeRequest* request, const std::string& text) {
  // Every failure uses the same domain and code 404, including "the application is starting", so
  // the page sees a failed load whose message is the text.
  GError* error = g_error_new_literal(g_quark_from_static_string("lumivarn"), 404, text.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Answers a scheme request with `bytes` as its body. The string moves to a heap copy that the
// GBytes free function deletes when the last reference drops; the unrefs at the end release only
// this function's references to the response, stream and bytes.
void finish_bytes(WebKitURISchemeRequest* request, std::string bytes, const char* type) {
  auto* held = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_content_type(response, type);
  // Every response (page files, frames and JSON alike) carries the same content security policy
  // and no-store, so no frame or reply is read from a cache.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string csp(lv::app::kContentSecurityPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// Carries a held request reference from a reply callback to the main loop. The value is stored
// before the hand-off; the main-loop function takes ownership and deletes it.
struct PendingRequest {
  WebKitURISchemeRequest* request;
  Reply value;
};

// A preview picture for the page: the core's "frame" reply as it is.
void serve_frame(Shell* shell, WebKitURISchemeRequest* request, const char* uri) {
  // Only the text after '?' is parsed; a URI with no query gives frame_call_args an empty string.
  const char* q = std::strchr(uri, '?');
  const auto args = lv::app::frame_call_args(q ? q + 1 : "");
  lv::app::Dispatcher* dispatcher = shell->app->dispatcher();
  // Bad arguments win the message: with both problems present, the page reads "bad frame request".
  if (!args || !dispatcher) {
    fail_request(request, !args ? "bad frame request" : "the application is starting");
    return;
  }
  // An extra reference keeps the request alive until the main-loop function has answered it; that
  // function drops the reference afterwards.
  auto* pending = new PendingRequest{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), {}};
  // The callback may run on a worker thread, so it only stores the reply and schedules the WebKit
  // calls on the default main context.
  dispatcher->dispatch("frame", *args, [pending](Reply r) {
    pending->value = std::move(r);
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          std::unique_ptr<PendingRequest> f(static_cast<PendingRequest*>(p));
          // Only a Raw reply becomes a body. An Error passes its own text, and any plain value is
          // answered with "no frame".
          if (f->value.kind == Reply::Kind::Raw)
            finish_bytes(f->request, std::move(f->value.bytes), "application/octet-stream");
          else
            fail_request(f->request,
                         f->value.kind == Reply::Kind::Error ? f->value.error : "no frame");
          g_object_unref(f->request);
          return G_SOURCE_REMOVE;
        },
        pending);
  });
}

// A logo picked in the page: its bytes in the POST body, name and wall in the
// query; add_logo's reply comes back as {"v": path} or {"error": text}.
void serve_add_logo(Shell* shell, WebKitURISchemeRequest* request, const char* uri) {
  lv::app::Dispatcher* dispatcher = shell->app->dispatcher();
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  // A dispatcher, the POST method and a body stream are all required; the stream is treated as an
  // owned reference and is released before failing.
  if (!dispatcher || !method || std::strcmp(method, "POST") != 0 || !body) {
    if (body) g_object_unref(body);
    fail_request(request, !dispatcher ? "the application is starting" : "bad add_logo request");
    return;
  }
  const char* q = std::strchr(uri, '?');
  // Values come back percent-decoded. If parsing fails, params is null and param() reads every key
  // as empty, so the name is "" and wall is false.
  GHashTable* params = g_uri_parse_params(q ? q + 1 : "", -1, "&", G_URI_PARAMS_NONE, nullptr);
  const auto param = [&](const char* key) {
    const char* v = params ? static_cast<const char*>(g_hash_table_lookup(params, key)) : nullptr;
    return std::string(v ? v : "");
  };
  const std::string name = param("name");
  // Only the exact text "1" sets wall; the page sends "1" or "0".
  const bool wall = param("wall") == "1";
  if (params) g_hash_table_unref(params);
  // One byte past the largest picture is enough for add_logo to refuse it.
  std::string bytes;
  // 1 MiB read buffer. The body is read synchronously on the main thread with no cancellable and
  // no error out-parameter, so a read error ends the loop like end of stream.
  std::vector<char> chunk(1 << 20);
  for (;;) {
    const gssize n = g_input_stream_read(body, chunk.data(), chunk.size(), nullptr, nullptr);
    if (n <= 0) break;
    bytes.append(chunk.data(), static_cast<size_t>(n));
    // With a limit of N bytes, reading stops after the first chunk that takes the total past N, so
    // at most N plus one chunk is kept.
    if (bytes.size() > lv::picture_file::kMaxBytes) break;
  }
  g_object_unref(body);
  // Same hand-off as serve_frame: hold the request, fill the value on reply, answer on the main
  // loop.
  auto* pending = new PendingRequest{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), {}};
  dispatcher->add_logo(name, std::move(bytes), wall, [pending](Reply r) {
    pending->value = std::move(r);
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          std::unique_ptr<PendingRequest> f(static_cast<PendingRequest*>(p));
          std::string json;
          // The body matches what the page's addLogo expects. An Error becomes {"error": text},
          // which the page rejects with. Any other reply goes through page_json; if that gives
          // nothing, {"v":null} is sent and resolves as null.
          if (f->value.kind == Reply::Kind::Error)
            json = lv::pyjson::dumps(lv::pyjson::Value::object({{"error", f->value.error}}));
          else
            json = lv::app::page_json(f->value).value_or("{\"v\":null}");
          // Errors too go through finish_bytes rather than fail_request, so the page's r.ok branch
          // can read the error text from the JSON.
          finish_bytes(f->request, std::move(json), "application/json");
          g_object_unref(f->request);
          return G_SOURCE_REMOVE;
        },
        pending);
  });
}

// Routes every lumivarn: request. A URI outside the app prefix fails with asset_not_found; the
// frame and add_logo paths go to their handlers; any other path is looked up among the embedded
// assets.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  const std::string path = raw_path ? raw_path : "";
  if (!uri || std::strncmp(uri, kOrigin, std::strlen(kOrigin) - 1) != 0) {
    fail_request(request, lv::app::asset_not_found(path));
    return;
  }
  if (path == lv::app::kFramePath) {
    serve_frame(static_cast<Shell*>(data), request, uri);
    return;
  }
  if (path == kAddLogoPath) {
    serve_add_logo(static_cast<Shell*>(data), request, uri);
    return;
  }
  std::optional<lv::app::ServedAsset> asset;
  // serve_asset may throw; its message becomes the request's error instead of leaving this C
  // callback as an exception.
  try {
    asset = lv::app::serve_asset(lv::app::embedded_assets(), path);
  } catch (const std::exception& e) {
    fail_request(request, e.what());
    return;
  }
  if (!asset) {
    fail_request(request, lv::app::asset_not_found(path));
    return;
  }
  finish_bytes(request, std::move(asset->bytes), asset->content_type.c_str());
}

// Only the page's own files are ever shown in the window.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // FALSE leaves response decisions to WebKit's default handling; navigation and new-window
  // decisions are settled below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const bool ours = uri && std::strncmp(uri, kOrigin, std::strlen(kOrigin)) == 0;
  // Even the app's own URIs are ignored when they come as new-window decisions, so only in-place
  // navigation inside the origin goes ahead.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ours)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  // TRUE marks the decision as handled, so WebKit applies no default of its own.
  return TRUE;
}

// ---- the invoke bridge ----

struct PendingReply {
  // Reference to the pending reply, taken in on_script_message and released by send_reply.
  WebKitScriptMessageReply* reply;
  // The sender's JavaScript context, also referenced until send_reply; the JSON reply value is
  // built in it.
  JSCContext* context;
  Reply value;
};

// Raw bytes become {"raw": base64}, which the page's unwrap turns into an ArrayBuffer. Other kinds
// go through page_json, whose nullopt means the value could not be written as JSON.
std::optional<std::string> reply_json(const Reply& r) {
  if (r.kind != Reply::Kind::Raw) return lv::app::page_json(r);
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(r.bytes.data()), r.bytes.size());
  std::string text = std::string("{\"raw\":\"") + b64 + "\"}";
  g_free(b64);
  return text;
}

// Runs on the main thread and consumes p. An Error returns its text as an error message. JSON that
// cannot be written or parsed returns kUnreadableReply. Anything else returns the parsed JS value.
// Both references are then released.
void send_reply(PendingReply* p) {
  const std::optional<std::string> json =
      p->value.kind == Reply::Kind::Error ? std::nullopt : reply_json(p->value);
  JSCValue* v = json ? jsc_value_new_from_json(p->context, json->c_str()) : nullptr;
  if (p->value.kind == Reply::Kind::Error) {
    webkit_script_message_reply_return_error_message(p->reply, p->value.error.c_str());
  } else if (!v) {
    // Null would stop the page's tick; an error it can wait out.
    jsc_context_clear_exception(p->context);
    webkit_script_message_reply_return_error_message(p->reply, lv::app::kUnreadableReply);
  } else {
    webkit_script_message_reply_return_value(p->reply, v);
  }
  if (v) g_object_unref(v);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  delete p;
}

// Returns the named property only when it is a string. A missing property, a number or an object
// gives "", so a malformed message dispatches an empty command name.
std::string string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // Calls count only from our own page.
  const char* page = webkit_web_view_get_uri(shell->view);
  if (!page || std::strncmp(page, kOrigin, std::strlen(kOrigin)) != 0) {
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  }
  lv::app::Dispatcher* dispatcher = shell->app->dispatcher();
  // A message that is not an object gives an empty name and empty args, which go to the dispatcher
  // like any other call.
  const std::string name = jsc_value_is_object(message) ? string_property(message, "cmd") : "";
  const std::string args = jsc_value_is_object(message) ? string_property(message, "args") : "";
  if (!dispatcher) {
    webkit_script_message_reply_return_error_message(reply, "the application is starting");
    return TRUE;
  }
  // References to the reply and its JS context are taken before dispatch, because the callback may
  // fire on another thread after this handler has returned.
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                   {}};
  // dispatch returns false for a name it does not know. The code relies on the callback not
  // running in that case, because it then sends and frees pending itself.
  const bool known = dispatcher->dispatch(name, args, [pending](Reply r) {
    pending->value = std::move(r);
    // Worker replies go back on the main thread, where the page's values live.
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          send_reply(static_cast<PendingReply*>(p));
          return G_SOURCE_REMOVE;
        },
        pending);
  });
  if (!known) {
    pending->value = Reply::fail(lv::app::Dispatcher::not_found(name));
    send_reply(pending);
  }
  // TRUE tells WebKit this handler answers the message, either here or later from the main loop.
  return TRUE;
}

// ---- automation (end-to-end tests only) ----

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer data) {
  // Automation sessions always drive the one existing view instead of getting a new one.
  return static_cast<Shell*>(data)->view;
}

// Sets the application info on the session and routes its create-web-view requests to the single
// view; it is connected only when automation is on.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "lumivarn-live");
  webkit_application_info_set_version(info, 0, 5, 2);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), data);
}

// Runs from the main loop for SIGTERM and SIGINT, so end_application is never called inside a raw
// signal handler.
gboolean on_stop_signal(gpointer data) {
  end_application(static_cast<Shell*>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  // A true result ends this start at once with status 0, before crash logging, locking or GTK.
  if (lv_move_to_applications()) return 0;
  // A fatal signal leaves a log that the next start reports.
  const auto folders = lv::app::engine_locations(lv::app::executable_folder());
  lv::crash_log::install(lv::app::crash_log_folder(folders.cache_folder), lv::app::kAppName);
  // A second start would fight the first over the camera, the frame files and
  // the engine's port: it says so and leaves the first alone.
  static const lv::app::InstanceLock lock(lv::app::instance_lock_path(folders.cache_folder));
  // A busy lock means another instance holds it; this start prints the text and exits with 0
  // without opening a display.
  if (lock.state() == lv::app::InstanceLock::State::busy) {
    std::fprintf(stderr, "%s\n", lv::app::already_running_text().c_str());
    return 0;
  }

  std::vector<std::string> args(argv, argv + argc);
  bool automation = false;
  // Automation needs both the --automation argument and LUMIVARN_E2E set to exactly "1"; either
  // one alone leaves it off.
  for (const std::string& a : args) automation = automation || a == "--automation";
  const char* e2e = std::getenv("LUMIVARN_E2E");
  automation = automation && e2e && std::strcmp(e2e, "1") == 0;

  // Without a session bus, toolkit settings stay in memory: dconf would warn
  // on every access and try to start a bus. The page's processes inherit it.
  if (lv::app::session_bus_missing(std::getenv("DBUS_SESSION_BUS_ADDRESS"),
                                   std::getenv("XDG_RUNTIME_DIR")))
    ::setenv("GSETTINGS_BACKEND", "memory", 0);

  // Status 101 marks a missing display, apart from the 0 of the earlier exits.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "error while running %s: cannot open a display\n", lv::app::kAppName);
    return 101;
  }

  auto* shell = new Shell;  // lives until the process ends
  shell->args = std::move(args);
  lv::app::Core::Options options;
  // Driven runs may put the engine on a port of their own, so that they never
  // meet another program on the usual one.
  if (const char* port = std::getenv("LUMIVARN_E2E_PORT"); automation && port) {
    const int p = std::atoi(port);
    // Only ports 1 to 65535 are taken: "abc" reads as 0 and "70000" is out of range, and both keep
    // the default port.
    if (p > 0 && p < 65536) options.port = p;
  }
  shell->app =
      std::make_unique<lv::app::LiveApp>(shell->bridge, lv::app::SetupCalls::linked(), options);

  WebKitWebContext* context = webkit_web_context_new();
  // The shell is the user data with no destroy notify, which fits its lifetime of the whole
  // process.
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Registered as secure and CORS-enabled, so the page's fetch calls to the frame and add_logo
  // routes are treated like requests to a secure origin.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), shell);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Registers "lv" with reply support; this makes window.webkit.messageHandlers.lv.postMessage in
  // the injected script return a promise.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "lv", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::lv", G_CALLBACK(on_script_message),
                   shell);
  // Injected at document start into the top frame only, so __LV__ exists before the page's own
  // scripts run and subframes never get it.
  WebKitUserScript* script =
      webkit_user_script_new(kInvokeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // The context, the content manager and the automation flag are construct-time properties, so the
  // view is made through g_object_new with all three.
  shell->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", content,
                                             "is-controlled-by-automation", automation, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(shell->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The page is light; without a GPU (software GL) accelerated drawing made
  // each preview frame's canvas draw cost tens of milliseconds.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(shell->view, "decide-policy", G_CALLBACK(on_decide_policy), shell);

  shell->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(shell->window), lv::app::kAppName);
  // The window opens at 1280×800 and cannot be shrunk below 900×600.
  gtk_window_set_default_size(GTK_WINDOW(shell->window), 1280, 800);
  GdkGeometry hints{};
  hints.min_width = 900;
  hints.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(shell->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(shell->window), GTK_WIDGET(shell->view));
  g_signal_connect(
      shell->window, "destroy",
      G_CALLBACK(+[](GtkWidget*, gpointer s) { end_application(static_cast<Shell*>(s)); }), shell);
  // Turns SIGTERM and SIGINT into main-loop sources, so both end through end_application.
  g_unix_signal_add(SIGTERM, on_stop_signal, shell);
  g_unix_signal_add(SIGINT, on_stop_signal, shell);

  // The setup runs once the loop is ready, before the page's first call.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        // High priority runs setup ahead of other idle work, and the start page loads only after
        // setup returns.
        auto* s = static_cast<Shell*>(data);
        s->app->setup(s->args);
        webkit_web_view_load_uri(s->view, kStartPage);
        return G_SOURCE_REMOVE;
      },
      shell, nullptr);

  gtk_widget_show_all(shell->window);
  gtk_main();
  // end_application exits the process here as well, through the same flush and _exit.
  end_application(shell);
  return 0;
}
