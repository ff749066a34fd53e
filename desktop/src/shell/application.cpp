/*
 * Runs the GTK window and the WebKit view that shows the application's page, and carries commands
 * and events between that page and the program. Application::build prepares the shared ShellState
 * and the page's URI scheme, and run opens the window, calls the setup step and enters the main
 * loop. A page message becomes a Call whose Responder ends in a PageReply, while events go the
 * other way as scripts evaluated in the view. GTK and WebKit objects are used on the main thread,
 * so answers and events from other threads pass through run_on_main.
 */
#include "shell/application.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <list>

#include "shell/bridge.h"
#include "shell/main_thread.h"
#include "shell/modules.h"
#include "shell/window_icon.h"

namespace zandro::shell {

namespace {

void log_line(const std::string& text) {
  std::fprintf(stderr, "zandro-desktop: %s\n", text.c_str());
}

// Whether a page may still be answered: closed when its view goes, before
// WebKit takes the view down. Read and written on the main thread only.
struct PageLife {
  bool open = true;
};

// The page's pending promise. Answers are handed to the main thread and
// dropped there once the page has gone; the reply objects are released on
// the main thread too, whichever thread lets go of the answer last.
class PageReply : public ReplySink, public std::enable_shared_from_this<PageReply> {
 public:
  // Takes its own references to the reply and the context, because a command may answer long after
  // the message handler has returned.
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context, std::shared_ptr<const PageLife> life)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        life_(std::move(life)) {}
  ~PageReply() override {
    // Captures the bare pointers, not this object, which is gone by the time a queued release
    // runs.
    run_on_main([reply = reply_, context = context_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void send(std::string reply_json) override {
    // The shared pointer keeps the reply objects alive until the main thread gets here; it also
    // means that a PageReply must be owned by a shared_ptr.
    run_on_main([self = shared_from_this(), reply_json = std::move(reply_json)] {
      if (!self->life_->open) return;  // nobody is waiting any more
      // A body that wrote a raw NUL would have its answer cut short by the C
      // call; its answer is refused instead.
      const bool whole = reply_json.find('\0') == std::string::npos;
      JSCValue* value = whole ? jsc_value_new_from_json(self->context_, reply_json.c_str()) : nullptr;
      if (value == nullptr) {
        // Still an error text, as every failure the page sees.
        value = jsc_value_new_from_json(self->context_, R"({"error":"The command's answer is not valid JSON"})");
      }
      webkit_script_message_reply_return_value(self->reply_, value);
      g_object_unref(value);
    });
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::shared_ptr<const PageLife> life_;
};

}  // namespace

namespace detail {

// What the application and the signal handlers share. The Application owns it and a Handle refers
// to it only weakly, while GTK and WebKit callbacks hold bare pointers to it or to its views.
struct ShellState {
  Builder builder;
  Context context;
  std::string csp;
  WebKitWebContext* web_context = nullptr;
  // Null until open_window has run and again once the window is destroyed.
  GtkWindow* main_window = nullptr;

  struct View {
    ShellState* state;
    WebKitWebView* view;
    EventListeners listeners;
    // Shared with the replies under way, so they can still ask whether the page is open after this
    // entry has been removed.
    std::shared_ptr<PageLife> life = std::make_shared<PageLife>();
  };
  // Stable addresses: the signal handlers hold pointers to their entries.
  std::list<View> views;

  // Decides on navigation only. A foreign page that the builder allows may be displayed, but
  // on_message and emit test is_own_page themselves, so it can neither call commands nor receive
  // events.
  bool may_show(std::string_view uri) const {
    return is_own_page(uri) || (builder.foreign_page_allowed && builder.foreign_page_allowed(uri));
  }
  WebKitWebView* create_view(bool automated);
  GtkWindow* open_window(WebKitWebView* view);
  void serve(WebKitURISchemeRequest* request);
  void emit(const std::string& event, const std::string& payload_json);
};

}  // namespace detail

namespace {

using State = detail::ShellState;

// Turns one page message into a command. Once the Responder exists every path returns TRUE, as the
// promise is then settled through it, at once or later; FALSE leaves the message unhandled.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* entry = static_cast<State::View*>(data);
  const char* uri = webkit_web_view_get_uri(entry->view);
  if (uri == nullptr || !is_own_page(uri)) {
    log_line(std::string("Ignored a command message from ") + (uri ? uri : "an unknown page") +
             ": only the application's own page may call commands.");
    return FALSE;
  }
  Responder responder(std::make_shared<PageReply>(reply, jsc_value_get_context(value), entry->life));
  if (!jsc_value_is_string(value)) {
    responder.reject("The command message is not text");
    return TRUE;
  }
  // Taken as bytes with a length, since a C string would end at the first NUL in the message. The
  // parser reads them through a view, so they are released only after it has run.
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  gsize size = 0;
  const auto* data_bytes = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  auto message = parse_message(std::string_view(data_bytes ? data_bytes : "", size));
  g_bytes_unref(bytes);
  if (!message) {
    responder.reject(message.error().message());
    return TRUE;
  }
  Call call{std::move(message->name), std::move(message->args), std::move(responder)};
  // Module commands come first, so a product command of the same name would not be reached.
  if (is_module_command(call.name)) {
    run_module_command(std::move(call), entry->listeners);
  } else if (!entry->state->builder.invoke_handler || !entry->state->builder.invoke_handler(call)) {
    call.responder.reject("Command " + call.name + " was not found");
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  // A response decision carries no navigation action, so the cast below would not fit it. FALSE
  // leaves the decision to WebKit's default.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* entry = static_cast<State::View*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // A request for a new window is refused whatever its address, even for the application's own
  // page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr || !entry->state->may_show(uri)) {
    log_line(std::string("Refused to open ") + (uri ? uri : "a page without address") +
             ": the window shows only the application's own page.");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  // The application has one window; a page asking for another gets none.
  return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Subscriptions belong to the page that made them.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<State::View*>(data)->listeners.clear();
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<State*>(data)->serve(request);
}

// Runs before WebKit takes the view down: from here on its page gets no
// answers and no messages, and nothing refers to its entry.
void on_view_destroyed(GtkWidget*, gpointer data) {
  auto* entry = static_cast<State::View*>(data);
  // The order matters: replies are shut off first, then the message handler that holds `entry` is
  // disconnected, and removing the list element comes last because it frees `entry`.
  entry->life->open = false;
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(entry->view), entry);
  entry->state->views.remove_if([entry](const State::View& v) { return &v == entry; });
}

void on_main_window_destroyed(GtkWidget*, gpointer data) {
  // Cleared before the loop ends, so that later calls of Application::window get null, not a
  // destroyed window. Quitting the loop lets run return.
  static_cast<State*>(data)->main_window = nullptr;
  gtk_main_quit();
}

// Under automation the window is opened here, when the driver asks for a view, and not in run.
WebKitWebView* on_automation_view_wanted(WebKitAutomationSession*, gpointer data) {
  auto* state = static_cast<State*>(data);
  WebKitWebView* view = state->create_view(true);
  state->open_window(view);
  return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* state = static_cast<State*>(data);
  // The driver finds the program by this name (its browserName).
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, state->context.identity.package_name.c_str());
  // Parts that the version lacks stay 0: "1.4.2" gives 1, 4, 2 and "2.1" gives 2, 1, 0.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(state->context.identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view_wanted), state);
}

}  // namespace

// Answers a request for the page's scheme from the built-in assets. Every path finishes the
// request, with an error or with a response; otherwise the load would stay pending.
void State::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_own_page(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No such page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const Asset* asset = find_asset(context.assets, webkit_uri_scheme_request_get_path(request));
  // A path without an asset becomes an error here, so past the check below `asset` is not null.
  auto bytes = asset ? decompress(*asset) : Result<std::string>(Error("The application has no page"));
  if (!bytes) {
    log_line(bytes.error().message() + ".");
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, bytes.error().message().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // WebKit may read the stream after this function has returned, so the body lives on the heap and
  // is deleted when the last reference to the GBytes goes.
  auto* body = new std::string(std::move(bytes).value());
  GBytes* gbytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->content_type).c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The policy is added only when the content type is exactly "text/html"; other assets go out
  // without it.
  if (asset->content_type == "text/html") soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// Builds a view with the bridge installed and starts loading the page. The load comes last, so
// that the script, the message handler and the signals are in place before the page can send
// anything.
WebKitWebView* State::create_view(bool automated) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Injected into our own origin only: another page never sees the bridge.
  const std::string allowed = std::string(page_origin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  const std::string source = bridge_script();
  // Only the top frame gets the script, and it runs before the page's own scripts, which can
  // therefore rely on the bridge.
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  const std::string handler(message_handler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr);

  // These properties can be set only while the view is constructed, hence g_object_new with all of
  // them at once.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            content, "is-controlled-by-automation", automated, nullptr));
  g_object_unref(content);  // the view holds it
  // The reference stays valid while other views come and go, as list elements do not move; the
  // handlers below receive its address.
  View& entry = views.emplace_back(View{this, view, {}});
  // The part after "::" is the signal's detail and must equal the registered handler name, or
  // on_message would not be called.
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), &entry);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &entry);
  g_signal_connect(view, "create", G_CALLBACK(on_create), &entry);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &entry);
  g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), &entry);
  webkit_web_view_load_uri(view, std::string(page_uri).c_str());
  return view;
}

GtkWindow* State::open_window(WebKitWebView* view) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), context.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), context.window.width, context.window.height);
  GdkGeometry geometry{};
  geometry.min_width = context.window.min_width;
  geometry.min_height = context.window.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = window_icon(context.assets)) {
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
  }
  // The window owns the view from here on: destroying the window also destroys the view, which
  // triggers on_view_destroyed.
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_main_window_destroyed), this);
  gtk_widget_show_all(window);
  main_window = GTK_WINDOW(window);
  return main_window;
}

// Delivers an event to the views that show the application's own page and have subscribed to it.
// Nothing is queued, so an event sent before the page subscribes is lost to it.
void State::emit(const std::string& event, const std::string& payload_json) {
  for (auto& entry : views) {
    const char* uri = webkit_web_view_get_uri(entry.view);
    if (uri == nullptr || !is_own_page(uri) || !entry.listeners.has(event)) continue;
    const std::string script = event_script(event, payload_json);
    // The length is passed explicitly, and without a callback the script's outcome is not looked
    // at.
    webkit_web_view_evaluate_javascript(entry.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }
}

void Handle::emit(std::string event, std::string payload_json) const {
  run_on_main([state = state_, event = std::move(event), payload_json = std::move(payload_json)] {
    // The state is locked on the main thread, when the event's turn comes, so an event still
    // waiting when the application goes away is dropped.
    if (auto locked = state.lock()) locked->emit(event, payload_json);
  });
}

// Must be called on the thread that will run the GTK loop, since it claims that thread as the main
// one. Without a display it fails before any state is made.
Result<std::unique_ptr<Application>> Application::build(Builder builder, Context context) {
  claim_main_thread();
  if (!gtk_init_check(nullptr, nullptr)) return Error("Cannot open the display");
  auto state = std::make_shared<detail::ShellState>();
  state->builder = std::move(builder);
  state->context = std::move(context);
  // Reads the context from the state, as the parameter has been moved from by now.
  state->csp = content_security_policy(state->context);
  g_set_prgname(state->context.identity.package_name.c_str());
  g_set_application_name(state->context.identity.product_name.c_str());

  state->web_context = webkit_web_context_get_default();
  const std::string scheme(page_scheme);
  // Has to happen before the first view loads the page. WebKit keeps the bare state pointer, so
  // the state must outlive every request for this scheme.
  webkit_web_context_register_uri_scheme(state->web_context, scheme.c_str(), on_scheme_request, state.get(), nullptr);
  // Lets WebKit treat pages of this scheme as a secure origin, as it does those from https.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(state->web_context),
                                                        scheme.c_str());

  const char* automation = std::getenv(automation_variable);
  // Only the exact value "1" turns automation on; run makes the same test, and the two must agree
  // or no window would be opened.
  if (automation != nullptr && std::string_view(automation) == "1") {
    webkit_web_context_set_automation_allowed(state->web_context, TRUE);
    g_signal_connect(state->web_context, "automation-started", G_CALLBACK(on_automation_started), state.get());
  }
  return std::unique_ptr<Application>(new Application(std::move(state)));
}

Application::~Application() = default;

int Application::run() {
  // Under automation the driver asks for the window's view itself.
  const char* automation = std::getenv(automation_variable);
  if (automation == nullptr || std::string_view(automation) != "1") {
    state_->open_window(state_->create_view(false));
  }
  // Setup runs after the window is opened and before the loop starts. Under automation there is no
  // window yet, so setup code should look it up when needed and not keep the result.
  if (state_->builder.setup) state_->builder.setup(*this);
  gtk_main();
  return 0;
}

Handle Application::handle() const {
  return Handle(state_);
}

const Context& Application::context() const {
  return state_->context;
}

// Null for any label but the configured one, and also while that window is not open, so callers
// have to check.
GtkWindow* Application::window(std::string_view label) const {
  return label == state_->context.window.label ? state_->main_window : nullptr;
}

}  // namespace zandro::shell
