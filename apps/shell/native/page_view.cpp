/*
 * Makes the WebKit view that shows the app page and links it to the shell. All views share one
 * context, which serves embedded assets on the qv scheme. Script messages named "qv" become
 * `desktop::Call`s for the dispatcher, and each is answered once through a `PendingReply`.
 * Navigations and new-window requests are judged by `desktop::decide_navigation`, and every
 * permission request is denied. A `PageState` attached to each view tracks loading, so events and
 * test waiters wait for the page and the page is reloaded when its web process ends.
 */
#include "page_view.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "embedded_assets.hpp"
#include "gui_thread.hpp"
#include "qvnimbrel/base/files.hpp"
#include "qvnimbrel/base/log.hpp"
#include "qvnimbrel/base/text.hpp"
#include "qvnimbrel/config/paths.hpp"
#include "qvnimbrel/desktop/app_assets.hpp"
#include "qvnimbrel/desktop/ipc.hpp"
#include "qvnimbrel/desktop/page_bridge.hpp"

namespace qvn::shell {

namespace {

constexpr std::string_view kModule = "qvnimbrel_shell::page";
// How long `when_page_loaded` waits before its waiters hear false.
constexpr guint kPageLoadWaitSeconds = 10;

// What the bridge keeps per web view: whether the page has finished loading, the events
// sent before it had, the test hooks' scripts waiting for it, and the replies its polls
// hold.
struct PageState {
  PageLinks* links = nullptr;
  bool loaded = false;
  std::deque<std::string> queued_events;
  std::vector<std::function<void(bool loaded)>> load_waiters;
  desktop::HeldReplies held_replies;
};

// The state is created on first access and freed with the view by the destroy notifier. Every
// later call for the same view returns the same object.
PageState& page_state(WebKitWebView* view) {
  static constexpr const char* kKey = "qvn-page-state";
  auto* state = static_cast<PageState*>(g_object_get_data(G_OBJECT(view), kKey));
  if (state == nullptr) {
    state = new PageState;
    g_object_set_data_full(G_OBJECT(view), kKey, state,
                           [](gpointer data) { delete static_cast<PageState*>(data); });
  }
  return *state;
}

// The script's result is ignored: there is no cancellable and no callback.
void run_script(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// --- The qv scheme ------------------------------------------------------------------

void on_app_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = desktop::app_path_of(uri != nullptr ? uri : "");
  // Another host of the scheme has no entries: it gets the 404 of an unknown path.
  desktop::AssetResponse response = desktop::serve_asset(embedded_assets(), path.value_or(""));

  // The body moves to the heap, and the GBytes frees it when its last reference goes, so the
  // stream never copies the bytes.
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  // Any status other than 200 gets the reason "Not Found".
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status),
                                        response.status == 200 ? "OK" : "Not Found");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    // Content-Type goes to the dedicated setter and is also kept among the headers.
    if (name == "Content-Type") {
      webkit_uri_scheme_response_set_content_type(answer, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, answer);
  // Drops only the references this function took.
  g_object_unref(answer);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The web views' one context, made on first use: its data and cache lie in the state
// directory (config::web_view_data_dir and web_view_cache_dir), where removal deletes
// them with the rest, and not in the folders named after the program that the default
// context would fill. It serves the qv scheme.
WebKitWebContext* app_web_context() {
  // Built once, on first call, by a function-local static, and never released.
  static WebKitWebContext* context = [] {
    const std::filesystem::path data = config::web_view_data_dir();
    const std::filesystem::path cache = config::web_view_cache_dir();
    // WebKit makes the folders itself; the one above them is made private first.
    if (auto made = ensure_private_dir(data); !made) {
      log::warn(kModule, "could not make the web view's folder", {{"error", made.error().message}});
    }
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);  // the context keeps its own reference
    webkit_web_context_register_uri_scheme(made, "qv", on_app_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(made);
    // The page is treated as a secure origin and may use CORS.
    webkit_security_manager_register_uri_scheme_as_secure(security, "qv");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "qv");
    return made;
  }();
  return context;
}

// --- Calls from the page ------------------------------------------------------------

// The page's reply object until its one answer. Answered and released on the GUI thread.
class PendingReply {
 public:
  // Keeps its own references to the reply, context and view until the answer is given or the
  // object is destroyed.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, WebKitWebView* view)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // A call that is never answered (the shell restarts) still lets go of the reply, on
    // the GUI thread whichever thread drops the last copy.
    if (reply_ == nullptr) return;
    // The raw pointers are copied into the posted task, because this object is gone by the time it
    // runs.
    gui_post([reply = reply_, context = context_, view = view_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      g_object_unref(view);
    });
  }

  // GUI thread only; once.
  void answer(const std::string& envelope) {
    if (reply_ == nullptr) return;
    // The page receives the envelope as a single JavaScript string.
    JSCValue* value = jsc_value_new_string(context_, envelope.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
    g_object_unref(view_);
    // Clearing the pointers makes later answers and the destructor do nothing.
    reply_ = nullptr;
    context_ = nullptr;
    view_ = nullptr;
  }

  // The command's answer, in full or as "same" when the page holds it (HeldReplies).
  void answer(const std::string& name, std::optional<std::uint64_t> held,
              const desktop::Reply& reply) {
    if (reply_ == nullptr) return;
    answer(page_state(view_).held_replies.envelope(name, reply, held));
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  WebKitWebView* view_;
};

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer user_data) {
  auto* view = WEBKIT_WEB_VIEW(user_data);
  // Shared so that the refusals below and the responder, which the dispatcher may keep, answer the
  // same single reply.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value), view);
  auto refuse = [&pending](std::string_view text) {
    pending->answer(desktop::reply_envelope(desktop::Reply{false, std::string(text)}));
  };

  const char* page = webkit_web_view_get_uri(view);
  // Only the app's own page may call the shell. Any other URI, or none at all, is refused.
  if (page == nullptr || !desktop::is_app_page(page)) {
    refuse(desktop::kForeignPageText);
    return TRUE;
  }
  // A message that is not a string stays a malformed call.
  Result<desktop::PageCall> call = Error(std::string(desktop::kMalformedCallText));
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    call = desktop::parse_page_call(text != nullptr ? text : "");
    g_free(text);
  }
  if (!call.ok()) {
    refuse(call.error().message);
    return TRUE;
  }

  // Set by `create_page_view` before any page loads.
  PageLinks& links = *page_state(view).links;
  desktop::Host& host = links.host();
  // The main window's state is supplied as a callback, so the host is asked only when a command
  // needs it.
  desktop::Call dispatched{std::move(call->name), std::move(call->args),
                           [&host] { return host.main_window_state(); }};
  // The name is copied because `dispatched` is moved into the dispatcher. `call->held` is still
  // valid, since only its name and args were moved.
  const std::string name = dispatched.name;
  auto responder = [pending, name, held = call->held](desktop::Reply answer) {
    pending->answer(name, held, answer);
  };
  // A false return means the command was not taken, so the page is refused at once.
  if (!links.dispatcher().dispatch(std::move(dispatched), responder)) {
    refuse(desktop::refusal_text(name));
  }
  // TRUE tells WebKit that a reply will be given.
  return TRUE;
}

// --- Where the view may go ----------------------------------------------------------

desktop::NavigationVerdict judge(WebKitWebView* view, WebKitNavigationAction* action,
                                 bool new_window) {
  // Turns WebKit's action into a `NavigationRequest`. A "_blank" target counts as a new window,
  // and Meta and Super both count as meta.
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  const char* frame = webkit_navigation_action_get_frame_name(action);
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  desktop::NavigationRequest asked;
  asked.uri = uri != nullptr ? uri : "";
  asked.link_click =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  asked.new_window = new_window || (frame != nullptr && std::string_view(frame) == "_blank");
  asked.mouse_button = webkit_navigation_action_get_mouse_button(action);
  asked.ctrl = (modifiers & GDK_CONTROL_MASK) != 0;
  asked.shift = (modifiers & GDK_SHIFT_MASK) != 0;
  asked.alt = (modifiers & GDK_MOD1_MASK) != 0;
  asked.meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;
  auto verdict = desktop::decide_navigation(asked);
  // The view never follows an "open_outside" link; the host opens it instead, and a failure is
  // only logged.
  if (verdict == desktop::NavigationVerdict::open_outside) {
    if (auto opened = page_state(view).links->host().open_url(std::string(asked.uri));
        !opened.ok()) {
      log::warn(kModule, "could not open a link outside the window",
                {{"error", opened.error().message}});
    }
  } else if (verdict == desktop::NavigationVerdict::ignore) {
    log::debug(kModule, "navigation refused", {{"uri", text::utf8_lossy(asked.uri)}});
  }
  return verdict;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Responses and other decision types return FALSE and keep WebKit's default behaviour.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's own handling
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  auto verdict = judge(view, action, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
  // Only "allow" lets the view go; "open_outside" and "ignore" both stop it here.
  if (verdict == desktop::NavigationVerdict::allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// A new window is never created; the same rule decides whether its address is opened.
GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  judge(view, action, true);
  return nullptr;
}

// Every permission is denied, including a page's request to read the clipboard.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  PageState& state = page_state(view);
  // A new load clears `loaded`, so events sent during a reload wait for it to finish.
  if (event == WEBKIT_LOAD_STARTED) {
    state.loaded = false;
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  state.loaded = true;
  // Queued events run in the order they were sent, and before the load waiters.
  while (!state.queued_events.empty()) {
    run_script(view, state.queued_events.front());
    state.queued_events.pop_front();
  }
  // The waiters are swapped out first, so a waiter that registers again is not run in this pass.
  auto waiters = std::exchange(state.load_waiters, {});
  for (auto& waiter : waiters) waiter(true);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  const char* why = "crashed";
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) why = "exceeded memory limit";
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) why = "terminated by API";
  log::warn(kModule, "web view process ended; reloading", {{"reason", why}});
  // Events wait again until the reloaded page finishes loading.
  page_state(view).loaded = false;
  webkit_web_view_load_uri(view, std::string(desktop::kAppPageUri).c_str());
}

}  // namespace

PageLinks::PageLinks(desktop::Host& host, desktop::CommandParts parts)
    : host_(host), parts_(parts) {}

PageLinks::~PageLinks() = default;

void PageLinks::add_command(desktop::Command command) {
  extra_commands_.push_back(std::move(command));
}

// The table is built on first use only, with the extra commands moved into it. Commands added
// afterwards never reach it.
desktop::Dispatcher& PageLinks::dispatcher() {
  if (!dispatcher_) {
    desktop::CommandTable table = desktop::standard_command_table(parts_);
    for (auto& command : extra_commands_) table.add(std::move(command));
    extra_commands_.clear();
    dispatcher_ = std::make_unique<desktop::Dispatcher>(std::move(table), host_,
                                                        desktop::runtime_runners(parts_.runtime));
  }
  return *dispatcher_;
}

GtkWidget* create_page_view(GtkWindow*, bool transparent, PageLinks& links) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The handler named "qv" is registered in the default script world, and its messages arrive
  // through the detailed signal connected below.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "qv", nullptr);
  GtkWidget* widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_web_context(),
                              "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view keeps its own reference
  WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
  // The links are attached before any load starts, so `on_page_message` always finds them.
  page_state(view).links = &links;
  g_signal_connect(content, "script-message-with-reply-received::qv", G_CALLBACK(on_page_message),
                   view);

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // No clipboard access beyond the web's own rules: this setting would let page script read
  // whatever the user copied last, without a click. Writing still works from a click (the
  // Help screen's "Copy diagnostics" writes within its click), and a read that the page
  // asks for is refused with every other permission request.
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef NDEBUG
  // Developer tools are available only when NDEBUG is not defined.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif

  if (transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  // Loading starts after every handler is connected, so the first "load-changed" is not missed.
  webkit_web_view_load_uri(view, std::string(desktop::kAppPageUri).c_str());
  return widget;
}

void deliver_page_event(GtkWidget* widget, const std::string& name, const Json& payload,
                        desktop::EventTarget target) {
  WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
  // The script is built when the event is sent, so a queued event keeps the payload it had then.
  std::string script = desktop::event_script(name, payload, target);
  PageState& state = page_state(view);
  if (state.loaded) {
    run_script(view, script);
  } else {
    state.queued_events.push_back(std::move(script));
  }
}

void when_page_loaded(GtkWidget* widget, std::function<void(bool loaded)> then) {
  WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
  PageState& state = page_state(view);
  if (state.loaded) {
    then(true);
    return;
  }
  // Each waiting call starts its own timer, which holds a reference to the view. If the page has
  // not loaded when any timer fires, every waiter registered so far hears false. For example, with
  // waiters added at 0 s and 8 s and no load, both hear false at 10 s.
  state.load_waiters.push_back(std::move(then));
  // After the wait, whoever is still waiting hears that the page did not load.
  g_timeout_add_seconds(
      kPageLoadWaitSeconds,
      [](gpointer data) -> gboolean {
        auto* view = WEBKIT_WEB_VIEW(data);
        PageState& state = page_state(view);
        // Once the page has loaded, the waiters have already been answered, and the timer only
        // releases its reference.
        if (!state.loaded) {
          auto waiters = std::exchange(state.load_waiters, {});
          for (auto& waiter : waiters) waiter(false);
        }
        g_object_unref(view);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(view));
}

void run_page_function(GtkWidget* widget, const std::string& body,
                       std::function<void(Result<Json>)> done) {
  struct Call {
    std::function<void(Result<Json>)> done;
  };
  // Runs the body as an async function in the page's main world. The heap `Call` is owned by the
  // callback and freed when it returns.
  webkit_web_view_call_async_javascript_function(
      WEBKIT_WEB_VIEW(widget), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string message = error != nullptr ? error->message : "the script failed";
          if (error != nullptr) g_error_free(error);
          call->done(Error(text::utf8_lossy(message)));
          return;
        }
        // An undefined result, or one that cannot be turned into JSON, is answered as null. Any
        // other value is serialized without indentation and parsed back.
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        g_object_unref(value);
        if (json == nullptr) {
          call->done(Json(nullptr));
          return;
        }
        auto parsed = read_json(json);
        g_free(json);
        if (!parsed.ok()) {
          call->done(Error("the script's value is not JSON: " + parsed.error().message));
          return;
        }
        call->done(std::move(parsed->value));
      },
      new Call{std::move(done)});
}

}  // namespace qvn::shell
