// GTK 3 and WebKitGTK 4.1 behind the web-view interface. Every toolkit call runs on the
// thread that runs the event loop; calls from other threads (the load-main routine, the
// tray, tests) are posted to it and waited for.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/errors.h"
#include "desktop/webview.h"
#include "platform/process.h"

namespace kelo::desktop {

namespace webview_gtk {

// Name of the WebKit message handler that the bridge script looks up under
// window.webkit.messageHandlers.
constexpr const char* MESSAGE_HANDLER = "keloWindow";
// A request the window answers itself, starting a window move, instead of passing it to the
// control API.
constexpr const char* DRAG_CALL = "__drag";
// Upper bound on the wait in on_ui and run_script.
constexpr auto UI_CALL_TIMEOUT = std::chrono::seconds(10);

// Shared between the calling thread and the main-loop source through a heap-held shared_ptr, so
// either side may finish first without freeing the other's data.
struct UiCall {
  std::function<void()> work;
  std::promise<void> done;
};

// Exceptions from the work are swallowed so the promise is always fulfilled; G_SOURCE_REMOVE makes
// the call run once, after which free_ui_call deletes the heap-held pointer.
gboolean run_ui_call(gpointer data) {
  auto* call = static_cast<std::shared_ptr<UiCall>*>(data);
  try {
    (*call)->work();
  } catch (...) {
  }
  (*call)->done.set_value();
  return G_SOURCE_REMOVE;
}

void free_ui_call(gpointer data) { delete static_cast<std::shared_ptr<UiCall>*>(data); }

bool same_origin_page(const std::string& uri, const std::string& origin) {
  if (origin.empty()) return false;
  return uri == origin || (uri.size() > origin.size() && uri.compare(0, origin.size(), origin) == 0 &&
                           (uri[origin.size()] == '/' || uri[origin.size()] == '?' || uri[origin.size()] == '#'));
}

std::string bridge_script() {
  std::string names;
  // Builds a quoted, comma-separated list; names a and b give "a","b".
  for (const std::string& n : _WindowControlApi::operation_names()) names += (names.empty() ? "\"" : ",\"") + n + "\"";
  return std::string(R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.)JS") +
         MESSAGE_HANDLER + R"JS(;
  if (!handler) return;
  function call(name, args) { return handler.postMessage(JSON.stringify({name: name, args: args})); }
  var api = {};
  [)JS" + names + R"JS(].forEach(function (name) {
    api[name] = function () { return call(name, Array.prototype.slice.call(arguments)); };
  });
  Object.defineProperty(window, ")JS" + PAGE_BRIDGE_NAME + R"JS(", {value: Object.freeze(api)});
  document.addEventListener("mousedown", function (event) {
    var t = event.target;
    if (event.button === 0 && t && t.closest && t.closest(".)JS" + PAGE_DRAG_CLASS + R"JS(") &&
        !t.closest("button, a, input, select, textarea, [contenteditable]")) {
      event.preventDefault();
      call(")JS" + DRAG_CALL + R"JS(", []).catch(function () {});
    }
  }, true);
})();)JS";
}

// enable_shared_from_this lets deferred and cross-thread calls keep the window object alive until
// they have run.
class WebviewWindow : public NativeWindow, public std::enable_shared_from_this<WebviewWindow> {
 public:
  // ui_thread_ is the constructing thread; run_webview builds the window on the thread that then
  // runs gtk_main.
  WebviewWindow(const WebviewOptions& options, _WindowControlApi& api, std::function<bool()> veto_close)
      : options_(options), api_(api), veto_close_(std::move(veto_close)), ui_thread_(std::this_thread::get_id()) {}

  void build() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected into the top frame at document start, so the bridge exists before any page script
    // runs.
    WebKitUserScript* bridge = webkit_user_script_new(bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + MESSAGE_HANDLER).c_str(),
                     G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, MESSAGE_HANDLER, nullptr);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, options_.title.c_str());
    gtk_window_set_default_size(window_, options_.width, options_.height);
    GdkGeometry hints{};
    hints.min_width = options_.min_width;
    hints.min_height = options_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    // A frameless window has no title bar; moving it depends on the page's drag regions and the
    // __drag call.
    gtk_window_set_decorated(window_, options_.frameless ? FALSE : TRUE);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);

    // With no base address the built-in page reports an empty or "about:blank" address, which
    // page_may_call accepts while splash_ holds.
    webkit_web_view_load_html(view_, options_.html.c_str(), nullptr);
    gtk_widget_show_all(GTK_WIDGET(window_));
  }

  void minimize() override {
    on_ui([this] { gtk_window_iconify(window_); });
  }
  bool is_maximized() override {
    bool maximized = false;
    on_ui([&] { maximized = gtk_window_is_maximized(window_); });
    return maximized;
  }
  void maximize() override {
    on_ui([this] { gtk_window_maximize(window_); });
  }
  void unmaximize() override {
    on_ui([this] { gtk_window_unmaximize(window_); });
  }
  void show() override {
    on_ui([this] {
      gtk_widget_show(GTK_WIDGET(window_));
      gtk_window_deiconify(window_);
      gtk_window_present(window_);
    });
  }
  void hide() override {
    on_ui([this] { gtk_widget_hide(GTK_WIDGET(window_)); });
  }
  // Deferred, so that a page call closing its own window returns before the view goes.
  void destroy() override {
    // The lambda holds a strong reference, so the object outlives the queued idle call.
    auto self = shared_from_this();
    post([self] {
      if (self->window_) gtk_widget_destroy(GTK_WIDGET(self->window_));
    });
  }
  WindowGeometry geometry() override {
    WindowGeometry g;
    on_ui([&] {
      gtk_window_get_position(window_, &g.x, &g.y);
      gtk_window_get_size(window_, &g.width, &g.height);
    });
    return g;
  }
  void move_resize(const WindowGeometry& g) override {
    on_ui([&] {
      gtk_window_move(window_, g.x, g.y);
      gtk_window_resize(window_, g.width, g.height);
    });
  }
  void load_url(const std::string& url) override {
    on_ui([&] {
      // From the first loaded address on, the built-in page's permission ends and only app_origin
      // pages may use the bridge.
      splash_ = false;
      webkit_web_view_load_uri(view_, url.c_str());
    });
  }
  std::string run_script(const std::string& script) override {
    // Waiting on the toolkit's own thread would block the loop that has to run the script.
    if (std::this_thread::get_id() == ui_thread_) throw RuntimeError("run_script on the window's own thread");
    if (closed_) throw RuntimeError("the window is closed");
    auto result = std::make_shared<std::promise<std::string>>();
    std::future<std::string> future = result->get_future();
    on_ui([&] {
      // Heap-held so it survives until on_script_done, which fulfils and deletes it; the length -1
      // means the script is NUL-terminated.
      auto* holder = new std::shared_ptr<std::promise<std::string>>(result);
      webkit_web_view_call_async_javascript_function(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                                     on_script_done, holder);
    });
    // A window destroyed meanwhile never answers: stop waiting as soon as it is gone.
    const auto deadline = std::chrono::steady_clock::now() + UI_CALL_TIMEOUT;
    // Polled every 50 ms, so a window closed meanwhile ends the wait within about that time
    // instead of after 10 s.
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (closed_) throw RuntimeError("the window is closed");
      if (std::chrono::steady_clock::now() > deadline) throw RuntimeError("page script timed out");
    }
    return future.get();
  }

  void close_by_signal() {
    // Runs from a signal source on the loop's thread, so it destroys directly; the delete-event
    // veto is not consulted.
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  }

 private:
  // Runs `work` on the toolkit's thread while the window exists, and waits for it.
  void on_ui(const std::function<void()>& work) {
    // On the toolkit's thread the work runs inline, since queuing and waiting there would
    // deadlock.
    if (std::this_thread::get_id() == ui_thread_) {
      if (window_) work();
      return;
    }
    // After closing nothing runs and callers keep their defaults, e.g. is_maximized returns false
    // and geometry all zeros.
    if (closed_) return;
    auto call = std::make_shared<UiCall>();
    auto self = shared_from_this();
    // Captures `work` by reference, which holds only while this call waits for it.
    call->work = [self, &work] {
      if (self->window_) work();
    };
    std::future<void> done = call->done.get_future();
    // A null context is the default main context, which the event loop on the toolkit's thread
    // runs.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_ui_call, new std::shared_ptr<UiCall>(call),
                               free_ui_call);
    // A loop that has ended never runs it: give up rather than hang, and drop the
    // reference to `work` so a late run cannot touch the caller's frame.
    if (done.wait_for(UI_CALL_TIMEOUT) != std::future_status::ready) call->work = [] {};
  }
  // Queued at idle priority and not waited for; used where the caller must return before the work
  // runs.
  void post(std::function<void()> work) {
    auto call = std::make_shared<UiCall>();
    call->work = std::move(work);
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_ui_call, new std::shared_ptr<UiCall>(call), free_ui_call);
  }

  bool page_may_call() const {
    if (!view_) return false;
    const char* uri = webkit_web_view_get_uri(view_);
    std::string page = uri ? uri : "";
    // The built-in first page may call only while no address has been loaded.
    if (splash_ && (page.empty() || page == "about:blank")) return true;
    return same_origin_page(page, options_.app_origin);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<WebviewWindow*>(data);
    if (!self->page_may_call()) {
      // Replying with an error makes the page's Promise reject; TRUE tells WebKit the reply is
      // handled.
      webkit_script_message_reply_return_error_message(reply, "not allowed for this page");
      return TRUE;
    }
    try {
      gchar* text = jsc_value_to_string(value);
      std::string request_text = text ? text : "";
      g_free(text);
      Json request = parse_json(request_text);
      if (request.is_object() && request.value("name", Json()) == DRAG_CALL) {
        self->begin_drag();
        JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
        webkit_script_message_reply_return_value(reply, none);
        g_object_unref(none);
        return TRUE;
      }
      // Anything else, including text that is not JSON, goes through the control API; an exception
      // becomes the Promise's rejection message.
      Json result = self->api_.call(request);
      JSCValue* answer = jsc_value_new_from_json(jsc_value_get_context(value), dump_json_compact(result).c_str());
      webkit_script_message_reply_return_value(reply, answer);
      g_object_unref(answer);
    } catch (const std::exception& e) {
      webkit_script_message_reply_return_error_message(reply, e.what());
    }
    return TRUE;
  }

  void begin_drag() {
    // A zero button means no press has been recorded yet, so there is nothing to start a move
    // from.
    if (!window_ || !press_button_) return;
    gtk_window_begin_move_drag(window_, press_button_, press_x_, press_y_, press_time_);
  }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<WebviewWindow*>(data);
    // Root coordinates and the event time are kept for a later drag request; FALSE lets the view
    // still handle the press.
    self->press_button_ = static_cast<int>(event->button);
    self->press_x_ = static_cast<int>(event->x_root);
    self->press_y_ = static_cast<int>(event->y_root);
    self->press_time_ = event->time;
    return FALSE;
  }

  // The window stays on the application's pages; other web addresses open in the browser.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<WebviewWindow*>(data);
    // Only navigations are checked; other decision types keep the default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    if (uri == "about:blank" || same_origin_page(uri, self->options_.app_origin)) return FALSE;
    webkit_policy_decision_ignore(decision);
    open_outside(uri);
    return TRUE;
  }

  // Returning no widget refuses the new view; the requested address goes to the system browser
  // instead.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri) open_outside(uri);
    return nullptr;
  }

  static void open_outside(const std::string& uri) {
    // Only http and https addresses leave the program; others, such as file: ones, are dropped.
    if (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0) platform::open_with_system(uri);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<WebviewWindow*>(data);
    try {
      // TRUE keeps the window open; a veto that throws counts as no veto, so the window closes.
      return self->veto_close_ && self->veto_close_() ? TRUE : FALSE;
    } catch (const std::exception&) {
      return FALSE;
    }
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<WebviewWindow*>(data);
    // Nulling the pointers makes queued on_ui work skip; closed_ ends run_script waits; quitting
    // the loop lets run_webview return.
    self->window_ = nullptr;
    self->view_ = nullptr;
    self->closed_ = true;
    gtk_main_quit();
  }

  static void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    auto* holder = static_cast<std::shared_ptr<std::promise<std::string>>*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    // Stays "null" when the result is undefined; an error becomes {"error": message}. The promise
    // is fulfilled in every case.
    std::string text = "null";
    if (error) {
      Json failure = Json::object();
      failure["error"] = error->message ? error->message : "";
      text = dump_json_compact(failure);
      g_error_free(error);
    } else if (value) {
      if (!jsc_value_is_undefined(value)) {
        gchar* json = jsc_value_to_json(value, 0);
        if (json) text = json;
        g_free(json);
      }
      g_object_unref(value);
    }
    (*holder)->set_value(text);
    delete holder;
  }

  WebviewOptions options_;
  _WindowControlApi& api_;
  std::function<bool()> veto_close_;
  std::thread::id ui_thread_;
  // Touched on the toolkit's thread only.
  ::GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool splash_ = true;
  // Atomic because other threads read it in on_ui and run_script.
  std::atomic<bool> closed_{false};
  int press_button_ = 0, press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
};

gboolean on_stop_signal(gpointer data) {
  static_cast<WebviewWindow*>(data)->close_by_signal();
  // CONTINUE keeps the source active; run_webview removes it once the loop ends.
  return G_SOURCE_CONTINUE;
}

// Points at run_webview's local callback and is valid only while gtk_main runs; it is reset
// afterwards.
std::function<void()>* loop_started_callback = nullptr;

gboolean on_loop_started(gpointer) {
  if (loop_started_callback && *loop_started_callback) (*loop_started_callback)();
  return G_SOURCE_REMOVE;
}

}  // namespace webview_gtk

bool webview_toolkit_available() {
  // Initialised once per process; later calls return the cached result from whichever thread made
  // the first call.
  static const bool available = gtk_init_check(nullptr, nullptr);
  return available;
}

void run_webview(const WebviewOptions& options, _WindowControlApi& api, std::function<bool()> veto_close,
                 const std::function<void(std::shared_ptr<NativeWindow>)>& on_window,
                 std::function<void()> on_loop_started) {
  if (!webview_toolkit_available()) throw RuntimeError("桌面窗口组件不可用");
  auto window = std::make_shared<webview_gtk::WebviewWindow>(options, api, std::move(veto_close));
  window->build();
  if (on_window) on_window(window);
  // The sources hold a raw pointer; the local shared_ptr keeps the window alive until they are
  // removed after the loop.
  guint int_source = g_unix_signal_add(SIGINT, webview_gtk::on_stop_signal, window.get());
  guint term_source = g_unix_signal_add(SIGTERM, webview_gtk::on_stop_signal, window.get());
  webview_gtk::loop_started_callback = &on_loop_started;
  // The idle source runs only once gtk_main dispatches, so on_loop_started is called after the
  // loop is running.
  g_idle_add(webview_gtk::on_loop_started, nullptr);
  gtk_main();
  webview_gtk::loop_started_callback = nullptr;
  g_source_remove(int_source);
  g_source_remove(term_source);
}

}  // namespace kelo::desktop
