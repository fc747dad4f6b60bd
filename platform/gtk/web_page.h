// The main window's web view: the page served from the compiled-in assets over the
// app's scheme, the navigation policy, and the page's command and event channel.
// Made only when the window is first shown (a web view costs hundreds of MB across
// its processes). Every method runs on the main thread.
//
// When its web process ends the page is loaded again on the section its address last
// named: at once, then after 1, 2, 4 ... 60 s while it keeps dying (backoff.h).
//
// The view has a WebKit web context of its own whose local storage and cache live in the
// folder it is given (the agent gives ~/.kestrelon/webview/, made 0700). The view draws
// on the CPU (no hardware acceleration): without a GPU, a new profile's first frame would
// otherwise wait for the software GL driver to compile its shaders.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kv/platform/assets.h"
#include "kv/platform/shell.h"
#include "main_thread.h"

namespace kv::platform::gtk {

struct PageHooks {
  // The shell's command handler; false for a name it does not know.
  std::function<bool(Invocation&)> invoke;
  // The answer to a name the handler does not know.
  std::function<std::string(std::string_view)> not_found;
  std::function<Status(std::string_view)> open_external;
  // The page has loaded and can take events.
  std::function<void()> on_ready;
  // The page's address names another section (the page changed section).
  std::function<void(const std::string&)> on_section;
};

struct PageOptions {
  const AssetTable* assets = nullptr;
  bool devtools = false;
  // The web context's local storage and cache folder; empty: WebKit's defaults.
  std::filesystem::path data_dir;
  // The view may be driven by WebKitWebDriver (builds made for testing only).
  bool automation = false;
  // The section the page opens on, in the address it is loaded with.
  std::optional<std::string> section;
};

class WebPage {
 public:
  ~WebPage();

  // An error when WebKit cannot make the view.
  static Result<std::unique_ptr<WebPage>> create(MainThread& main, const PageOptions& options, PageHooks hooks);

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  WebKitWebView* view() const { return view_; }
  bool ready() const { return ready_; }
  // Delivers one event as JSON text to the page's listeners.
  void deliver(const std::string& event, const std::string& payload_json);
  // The section the page shows, as the address the page keeps on it last named it (at
  // once, also while the page is loaded again); nullopt when no address named one.
  void read_section(std::function<void(std::optional<std::string>)> done);

 private:
  WebPage(MainThread& main, PageHooks hooks) : main_(main), hooks_(std::move(hooks)) {}

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
  static void on_uri_changed(WebKitWebView*, GParamSpec*, gpointer);

  void load_again();

  MainThread& main_;
  PageHooks hooks_;
  WebKitWebView* view_ = nullptr;  // owned by the window once packed; we hold a ref
  bool ready_ = false;
  // Loads of the page after its web process ended, one after another; the count starts
  // over once a page has stayed up for a while.
  unsigned reloads_ = 0;
  std::optional<std::chrono::steady_clock::time_point> loaded_at_;
  guint reload_source_ = 0;
  // The section the page's address last named (or the one it was opened on).
  std::optional<std::string> section_;
};

// Where WebKit's helper processes should be; empty when they are all there.
std::string missing_web_runtime();

// Lets WebKitWebDriver start a session on the page's web context; each session gets the
// view that `view_for_session` gives (the main window's, shown). Does nothing in a
// build not made for testing, which has no automation at all.
void allow_automation(const PageOptions& options, std::string app_name,
                      std::function<WebKitWebView*()> view_for_session);

}  // namespace kv::platform::gtk
