#include "web_page.h"

#include <dlfcn.h>
#include <libsoup/soup.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "kv/log.h"
#include "kv/platform/app_origin.h"
#include "kv/platform/asset_response.h"
#include "kv/platform/bridge_message.h"
#include "kv/utf8.h"
#include "kv/platform/web_runtime.h"
#include "backoff.h"

namespace kv::platform::gtk {
namespace {

constexpr std::string_view kTarget = "quessel_shell_lib::window";
constexpr const char* kHandlerName = "kv";

// Serves one request on the app's scheme from the compiled-in table.
void serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const AssetTable*>(data);
  std::optional<std::string> path = app_path_of(webkit_uri_scheme_request_get_uri(request));
  AssetResponse r = path && assets ? build_asset_response(*assets, *path)
                                   : AssetResponse{404, "text/plain", {}, "not found"};
  if (r.headers.empty()) r.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(response, r.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void register_app_scheme(WebKitWebContext* context, const AssetTable* assets) {
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_app_request,
                                         const_cast<AssetTable*>(assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
  // Module scripts are fetched in CORS mode, also from the page's own origin.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

// The page's one web context, made on first use: its local storage (the tray note's
// flag) and cache live in a private folder of the agent's data directory rather than
// in the desktop's per-application folders, and the app's scheme is registered on it.
WebKitWebContext* app_web_context(const PageOptions& options) {
  static WebKitWebContext* context = nullptr;
  if (context) return context;
  WebKitWebsiteDataManager* data = nullptr;
  if (!options.data_dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.data_dir, ec);
    if (!ec) std::filesystem::permissions(options.data_dir, std::filesystem::perms::owner_all, ec);
    if (ec) log::warn(kTarget, "could not prepare the web view's data folder", {log::display("error", ec.message())});
    std::string dir = options.data_dir.string();
    data = webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory", dir.c_str(),
                                           nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  } else {
    context = webkit_web_context_get_default();
  }
  register_app_scheme(context, options.assets);
  return context;
}

// One pending answer to the page. It may be answered from any thread; the WebKit
// objects are touched only on the main thread. A call that is never answered still
// settles the page's promise, with an error, when the last copy goes away.
class PendingReply {
 public:
  PendingReply(MainThread& main, WebKitScriptMessageReply* reply, JSCContext* context)
      : main_(main), reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    bool answered = answered_.exchange(true);
    auto* reply = reply_;
    auto* context = context_;
    main_.post([reply, context, answered] {
      if (!answered) webkit_script_message_reply_return_error_message(reply, "the command gave no answer");
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  void answer(Result<json> result) {
    if (answered_.exchange(true)) return;
    auto* reply = webkit_script_message_reply_ref(reply_);
    auto* context = JSC_CONTEXT(g_object_ref(context_));
    main_.post([reply, context, result = std::move(result)] {
      if (result) {
        std::string text = to_page_text(*result);
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(reply, utf8_lossy(result.error()).c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

 private:
  MainThread& main_;
  std::atomic<bool> answered_{false};
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace

std::string missing_web_runtime() {
  Dl_info info{};
  std::filesystem::path dir;
  if (dladdr(reinterpret_cast<void*>(&webkit_web_view_new), &info) && info.dli_fname) {
    dir = std::filesystem::path(info.dli_fname).parent_path() / "webkit2gtk-4.1";
  }
  return platform::missing_web_runtime(dir);
}

void allow_automation(const PageOptions& options, std::string app_name,
                      std::function<WebKitWebView*()> view_for_session) {
#ifdef KV_TESTING
  struct Automation {
    std::string app_name;
    std::function<WebKitWebView*()> view_for_session;
  };
  // Lives as long as the context, which is the process.
  auto* automation = new Automation{std::move(app_name), std::move(view_for_session)};
  WebKitWebContext* context = app_web_context(options);
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(
      context, "automation-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* a = static_cast<Automation*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, a->app_name.c_str());
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                           return static_cast<Automation*>(data)->view_for_session();
                         }),
                         data);
      }),
      automation);
#else
  (void)options;
  (void)app_name;
  (void)view_for_session;
#endif
}

Result<std::unique_ptr<WebPage>> WebPage::create(MainThread& main, const PageOptions& options, PageHooks hooks) {
  if (std::string missing = missing_web_runtime(); !missing.empty()) {
    return err("the web view runtime is missing: " + missing);
  }
  std::unique_ptr<WebPage> page(new WebPage(main, std::move(hooks)));
  WebKitWebContext* context = app_web_context(options);
  const bool devtools = options.devtools;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr)) {
    g_object_unref(content);
    return err("cannot register the page's command channel");
  }
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
                   G_CALLBACK(on_message), page.get());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, devtools);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, devtools);
  // Help's "Copy diagnostics" writes the text after the command's answer has arrived, by
  // which time WebKit no longer counts the click as a user gesture and refuses
  // navigator.clipboard.writeText. This also lets script read the clipboard; only the
  // compiled-in page runs here (every other origin is refused) and it never reads it.
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  // Drawn on the CPU. With GL, a desktop without a GPU (a VM, a remote desktop) renders
  // through Mesa's software driver, which on a cold shader cache (a new account, the first
  // show after a driver or WebKit upgrade) compiles its shaders before the first frame:
  // the window stood on a blank page for seconds after the page had its data. A few
  // cards, lists and one small chart cost the CPU little, and no GL context is made.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                              "user-content-manager", content, "is-controlled-by-automation",
                                              gboolean(options.automation), nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  if (!widget) return err("WebKit could not create the web view");
  page->view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(widget));

  g_signal_connect(page->view_, "decide-policy", G_CALLBACK(on_decide_policy), page.get());
  g_signal_connect(page->view_, "load-changed", G_CALLBACK(on_load_changed), page.get());
  g_signal_connect(page->view_, "web-process-terminated", G_CALLBACK(on_process_terminated), page.get());
  g_signal_connect(page->view_, "notify::uri", G_CALLBACK(on_uri_changed), page.get());
  page->section_ = options.section;
  // No second window, whatever the page asks for: returning no view refuses it.
  g_signal_connect(page->view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  webkit_web_view_load_uri(page->view_, app_url_for_section(options.section).c_str());
  return page;
}

WebPage::~WebPage() {
  if (reload_source_) g_source_remove(reload_source_);
  if (view_) {
    g_signal_handlers_disconnect_by_data(view_, this);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view_);
    if (content) g_signal_handlers_disconnect_by_data(content, this);
    g_object_unref(view_);
  }
}

void WebPage::deliver(const std::string& event, const std::string& payload_json) {
  // The event's name and JSON travel as arguments of a fixed function body, never as
  // script text, so no payload can change what runs in the page.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&args, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  webkit_web_view_call_async_javascript_function(
      view_, "if (typeof window.__kvEvent === 'function') window.__kvEvent(event, payload);", -1,
      g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
}

gboolean WebPage::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
  auto* self = static_cast<WebPage*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // only what navigation already allowed
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  NavigationRequest r;
  r.uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  r.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  r.link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  r.mouse_button = webkit_navigation_action_get_mouse_button(action);
  guint mods = webkit_navigation_action_get_modifiers(action);
  r.ctrl = mods & GDK_CONTROL_MASK;
  r.shift = mods & GDK_SHIFT_MASK;
  r.meta = mods & (GDK_META_MASK | GDK_SUPER_MASK);
  r.alt = mods & GDK_MOD1_MASK;
  switch (decide_navigation(r)) {
    case NavigationDecision::Allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationDecision::OpenExternally:
      webkit_policy_decision_ignore(decision);
      if (self->hooks_.open_external) {
        Status s = self->hooks_.open_external(r.uri);
        if (!s) log::warn(kTarget, "could not open the link", {log::display("error", s.error())});
      }
      break;
    case NavigationDecision::Refuse:
      webkit_policy_decision_ignore(decision);
      log::warn(kTarget, "refused a navigation away from the app", {log::str("uri", r.uri)});
      break;
  }
  return TRUE;
}

gboolean WebPage::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
  auto* self = static_cast<WebPage*>(data);
  // Only the app's own page may reach the commands.
  const char* uri = webkit_web_view_get_uri(self->view_);
  if (!uri || !app_path_of(uri)) {
    webkit_script_message_reply_return_error_message(reply, "commands are not available to this page");
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "invalid command message");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  Result<BridgeCall> call = parse_bridge_message(text);
  g_free(text);
  if (!call) {
    webkit_script_message_reply_return_error_message(reply, call.error().c_str());
    return TRUE;
  }
  auto pending = std::make_shared<PendingReply>(self->main_, reply, jsc_value_get_context(value));
  Invocation inv;
  inv.name = call->name;
  inv.args = std::move(call->args);
  inv.window = "main";
  inv.respond = [pending](Result<json> answer) { pending->answer(std::move(answer)); };
  bool handled = false;
  self->main_.run_guarded([&] { handled = self->hooks_.invoke && self->hooks_.invoke(inv); });
  if (!handled) {
    pending->answer(err(self->hooks_.not_found ? self->hooks_.not_found(inv.name)
                                               : "Command " + inv.name + " not found"));
  }
  return TRUE;
}

void WebPage::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<WebPage*>(data);
  if (event == WEBKIT_LOAD_STARTED) self->ready_ = false;
  if (event == WEBKIT_LOAD_FINISHED) {
    self->ready_ = true;
    self->loaded_at_ = std::chrono::steady_clock::now();
    if (self->hooks_.on_ready) self->hooks_.on_ready();
  }
}

gboolean WebPage::on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<WebPage*>(data);
  self->ready_ = false;
  // A page that stayed up a minute starts its count over; one that keeps dying is loaded
  // again later each time (1 s, 2 s, 4 s ... up to a minute), never given up on.
  using namespace std::chrono;
  if (self->loaded_at_ && steady_clock::now() - *self->loaded_at_ > minutes(1)) self->reloads_ = 0;
  self->loaded_at_.reset();
  const auto delay_ms = static_cast<unsigned>(retry_delay(self->reloads_).count());
  ++self->reloads_;
  log::error(kTarget, "the page's web process ended; loading the page again",
             {log::num("reason", static_cast<int>(reason)), log::num("attempt", self->reloads_),
              log::num("delay_ms", delay_ms)});
  if (self->reload_source_) g_source_remove(self->reload_source_);
  self->reload_source_ = g_timeout_add(
      delay_ms,
      [](gpointer data) -> gboolean {
        auto* page = static_cast<WebPage*>(data);
        page->reload_source_ = 0;
        page->load_again();
        return G_SOURCE_REMOVE;
      },
      self);
  return FALSE;
}

void WebPage::on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* self = static_cast<WebPage*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  std::optional<std::string> section = uri ? app_section_of(uri) : std::nullopt;
  if (!section || section == self->section_) return;
  self->section_ = section;
  if (self->hooks_.on_section) self->main_.run_guarded([&] { self->hooks_.on_section(*section); });
}

// WebKit forgets the page's address with its web process: the page comes back on the
// section it last named.
void WebPage::load_again() { webkit_web_view_load_uri(view_, app_url_for_section(section_).c_str()); }

void WebPage::read_section(std::function<void(std::optional<std::string>)> done) { done(section_); }

}  // namespace kv::platform::gtk
