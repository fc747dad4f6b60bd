/*
 * Tests desktop notifications. The text tests check that summary and body are flattened to one
 * line and that the body is escaped only for servers that advertise body-markup. desktop_notify is
 * run against a notification server that this file starts on a private session bus. That server
 * forks dbus-daemon, reads its address from a pipe, points DBUS_SESSION_BUS_ADDRESS at it, and
 * serves the Notifications interface from its own thread and GLib context. It records every
 * summary and body it receives under a mutex.
 */
#include "kv/platform/notify.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kv/testing/forked_child.h"
#include "kv/testing/scoped_env.h"

namespace kv::platform {
namespace {

// \n, \r\n and U+2028 each become one space, so "A & B\nC" is sent as "A & B C"; the summary is
// never escaped.
TEST(NotificationText, OneLinePlainSummaryBodyEscapedOnlyForMarkupServers) {
  struct Case {
    const char* title;
    const char* body;
    bool markup;
    const char* summary_sent;
    const char* body_sent;
  } cases[] = {
      {"Protection stopped", "Kestrelon is not protecting you", true, "Protection stopped",
       "Kestrelon is not protecting you"},
      // The summary is plain text to every server: an apostrophe or & stays as it is.
      {"Couldn't turn protection on", "it's <off> & \"stuck\"", true, "Couldn't turn protection on",
       "it's &lt;off&gt; &amp; \"stuck\""},
      {"Couldn't turn protection on", "it's <off> & \"stuck\"", false, "Couldn't turn protection on",
       "it's <off> & \"stuck\""},
      {"A & B\nC", "proxy exited:\nbind <127.0.0.1:20000>\r\nin use", true, "A & B C",
       "proxy exited: bind &lt;127.0.0.1:20000&gt; in use"},
      {"t", "<a href=\"https://x.example\">click</a>\u2028next", false, "t",
       "<a href=\"https://x.example\">click</a> next"},
  };
  for (const Case& c : cases) {
    NotificationText t = notification_text(c.title, c.body, c.markup);
    EXPECT_EQ(t.summary, c.summary_sent);
    EXPECT_EQ(t.body, c.body_sent);
  }
}

// A private session bus with a notification server on it that records what it gets:
// desktop_notify talks to a real D-Bus peer.
class NotificationServer {
 public:
  explicit NotificationServer(bool body_markup = true) : body_markup_(body_markup) {
    int out[2];
    // Each early return leaves owned_ false, so running() reports the failure.
    if (pipe(out) != 0) return;
    const pid_t parent = getpid();
    bus_pid_ = fork();
    if (bus_pid_ == 0) {
      kv::testing::die_with_parent(parent);  // a crashed test leaves no bus behind
      dup2(out[1], 1);
      // --print-address=1 writes the bus address to fd 1, which is now the pipe.
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
      _exit(127);
    }
    close(out[1]);
    std::string address;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') address += c;
    close(out[0]);
    if (address.empty()) return;
    // This is set before the server thread connects, so the thread and desktop_notify both reach
    // this bus.
    bus_address_.emplace("DBUS_SESSION_BUS_ADDRESS", address);

    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    ready_ = false;
    thread_ = std::thread([this] { serve(); });
    std::unique_lock l(mu_);
    // The constructor waits until serve has registered the object and asked for the name, or
    // failed, so no test notifies too early.
    cv_.wait(l, [&] { return ready_; });
  }
  ~NotificationServer() {
    // The serving thread is stopped and joined before the bus process is killed.
    if (loop_) {
      g_main_loop_quit(loop_);
      thread_.join();
      g_main_loop_unref(loop_);
      g_main_context_unref(context_);
    }
    if (bus_pid_ > 0) {
      kill(bus_pid_, SIGTERM);
      waitpid(bus_pid_, nullptr, 0);
    }
  }
  bool running() const { return owned_; }
  std::vector<std::pair<std::string, std::string>> received() {
    std::lock_guard l(mu_);
    return received_;
  }

 private:
  std::optional<kv::testing::ScopedEnv> bus_address_;
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
      "<arg type='u' direction='out'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
      "</interface></node>";

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self_ptr) {
    auto* self = static_cast<NotificationServer*>(self_ptr);
    std::string m = method;
    if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      // &s borrows the strings from params. The nullptr arguments skip the array, the dictionary
      // and the trailing int.
      g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr, nullptr,
                    nullptr);
      {
        std::lock_guard l(self->mu_);
        self->received_.emplace_back(summary, body);
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
    } else if (m == "GetCapabilities") {
      // Without body-markup the second entry is nullptr, so the list ends after "body".
      const gchar* caps[] = {"body", self->body_markup_ ? "body-markup" : nullptr, nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
    } else if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "test", "kv", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  void serve() {
    // The connection is made with context_ as the thread default, so its calls are dispatched by
    // loop_ on this thread.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (conn) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      // static keeps the vtable alive for as long as the object stays registered.
      static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, nullptr);
      if (r) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        // running() is true only for reply code 1 to the name request.
        owned_ = code == 1;
        g_variant_unref(r);
      }
      g_dbus_node_info_unref(info);
    } else {
      g_clear_error(&error);
    }
    {
      std::lock_guard l(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    // Without a connection serve only signals ready and returns, and the destructor's join then
    // finds the thread finished.
    if (conn) {
      g_main_loop_run(loop_);
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(context_);
  }

  bool body_markup_ = true;
  pid_t bus_pid_ = -1;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // mu_ guards ready_ and received_; owned_ is written before ready_ is set under the lock, so the
  // constructor sees it after its wait.
  bool ready_ = false;
  bool owned_ = false;
  std::vector<std::pair<std::string, std::string>> received_;
};

TEST(DesktopNotify, ReachesTheNotificationServiceAndReportsItsAbsence) {
  {
    NotificationServer server;
    ASSERT_TRUE(server.running());
    ASSERT_TRUE(desktop_notify("Kestrelon Vantle", "Couldn't turn <it> on", "line one\nline <two>"));
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, "Couldn't turn <it> on");
    // The body's newline is flattened and its angle brackets escaped because this server offers
    // body-markup.
    EXPECT_EQ(got[0].second, "line one line &lt;two&gt;");
  }
  // The bus is gone: the failure comes back as an error text, not a hang or a crash.
  Status s = desktop_notify("Kestrelon Vantle", "t", "b");
  EXPECT_FALSE(s);
  EXPECT_FALSE(s.error().empty());
}

TEST(DesktopNotify, ServerWithoutBodyMarkupGetsTheBodyAsItIs) {
  NotificationServer server(false);
  ASSERT_TRUE(server.running());
  ASSERT_TRUE(desktop_notify("Kestrelon Vantle", "Couldn't turn protection off", "a & b <c>"));
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "Couldn't turn protection off");
  EXPECT_EQ(got[0].second, "a & b <c>");
}

}  // namespace
}  // namespace kv::platform
