// The tray icon on a private session bus, seen the way a tray host sees it: a stand-in
// watcher (sni_watcher.py, run with Debian's python3) takes the registrations, and a
// client connection of the test's own reads properties, the menu layout and signals
// and sends clicks.
#include "status_notifier.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "kv/process.h"
#include "session_bus.h"
#include "kv_test_paths.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;
using testing::PrivateSessionBus;

const std::string kSource = KV_SOURCE_DIR;

// Reads a fixture file whole, in binary mode; if the file cannot be opened, the stream yields
// nothing and the result is an empty string.
std::string fixture(const char* name) {
  std::ifstream in(kSource + "/platform/tests/fixtures/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (as a guard against a hang, not as a measure) until `ok` holds.
template <class F>
bool eventually(F ok, std::chrono::milliseconds limit = 5000ms) {
  // The deadline is fixed once, up front; the condition is then polled every 10 ms until it holds
  // or the deadline passes.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts as met.
  return ok();
}

// GLib's default main context run on a thread of its own, as the GTK loop runs it in
// the agent: the item is made there and its handlers run there.
class DefaultLoop {
 public:
  // Creates a loop on the global default context (the nullptr) and runs it on its own thread, then
  // waits up to five seconds for it to report running. Work queued with run() goes through an idle
  // source on that same context.
  DefaultLoop() {
    loop_ = g_main_loop_new(nullptr, FALSE);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
    eventually([&] { return g_main_loop_is_running(loop_); });
  }
  ~DefaultLoop() {
    // Quitting goes through run(), so it happens on the loop thread after any work queued before
    // it; join then waits for g_main_loop_run to return before the loop is unreferenced.
    run([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
  }
  // Runs `fn` on the loop thread and waits for it.
  template <class F>
  auto run(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    // The task lives on this stack frame and its address is handed to GLib; that holds only
    // because done.get() below blocks until the idle callback has run the task. An exception
    // thrown by fn is stored in the future and rethrown by get().
    std::packaged_task<R()> task(std::move(fn));
    auto done = task.get_future();
    // An idle source on the default context at default priority; the callback returns
    // G_SOURCE_REMOVE, so it runs once and is then dropped.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::packaged_task<R()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        &task, nullptr);
    // Blocks the calling thread until the loop thread has run fn, so run must not be called from
    // the loop thread itself or it would wait on itself.
    return done.get();
  }

 private:
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// The stand-in watcher as a child process; its output lines say what it saw.
class Watcher {
 public:
  Watcher() {
    // Starts the watcher script under python3; if spawning fails, child_ stays empty and ready()
    // is false.
    auto child = process::ChildProcess::spawn("/usr/bin/python3", {kSource + "/platform/tests/sni_watcher.py"});
    if (child) child_ = std::move(*child);
    // Counts as ready only once the script prints a line beginning with "ready" within the default
    // five seconds.
    ready_ = child_ && wait_line("ready");
  }
  ~Watcher() { stop(); }
  bool ready() const { return ready_; }

  // The next output line that starts with `prefix`, skipping others; empty on time-out.
  std::string next(const std::string& prefix, std::chrono::milliseconds limit = 5000ms) {
    // One deadline for the whole search, so lines that are skipped do not extend the wait.
    auto end = std::chrono::steady_clock::now() + limit;
    while (child_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      // Time used up: a time-out is reported as an empty string.
      if (left.count() <= 0) return "";
      // Waits at most the time that is left; an empty result from next_event ends the search with
      // "".
      auto e = child_->next_event(left);
      if (!e) return "";
      // Only the child's stdout lines are matched; every other kind of event is skipped.
      if (e->kind != process::ChildEvent::Kind::Stdout) continue;
      std::string line = e->text;
      while (!line.empty() && line.back() == '\n') line.pop_back();
      // rfind(prefix, 0) == 0 is a starts-with test: "unregistered X" does not match the prefix
      // "registered", while "registered X" does.
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return "";
  }
  bool wait_line(const std::string& prefix) { return !next(prefix).empty(); }

  void stop() {
    // Calling stop twice, or on a watcher that never spawned, does nothing, because child_ is
    // reset at the end.
    if (!child_) return;
    ::kill(child_->pid(), SIGTERM);
    // After SIGTERM, drains events (each wait up to five seconds) until next_event returns
    // nothing, and only then drops the child.
    while (child_->next_event(5000ms)) {
    }
    child_.reset();
  }

 private:
  std::unique_ptr<process::ChildProcess> child_;
  bool ready_ = false;
};

// A tray host's own connection: calls to the item and the item's signals.
class Host {
 public:
  // Opens a second, separate connection to the given bus address with a GMainContext of its own,
  // so the host's signal callbacks run on this object's thread and not on the loop that runs the
  // item.
  explicit Host(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // MESSAGE_BUS_CONNECTION has GDBus register with the bus and take a unique name. On failure
    // conn_ stays null, no thread starts, and connected() is false.
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!conn_) return;
    // A subscription's callback is delivered on the context that is thread-default when it is
    // made, so this object's context is pushed around both subscriptions; without the push they
    // would fire on the global default context.
    g_main_context_push_thread_default(context_);
    // Records every signal, from any sender, on interface org.kde.StatusNotifierItem at path
    // /StatusNotifierItem, by member name alone.
    g_dbus_connection_signal_subscribe(
        conn_, nullptr, "org.kde.StatusNotifierItem", nullptr, "/StatusNotifierItem", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*, gpointer self) {
          auto* h = static_cast<Host*>(self);
          // The callback runs on the host thread while tests read signals_ from the test thread,
          // so every access takes mu_.
          std::lock_guard l(h->mu_);
          h->signals_.push_back(name);
        },
        this, nullptr);
    g_dbus_connection_signal_subscribe(
        conn_, nullptr, "com.canonical.dbusmenu", nullptr, "/MenuBar", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*, gpointer self) {
          auto* h = static_cast<Host*>(self);
          std::lock_guard l(h->mu_);
          // Menu signals get the prefix "menu ", for example "menu LayoutUpdated", so signal_count
          // can tell them apart from the item's own signals.
          h->signals_.push_back(std::string("menu ") + name);
        },
        this, nullptr);
    g_main_context_pop_thread_default(context_);
    // The loop runs with this object's context as thread-default for the whole run, so sources
    // made there attach to it.
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~Host() {
    if (thread_.joinable()) {
      while (!g_main_loop_is_running(loop_)) std::this_thread::sleep_for(1ms);
      g_main_loop_quit(loop_);
      thread_.join();
    }
    if (conn_) g_object_unref(conn_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool connected() const { return conn_ != nullptr; }

  // One call, waited for; nullptr (and the error text in `error`) when it fails.
  GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args,
                 const char* reply_type, std::string* error = nullptr) {
    GError* e = nullptr;
    // Blocks for the reply with a five-second timeout. When reply_type is given, a reply of any
    // other type also fails the call.
    GVariant* r = g_dbus_connection_call_sync(conn_, dest.c_str(), path, iface, method, args,
                                              reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    // The error text is copied out before the GError is freed. "failed" stands in only when no
    // GError was set.
    if (!r && error) *error = e ? e->message : "failed";
    g_clear_error(&e);
    // The caller owns a non-null reply and must unreference it.
    return r;
  }

  // A property of the item, or nullptr.
  GVariant* property(const std::string& dest, const char* name) {
    // Properties.Get on the item's interface; the reply is a one-element tuple that holds the
    // value boxed in a variant.
    GVariant* r = call(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
    if (!r) return nullptr;
    GVariant* v = nullptr;
    // v receives its own reference to the boxed value, so the reply r can be dropped at once.
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  std::string string_property(const std::string& dest, const char* name) {
    GVariant* v = property(dest, name);
    if (!v) return "<none>";
    std::string out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)) {
      out = g_variant_get_string(v, nullptr);
    } else {
      gchar* printed = g_variant_print(v, FALSE);  // ours to free (LeakSanitizer found it)
      out = printed;
      g_free(printed);
    }
    g_variant_unref(v);
    return out;
  }
  std::string tooltip(const std::string& dest) {
    // The whole tooltip tuple (icon name, icon pixmaps, title, description) is printed as one
    // string, for example "('', [], 'Kestrelon Vantle', '')".
    GVariant* v = property(dest, "ToolTip");
    if (!v) return "<none>";
    gchar* printed = g_variant_print(v, FALSE);
    std::string out = printed;
    g_free(printed);
    g_variant_unref(v);
    return out;
  }

  // One top-level menu entry flattened to the properties the tests compare; defaulted == lets
  // whole vectors be compared.
  struct Entry {
    int id = 0;
    std::string type;  // "" or "separator"
    std::string label;
    // Stays true when the entry carries no "enabled" property; only an explicit false turns it
    // off.
    bool enabled = true;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> layout(const std::string& dest) {
    std::vector<Entry> out;
    // GetLayout from root id 0, with depth -1 for all levels and an empty property list for all
    // properties. The reply is (revision, (id, properties, children)).
    GVariant* r = call(dest, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    if (!r) return out;
    // Child 1 of the reply is the root node, and child 2 of the root is its children, each of them
    // boxed in a variant.
    GVariant* root = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Entry e;
      GVariant* props = nullptr;
      // Passing nullptr for the trailing av skips the entry's own children, so only direct
      // children of the root are read.
      g_variant_get(child, "(i@a{sv}av)", &e.id, &props, nullptr);
      const gchar* s = nullptr;
      // "&s" borrows the string from props, so it is copied into the Entry before props is
      // unreferenced below.
      if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
      if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
      gboolean enabled = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &enabled)) e.enabled = enabled;
      out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(r);
    return out;
  }
  // A host's click on a menu entry.
  bool click(const std::string& dest, int id) {
    // A dbusmenu Event with the entry id, the event name "clicked", int32 0 as data and timestamp
    // 0; no reply type is checked, and any reply counts as success.
    GVariant* r = call(dest, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }
  bool item_method(const std::string& dest, const char* method, GVariant* args) {
    // Calls any method of the item's interface with the given arguments; true when a reply came
    // back.
    GVariant* r = call(dest, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, args, nullptr);
    if (r) g_variant_unref(r);
    return r != nullptr;
  }
  bool name_has_owner(const std::string& name) {
    // Asks the bus daemon whether any connection owns the name; a failed call is reported as
    // false.
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name.c_str()), "(b)");
    if (!r) return false;
    gboolean has = FALSE;
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
    return has;
  }
  std::vector<std::string> registered() {
    std::vector<std::string> out;
    // Reads the watcher's RegisteredStatusNotifierItems. When no watcher owns its name the call
    // fails and the list is empty.
    GVariant* r = call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                       "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"),
                       "(v)");
    if (!r) return out;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    gsize n = 0;
    // g_variant_get_strv returns a new array of pointers into v, so only the array itself is freed
    // with g_free, and that happens before v is unreferenced.
    const gchar** names = g_variant_get_strv(v, &n);
    for (gsize i = 0; i < n; ++i) out.emplace_back(names[i]);
    g_free(names);
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }
  int signal_count(const std::string& name) {
    std::lock_guard l(mu_);
    // Counts exact matches only, so menu signals must be asked for with their "menu " prefix.
    return static_cast<int>(std::count(signals_.begin(), signals_.end(), name));
  }
  // Every signal of the item and its menu so far ("menu " before the menu's).
  std::vector<std::string> signals() {
    std::lock_guard l(mu_);
    return signals_;
  }

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  std::thread thread_;
  // Guards signals_, which the host thread writes and the test thread reads.
  std::mutex mu_;
  std::vector<std::string> signals_;
};

// Eight entries: the disabled status line at index 0, toggle at 2, open at 4, updates at 5 and
// Quit at 7, with separators at 1, 3 and 6. The tests index the exported layout by these
// positions.
std::vector<MenuEntry> agent_menu() {
  using K = MenuEntry::Kind;
  return {{K::Item, "status", "Protection: \u2026", false}, {K::Separator, "", "", true},
          {K::Item, "toggle", "Turn protection on", true},  {K::Separator, "", "", true},
          {K::Item, "open", "Open Kestrelon", true},         {K::Item, "updates", "Check for updates", true},
          {K::Separator, "", "", true},                     {K::Quit, "", "Quit Kestrelon", true}};
}

// What the item's handlers were called with, in order.
struct Clicks {
  // Guards both seen and thread, since the handlers run on the loop thread and the test thread
  // reads them.
  std::mutex mu;
  std::vector<std::string> seen;
  std::thread::id thread;
  void add(std::string what) {
    std::lock_guard l(mu);
    seen.push_back(std::move(what));
    // Keeps the thread of the latest handler call, which a test compares with the loop thread.
    thread = std::this_thread::get_id();
  }
  std::vector<std::string> get() {
    std::lock_guard l(mu);
    return seen;
  }
};

// The bus name the item is expected to take: the process id and the suffix -1, for example
// org.kde.StatusNotifierItem-4242-1 for pid 4242.
const std::string kItemName = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";

// Each test gets its own private bus and its own default loop. The item is made and destroyed on
// the loop thread.
struct Item : ::testing::Test {
  PrivateSessionBus bus;
  std::unique_ptr<DefaultLoop> loop;
  Clicks clicks;
  std::unique_ptr<StatusNotifierItem> item;

  void SetUp() override {
    ASSERT_TRUE(bus.running());
    loop = std::make_unique<DefaultLoop>();
  }
  void TearDown() override {
    // The item is destroyed on the loop thread, where it was made, before the loop goes away;
    // after loop.reset() there would be no thread left for run() to use.
    if (item) loop->run([&] { item.reset(); });
    loop.reset();
  }

  // Builds the item from the fixture icon and agent_menu, recording every handler call in clicks.
  // A failed decode only adds an EXPECT failure and leaves the icon without images.
  Result<std::unique_ptr<StatusNotifierItem>> make() {
    Result<ArgbImage> icon = decode_png_argb(fixture("argb-2x1.png"));
    EXPECT_TRUE(icon.ok());
    StatusNotifierSpec spec;
    spec.id = "quessel";
    spec.title = "Kestrelon Vantle";
    spec.tooltip = "Kestrelon Vantle";
    if (icon) spec.icon.images.push_back(*icon);
    spec.menu = agent_menu();
    StatusNotifierHandlers h;
    h.on_menu = [this](const std::string& id) { clicks.add("menu " + id); };
    h.on_activate = [this] { clicks.add("activate"); };
    h.on_quit = [this] { clicks.add("quit"); };
    // The lambda captures spec and h by reference; that holds because run blocks until create has
    // returned on the loop thread.
    return loop->run([&] { return StatusNotifierItem::create(spec, h); });
  }
};

TEST(DecodePngArgb, GivesNetworkOrderArgbAndRefusesWhatIsNoImage) {
  Result<ArgbImage> image = decode_png_argb(fixture("argb-2x1.png"));
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(image->height, 1);
  // RGBA 11 22 33 44 and AA BB CC FF become A R G B.
  EXPECT_EQ(image->pixels, std::string("\x44\x11\x22\x33\xFF\xAA\xBB\xCC", 8));

  // An empty string, plain text and the first 40 bytes of the valid PNG (a truncated file) must
  // each fail with the same message.
  for (std::string bad : {std::string(), std::string("not a png"), fixture("argb-2x1.png").substr(0, 40)}) {
    Result<ArgbImage> r = decode_png_argb(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("cannot decode the tray icon"), std::string::npos) << r.error();
  }
}

TEST_F(Item, RegistersOnceAndShowsItsProperties) {
  Watcher watcher;
  ASSERT_TRUE(watcher.ready());
  Host host(bus.address());
  ASSERT_TRUE(host.connected());
  auto made = make();
  ASSERT_TRUE(made.ok()) << made.error();
  item = std::move(*made);
  // The watcher was started before the item was made, so the item sees a host at creation.
  EXPECT_TRUE(item->host_present());
  EXPECT_EQ(item->bus_name(), kItemName);
  // The watcher's line must begin with the item's name followed by " :".
  EXPECT_EQ(watcher.next("registered").rfind("registered " + kItemName + " :", 0), 0u);
  // Nothing further that starts with "registered" may arrive within 500 ms.
  EXPECT_EQ(watcher.next("registered", 500ms), "") << "a second registration";
  EXPECT_EQ(host.registered(), std::vector<std::string>{kItemName});

  EXPECT_EQ(host.string_property(kItemName, "Category"), "ApplicationStatus");
  EXPECT_EQ(host.string_property(kItemName, "Id"), "quessel");
  EXPECT_EQ(host.string_property(kItemName, "Title"), "Kestrelon Vantle");
  EXPECT_EQ(host.string_property(kItemName, "Status"), "Active");
  // ItemIsMenu is a boolean, so string_property returns its printed form, "false".
  EXPECT_EQ(host.string_property(kItemName, "ItemIsMenu"), "false");
  EXPECT_EQ(host.string_property(kItemName, "Menu"), "/MenuBar");
  EXPECT_EQ(host.tooltip(kItemName), "('', [], 'Kestrelon Vantle', '')");
  // One image, its pixels as ARGB in network byte order.
  EXPECT_EQ(host.string_property(kItemName, "IconPixmap"),
            "[(2, 1, [0x44, 0x11, 0x22, 0x33, 0xff, 0xaa, 0xbb, 0xcc])]");
}

TEST_F(Item, MenuLayoutClicksAndActivation) {
  Host host(bus.address());
  auto made = make();
  ASSERT_TRUE(made.ok()) << made.error();
  item = std::move(*made);
  std::vector<Host::Entry> menu;
  // Polled until the layout holds all eight entries, instead of assuming they are there as soon as
  // create returns.
  ASSERT_TRUE(eventually([&] { return (menu = host.layout(kItemName)).size() == 8; }));
  std::vector<std::pair<std::string, std::string>> shown;  // type, label
  // Each entry becomes (type, label), with " (disabled)" appended to a disabled entry's label so
  // both facts are compared at once.
  for (const auto& e : menu) shown.emplace_back(e.type, e.label + (e.enabled ? "" : " (disabled)"));
  std::vector<std::pair<std::string, std::string>> expected = {
      {"", "Protection: \u2026 (disabled)"}, {"separator", ""}, {"", "Turn protection on"}, {"separator", ""},
      {"", "Open Kestrelon"}, {"", "Check for updates"}, {"separator", ""}, {"", "Quit Kestrelon"}};
  EXPECT_EQ(shown, expected);

  // Each click names the item by its id, on the loop thread. A disabled item's click
  // arrives too: refusing it is the caller's business.
  ASSERT_TRUE(host.click(kItemName, menu[2].id));
  ASSERT_TRUE(host.click(kItemName, menu[0].id));
  ASSERT_TRUE(host.click(kItemName, menu[5].id));
  ASSERT_TRUE(host.click(kItemName, menu[7].id));
  ASSERT_TRUE(host.item_method(kItemName, "Activate", g_variant_new("(ii)", 10, 20)));
  // Gestures that mean nothing here are answered and ignored.
  ASSERT_TRUE(host.item_method(kItemName, "SecondaryActivate", g_variant_new("(ii)", 1, 2)));
  ASSERT_TRUE(host.item_method(kItemName, "ContextMenu", g_variant_new("(ii)", 1, 2)));
  ASSERT_TRUE(host.item_method(kItemName, "Scroll", g_variant_new("(is)", 3, "vertical")));
  // Only five records are expected: SecondaryActivate, ContextMenu and Scroll must add nothing,
  // and Quit is reported as "quit" and not as a menu id.
  std::vector<std::string> want = {"menu toggle", "menu status", "menu updates", "quit", "activate"};
  EXPECT_TRUE(eventually([&] { return clicks.get().size() >= want.size(); }));
  // After the expected count has arrived, a further 200 ms gives any extra call time to show up
  // before the exact comparison.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(clicks.get(), want);
  // The loop thread's id is read on the loop itself and compared with the thread of the last
  // handler call.
  std::thread::id loop_thread = loop->run([] { return std::this_thread::get_id(); });
  std::lock_guard l(clicks.mu);
  EXPECT_EQ(clicks.thread, loop_thread);
}

TEST_F(Item, ChangesReachTheHost) {
  Host host(bus.address());
  auto made = make();
  ASSERT_TRUE(made.ok()) << made.error();
  item = std::move(*made);
  ASSERT_TRUE(eventually([&] { return host.layout(kItemName).size() == 8; }));

  Result<ArgbImage> icon = decode_png_argb(fixture("argb-2x1.png"));
  ASSERT_TRUE(icon.ok());
  // New pixels of the same size: 2 × 1 pixels × 4 bytes = 8 bytes.
  icon->pixels = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  loop->run([&] {
    item->set_tooltip("Kestrelon Vantle \u2014 Protected");
    item->set_icon(ItemIcon{"", {*icon}});
    EXPECT_TRUE(item->set_item_text("toggle", "Connecting\u2026").ok());
    EXPECT_TRUE(item->set_item_enabled("toggle", false).ok());
    EXPECT_TRUE(item->set_item_enabled("status", true).ok());
    // An id that is not in the menu is refused.
    EXPECT_FALSE(item->set_item_text("nothing", "x").ok());
    return 0;
  });
  // Exactly one NewToolTip and one NewIcon for one change of each.
  EXPECT_TRUE(eventually([&] { return host.signal_count("NewToolTip") == 1 && host.signal_count("NewIcon") == 1; }));
  EXPECT_EQ(host.tooltip(kItemName), "('', [], 'Kestrelon Vantle \u2014 Protected', '')");
  EXPECT_EQ(host.string_property(kItemName, "IconPixmap"),
            "[(2, 1, [0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08])]");
  std::vector<Host::Entry> menu;
  EXPECT_TRUE(eventually([&] {
    menu = host.layout(kItemName);
    return menu.size() == 8 && menu[2].label == "Connecting\u2026" && !menu[2].enabled && menu[0].enabled;
  }));
}

// The icon in every size it was drawn for, and the symbolic icon a host may show
// instead, found by name under the item's own theme path.
TEST_F(Item, IconInSeveralSizesAndByNameUnderItsThemePath) {
  Host host(bus.address());
  ItemIcon icon;
  icon.name = "kestrelon-protected-symbolic";
  // Two square images of sizes 1 and 2, each 4·size·size bytes filled with the byte value size: 4
  // bytes of 0x01 and 16 bytes of 0x02.
  for (int size : {1, 2}) icon.images.push_back(ArgbImage{size, size, std::string(4u * size * size, char(size))});
  StatusNotifierSpec spec;
  spec.id = "quessel";
  spec.icon = icon;
  spec.icon_theme_path = "/home/u/.kestrelon/icons";
  spec.menu = agent_menu();
  // Created with empty handlers; this test makes no clicks.
  auto made = loop->run([&] { return StatusNotifierItem::create(spec, {}); });
  ASSERT_TRUE(made.ok()) << made.error();
  item = std::move(*made);
  EXPECT_EQ(host.string_property(kItemName, "IconPixmap"),
            "[(1, 1, [0x01, 0x01, 0x01, 0x01]), (2, 2, [0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, "
            "0x02, 0x02, 0x02, 0x02, 0x02, 0x02])]");
  EXPECT_EQ(host.string_property(kItemName, "IconName"), "kestrelon-protected-symbolic");
  EXPECT_EQ(host.string_property(kItemName, "IconThemePath"), "/home/u/.kestrelon/icons");
  // Only the name changes while the images stay the same, and that alone must still send one
  // NewIcon.
  icon.name = "kestrelon-not-protected-symbolic";
  loop->run([&] {
    item->set_icon(icon);
    return 0;
  });
  EXPECT_TRUE(eventually([&] { return host.signal_count("NewIcon") == 1; }));
  EXPECT_EQ(host.string_property(kItemName, "IconName"), "kestrelon-not-protected-symbolic");
}

// A caller that sets the same display over and over (the status monitor, every few
// seconds) sends the host nothing; each real change sends one signal.
TEST_F(Item, UnchangedValuesSendNoSignals) {
  Host host(bus.address());
  auto made = make();
  ASSERT_TRUE(made.ok()) << made.error();
  item = std::move(*made);
  ASSERT_TRUE(eventually([&] { return host.layout(kItemName).size() == 8; }));
  Result<ArgbImage> image = decode_png_argb(fixture("argb-2x1.png"));
  ASSERT_TRUE(image.ok());
  // Sets the whole display on the loop thread in one run: tooltip, two labels, two enabled flags
  // and the icon.
  auto show = [&](const char* tooltip, const char* status, const char* toggle, bool toggle_enabled) {
    loop->run([&] {
      item->set_tooltip(tooltip);
      EXPECT_TRUE(item->set_item_text("status", status).ok());
      EXPECT_TRUE(item->set_item_text("toggle", toggle).ok());
      EXPECT_TRUE(item->set_item_enabled("toggle", toggle_enabled).ok());
      EXPECT_TRUE(item->set_item_enabled("status", false).ok());
      item->set_icon(ItemIcon{"", {*image}});  // the image it was made with
      return 0;
    });
  };
  // Waits until the signals sent by exporting the menu have arrived, so the snapshot below holds
  // all of them.
  std::this_thread::sleep_for(300ms);
  const std::vector<std::string> at_start = host.signals();  // what exporting the menu sent
  show("Kestrelon Vantle", "Protection: \u2026", "Turn protection on", true);  // as built
  for (int turn = 0; turn < 10; ++turn) {
    show("Kestrelon Vantle", "Protection: \u2026", "Turn protection on", true);
    std::this_thread::sleep_for(50ms);  // a quiet half second, with the bus's batching in it
  }
  EXPECT_EQ(host.signals(), at_start) << "signals while nothing changed";

  // The tooltip and the status label change; the toggle label, every flag and the icon stay as
  // they were.
  show("Kestrelon Vantle \u2014 Off", "Protection: Off", "Turn protection on", true);
  // One NewToolTip plus at least one further signal, which the last check below shows is not
  // LayoutUpdated.
  EXPECT_TRUE(eventually([&] { return host.signal_count("NewToolTip") == 1 && host.signals().size() >= 2; }));
  std::this_thread::sleep_for(300ms);
  const std::vector<std::string> after_change = host.signals();
  for (int turn = 0; turn < 10; ++turn) {
    show("Kestrelon Vantle \u2014 Off", "Protection: Off", "Turn protection on", true);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(host.signals(), after_change);
  EXPECT_EQ(host.signal_count("NewToolTip"), 1);
  // The icon was set to the same image every time, so NewIcon never fires.
  EXPECT_EQ(host.signal_count("NewIcon"), 0);
  EXPECT_EQ(host.signal_count("menu LayoutUpdated"), std::count(at_start.begin(), at_start.end(), "menu LayoutUpdated"));
}

TEST_F(Item, AWatcherThatStartsLateOrRestartsGetsTheItem) {
  Host host(bus.address());
  auto made = make();
  ASSERT_TRUE(made.ok()) << made.error();
  item = std::move(*made);
  // No watcher is running yet, so the item starts without a host.
  EXPECT_FALSE(item->host_present());
  {
    // This watcher is stopped with SIGTERM at the end of the block; the next one must receive the
    // registration again.
    Watcher late;
    ASSERT_TRUE(late.ready());
    EXPECT_EQ(late.next("registered").rfind("registered " + kItemName + " ", 0), 0u);
  }
  Watcher restarted;
  ASSERT_TRUE(restarted.ready());
  EXPECT_EQ(restarted.next("registered").rfind("registered " + kItemName + " ", 0), 0u);
  EXPECT_EQ(host.registered(), std::vector<std::string>{kItemName});
}

TEST_F(Item, RemovalFromAnotherThreadTakesItOffTheBus) {
  Watcher watcher;
  ASSERT_TRUE(watcher.ready());
  Host host(bus.address());
  auto made = make();
  ASSERT_TRUE(made.ok()) << made.error();
  item = std::move(*made);
  ASSERT_FALSE(watcher.next("registered").empty());
  // remove() is called from a fresh thread, not from the loop thread that made the item.
  std::thread([&] { item->remove(); }).join();
  EXPECT_EQ(watcher.next("unregistered"), "unregistered " + kItemName);
  EXPECT_FALSE(host.name_has_owner(kItemName));
  EXPECT_TRUE(host.registered().empty());
  // The object is gone from the item's connection too, not only its name.
  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(own, nullptr);
  std::string unique = g_dbus_connection_get_unique_name(own);
  g_object_unref(own);
  std::string error;
  EXPECT_EQ(host.call(unique, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), "(v)", &error),
            nullptr);
  // GDBus's error text for a path that has no object exported.
  EXPECT_NE(error.find("Object does not exist"), std::string::npos) << error;
  // Later changes and a second removal do nothing.
  loop->run([&] {
    item->set_tooltip("after");
    item->remove();
    return 0;
  });
  // Gives any stray NewToolTip time to arrive before checking that none came.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host.signal_count("NewToolTip"), 0);
}

TEST(ItemWithoutBus, CannotBeCreated) {
  // Points the session bus at a socket path that does not exist; the variable is restored when
  // no_bus goes out of scope.
  kv::testing::ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kv-no-bus");
  // The loop is made after the environment change, so create runs with the unusable address.
  DefaultLoop loop;
  auto made = loop.run([] {
    StatusNotifierSpec spec;
    spec.id = "quessel";
    return StatusNotifierItem::create(spec, {});
  });
  ASSERT_FALSE(made.ok());
  EXPECT_NE(made.error().find("no session bus for the tray icon"), std::string::npos) << made.error();
}

}  // namespace
}  // namespace kv::platform
