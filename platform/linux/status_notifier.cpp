/*
 * Publishes a tray icon on the session bus as a StatusNotifierItem, with a dbusmenu menu beside
 * it. create() builds a shared State, exports the menu and the item object, takes a pid-based bus
 * name, and watches for the tray watcher so it can register again whenever one appears. The host
 * reads properties and calls methods through the GDBus callbacks, which find the State through
 * heap-held shared_ptr copies; the setters change that State and emit change signals. remove()
 * shuts everything down once, from any thread, and leaves the menu server's release to the main
 * loop.
 */
#include "status_notifier.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "kv/log.h"

namespace kv::platform {
namespace {

// Log target passed to every log::debug and log::warn call in this file.
constexpr const char* kTarget = "quessel_shell_lib::tray";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// Calls to the bus daemon itself: it answers at once or not at all.
constexpr int kBusDaemonTimeoutMs = 5000;

// Introspection data parsed in create(); its single interface is the one registered, and each
// property named here must have a branch in on_item_property or the host gets an unknown-property
// error.
constexpr const char* kItemXml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='WindowId' type='i' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconPixmap' type='a(iiay)' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='OverlayIconName' type='s' access='read'/>"
    "<property name='OverlayIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionIconName' type='s' access='read'/>"
    "<property name='AttentionIconPixmap' type='a(iiay)' access='read'/>"
    "<property name='AttentionMovieName' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/>"
    "<arg name='y' type='i' direction='in'/></method>"
    "<method name='Scroll'><arg name='delta' type='i' direction='in'/>"
    "<arg name='orientation' type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewAttentionIcon'/>"
    "<signal name='NewOverlayIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg name='status' type='s'/></signal>"
    "</interface></node>";

// Returns the GError's message, or the fallback when there is no error or message, and always
// clears the error so it is not leaked and can be passed to the next call.
std::string take_error(GError*& error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

// An empty a(iiay) array, used for every pixmap property that has no picture.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Builds IconPixmap as one (width, height, bytes) tuple per image and skips images with a zero or
// negative size; for example 16x16 and 32x32 images give two tuples holding 1024 and 4096 bytes.
GVariant* pixmaps(const std::vector<ArgbImage>& images) {
  std::vector<GVariant*> each;
  for (const ArgbImage& image : images) {
    if (image.width <= 0 || image.height <= 0) continue;
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, image.pixels.data(), image.pixels.size(), 1);
    each.push_back(g_variant_new("(ii@ay)", image.width, image.height, bytes));
  }
  // When every image was skipped (or there were none), the reply is still a typed empty array.
  if (each.empty()) return empty_pixmaps();
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), each.data(), each.size());
}

}  // namespace

// Asks gdk-pixbuf for its PNG loader by name, so bytes in another format fail rather than load.
Result<ArgbImage> decode_png_argb(std::string_view png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  if (!loader) return err("cannot decode the tray icon: " + take_error(error, "no PNG loader"));
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error);
  // close() is needed even after a failed write, or the loader complains when freed.
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
  // The pixbuf belongs to the loader and is not unreferenced on its own; its pixels stay readable
  // until the loader is freed below.
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    std::string text = take_error(error, "not an image");
    g_object_unref(loader);
    return err("cannot decode the tray icon: " + text);
  }
  ArgbImage image;
  image.width = gdk_pixbuf_get_width(pixbuf);
  image.height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  // Rows may be padded past width times channels, so each row is located by the stride, not by the
  // width.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
  // Four bytes per pixel, counted in size_t so width times height cannot overflow int.
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 4);
  std::size_t o = 0;
  for (int y = 0; y < image.height; ++y) {
    const guchar* row = data + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < image.width; ++x) {
      const guchar* p = row + static_cast<std::size_t>(x) * channels;
      // RGBA (10, 20, 30, 40) becomes 40, 10, 20, 30; an RGB pixel with no alpha channel gets 255
      // in front.
      image.pixels[o++] = static_cast<char>(alpha ? p[3] : 0xFF);
      image.pixels[o++] = static_cast<char>(p[0]);
      image.pixels[o++] = static_cast<char>(p[1]);
      image.pixels[o++] = static_cast<char>(p[2]);
    }
  }
  g_object_unref(loader);
  return image;
}

// Keeps the PNGs' order and stops at the first one that fails, returning that error; the name is
// copied unchecked.
Result<ItemIcon> decode_tray_icon(const TrayIcon& icon) {
  ItemIcon out;
  out.name = icon.name;
  for (const std::string& png : icon.pngs) {
    Result<ArgbImage> image = decode_png_argb(png);
    if (!image) return err(image.error());
    out.images.push_back(std::move(*image));
  }
  return out;
}

// Shared by the item, the object registration, the watcher name watch and remove()'s main-loop
// callback, each through its own shared_ptr, so it lives until the last of them lets go.
struct StatusNotifierItem::State {
  StatusNotifierSpec spec;
  StatusNotifierHandlers handlers;
  std::string bus_name;
  // Set once in create() from NameHasOwner; later watcher appearances do not change it.
  bool host_present = false;

  GDBusConnection* conn = nullptr;
  // Zero means not registered, and remove() skips the matching teardown step.
  guint object_id = 0;
  guint watch_id = 0;
  bool name_owned = false;
  // Cancelled by remove() so a pending RegisterStatusNotifierItem reply ends as cancelled rather
  // than logging a warning.
  GCancellable* cancellable = nullptr;

  DbusmenuServer* server = nullptr;
  DbusmenuMenuitem* root = nullptr;
  // Only plain entries are here, not separators or Quit; the pointers hold no reference of their
  // own, because the root menu item owns the children. std::less<> allows lookup by string_view.
  std::map<std::string, DbusmenuMenuitem*, std::less<>> items;  // plain items by id

  std::mutex remove_mu;
  // Atomic so the handlers and emit() can test it without the mutex; the mutex only serializes
  // remove().
  std::atomic<bool> removed{false};

  // Runs when the last shared_ptr goes; server may already be null because remove()'s main-loop
  // callback released it.
  ~State() {
    if (root) g_object_unref(root);
    if (server) g_object_unref(server);
    if (cancellable) g_object_unref(cancellable);
    if (conn) g_object_unref(conn);
  }

  // A null destination broadcasts the signal; none carry arguments, and after remove() nothing is
  // sent.
  void emit(const char* signal) {
    if (removed.load()) return;
    g_dbus_connection_emit_signal(conn, nullptr, kItemPath, kItemInterface, signal, nullptr, nullptr);
  }

  // Tells the watcher about the item; its answer is only logged.
  void register_with_watcher() {
    if (removed.load()) return;
    // A timeout of -1 means the default, and the call never blocks the loop, whether or not the
    // watcher answers.
    g_dbus_connection_call(
        conn, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer) {
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply) {
            g_variant_unref(reply);
            log::debug(kTarget, "tray icon registered with the tray host");
          } else if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            log::warn(kTarget, "the tray host did not take the tray icon",
                      {log::display("error", take_error(error, "no answer"))});
          }
          g_clear_error(&error);
        },
        nullptr);
  }
};

namespace {

using State = StatusNotifierItem::State;

// data is the heap shared_ptr given at registration. Every method, known or not, gets an empty
// reply.
void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer data) {
  auto& state = **static_cast<std::shared_ptr<State>*>(data);
  std::string_view m = method;
  // The host's primary activation is our left click; the other gestures mean nothing
  // here (the menu is the host's to show).
  g_dbus_method_invocation_return_value(invocation, nullptr);
  // Only Activate reaches a handler, and none does after remove().
  if (m == "Activate" && !state.removed.load() && state.handlers.on_activate) state.handlers.on_activate();
}

// Reads straight from spec on each request, so the change signals only need to tell the host to
// read again.
GVariant* on_item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                           GError** error, gpointer data) {
  const State& state = **static_cast<std::shared_ptr<State>*>(data);
  std::string_view p = property;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(state.spec.id.c_str());
  if (p == "Title") return g_variant_new_string(state.spec.title.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconPixmap") return pixmaps(state.spec.icon.images);
  if (p == "IconName") return g_variant_new_string(state.spec.icon.name.c_str());
  if (p == "IconThemePath") return g_variant_new_string(state.spec.icon_theme_path.c_str());
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return empty_pixmaps();
  if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName") {
    return g_variant_new_string("");
  }
  if (p == "ToolTip") {
    // The tooltip struct is icon name, pixmaps, title, description; the spec's text goes in the
    // title.
    return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), state.spec.tooltip.c_str(), "");
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  // Any name outside the introspection list gets GDBus's unknown-property error.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// Destroy callback for each heap shared_ptr passed as user data; deleting it drops that holder's
// reference to State.
void drop_state(gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); }

// One call to the bus daemon, waited for.
Result<GVariant*> bus_daemon_call(GDBusConnection* conn, const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, G_VARIANT_TYPE(reply_type),
                                                G_DBUS_CALL_FLAGS_NONE, kBusDaemonTimeoutMs, nullptr, &error);
  if (!reply) return err(take_error(error, "the session bus did not answer"));
  return reply;
}

}  // namespace

StatusNotifierItem::StatusNotifierItem(std::shared_ptr<State> state) : state_(std::move(state)) {}

// remove() does nothing the second time, so destroying after an explicit remove() is harmless.
StatusNotifierItem::~StatusNotifierItem() { remove(); }

bool StatusNotifierItem::host_present() const { return state_->host_present; }
const std::string& StatusNotifierItem::bus_name() const { return state_->bus_name; }

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(StatusNotifierSpec spec,
                                                                       StatusNotifierHandlers handlers) {
  GError* error = nullptr;
  GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!conn) return err("no session bus for the tray icon: " + take_error(error, "not reachable"));

  auto state = std::make_shared<State>();
  state->conn = conn;
  state->cancellable = g_cancellable_new();
  state->spec = std::move(spec);
  state->handlers = std::move(handlers);
  // The name depends only on the process id: pid 4242 gives org.kde.StatusNotifierItem-4242-1.
  state->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";

  // The menu: libdbusmenu-glib exports it on the same (shared) session connection.
  state->root = dbusmenu_menuitem_new();
  for (const MenuEntry& entry : state->spec.menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.kind == MenuEntry::Kind::Separator) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
      if (entry.kind == MenuEntry::Kind::Quit) {
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(+[](DbusmenuMenuitem*, guint, gpointer data) {
                           // The raw State pointer is enough here, because the menu items are
                           // owned by root and root by State, so a signal cannot outlive it.
                           auto* s = static_cast<State*>(data);
                           if (!s->removed.load() && s->handlers.on_quit) s->handlers.on_quit();
                         }),
                         state.get());
      } else {
        state->items[entry.id] = item;
        // The id rides on the item itself and is freed with it, so one callback serves every plain
        // item.
        g_object_set_data_full(G_OBJECT(item), "kv-item-id", g_strdup(entry.id.c_str()), g_free);
        g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                         G_CALLBACK(+[](DbusmenuMenuitem* mi, guint, gpointer data) {
                           auto* s = static_cast<State*>(data);
                           const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "kv-item-id"));
                           if (!s->removed.load() && s->handlers.on_menu && id) s->handlers.on_menu(id);
                         }),
                         state.get());
      }
    }
    dbusmenu_menuitem_child_append(state->root, item);
    g_object_unref(item);  // the root holds it
  }
  // Exported at the same path that the Menu property reports, so the host finds the menu there.
  state->server = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(state->server, state->root);

  // The item object, then its name, so that whoever sees the name finds the object.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  // No set_property entry, so every property is read-only.
  static const GDBusInterfaceVTable vtable = {on_item_call, on_item_property, nullptr, {}};
  // The registration holds its own shared_ptr to State, released through drop_state when the
  // object is unregistered.
  state->object_id = g_dbus_connection_register_object(conn, kItemPath, info->interfaces[0], &vtable,
                                                       new std::shared_ptr<State>(state), drop_state, &error);
  g_dbus_node_info_unref(info);
  if (state->object_id == 0) return err("the tray icon could not be exported: " + take_error(error, "refused"));

  // Made before the name request so that any error return below destroys it, and its destructor's
  // remove() unregisters the object exported above.
  auto item = std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(state));
  Result<GVariant*> owned = bus_daemon_call(conn, "RequestName", g_variant_new("(su)", state->bus_name.c_str(), 4u),
                                            "(u)");
  if (!owned) return err("the session bus refused the tray icon's name: " + owned.error());
  guint32 code = 0;
  g_variant_get(*owned, "(u)", &code);
  g_variant_unref(*owned);
  // Any reply code other than 1 counts as refusal.
  if (code != 1) return err("the session bus refused the tray icon's name " + state->bus_name);
  state->name_owned = true;

  // If this call fails, host_present stays false and create() still succeeds.
  Result<GVariant*> has = bus_daemon_call(conn, "NameHasOwner", g_variant_new("(s)", kWatcherName), "(b)");
  if (has) {
    gboolean present = FALSE;
    g_variant_get(*has, "(b)", &present);
    g_variant_unref(*has);
    state->host_present = present;
  }
  // Each time a watcher appears (now, later, after a restart) it learns of the item.
  state->watch_id = g_bus_watch_name_on_connection(
      conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        (*static_cast<std::shared_ptr<State>*>(data))->register_with_watcher();
      },
      nullptr, new std::shared_ptr<State>(state), drop_state);
  return item;
}

// Each change signal makes the host read the item's properties again, the icon's
// images included, so an unchanged value sends nothing.
void StatusNotifierItem::set_tooltip(std::string_view text) {
  // An equal text returns before the signal, so the host is not made to reread.
  if (state_->spec.tooltip == text) return;
  state_->spec.tooltip = std::string(text);
  state_->emit("NewToolTip");
}

void StatusNotifierItem::set_icon(ItemIcon icon) {
  // Compares the name and every image's pixels, so repeating the same icon sends nothing.
  if (state_->spec.icon == icon) return;
  state_->spec.icon = std::move(icon);
  state_->emit("NewIcon");
}

// Only plain items can be found; a separator's or Quit's id gives an error.
Status StatusNotifierItem::set_item_text(std::string_view item_id, std::string_view text) {
  auto it = state_->items.find(item_id);
  if (it == state_->items.end()) return err("no menu item " + std::string(item_id));
  const gchar* shown = dbusmenu_menuitem_property_get(it->second, DBUSMENU_MENUITEM_PROP_LABEL);
  // A label not yet set is null and always gets written.
  if (shown && text == shown) return Status::success();
  // libdbusmenu sends the menu update itself when the label changes; the temporary string supplies
  // the terminating zero and lasts until the end of the statement.
  dbusmenu_menuitem_property_set(it->second, DBUSMENU_MENUITEM_PROP_LABEL, std::string(text).c_str());
  return Status::success();
}

Status StatusNotifierItem::set_item_enabled(std::string_view item_id, bool enabled) {
  auto it = state_->items.find(item_id);
  if (it == state_->items.end()) return err("no menu item " + std::string(item_id));
  // Every plain item is given its enabled state when it is made, so this reads it.
  if (static_cast<bool>(dbusmenu_menuitem_property_get_bool(it->second, DBUSMENU_MENUITEM_PROP_ENABLED)) == enabled)
    return Status::success();
  // As with the label, libdbusmenu sends the change to the host.
  dbusmenu_menuitem_property_set_bool(it->second, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
  return Status::success();
}

// Blocks until queued messages are written; errors are ignored.
void StatusNotifierItem::flush() { g_dbus_connection_flush_sync(state_->conn, nullptr, nullptr); }

void StatusNotifierItem::remove() {
  // The local copy keeps State alive for the whole teardown, even while the registration's own
  // copy is released.
  std::shared_ptr<State> state = state_;
  {
    std::lock_guard l(state->remove_mu);
    // Only the first caller sees false and goes on; every later caller returns here.
    if (state->removed.exchange(true)) return;
  }
  // These GDBus calls are safe from any thread; the fatal path may come from one.
  g_cancellable_cancel(state->cancellable);
  if (state->watch_id) g_bus_unwatch_name(state->watch_id);
  if (state->object_id) g_dbus_connection_unregister_object(state->conn, state->object_id);
  if (state->name_owned) {
    Result<GVariant*> released =
        bus_daemon_call(state->conn, "ReleaseName", g_variant_new("(s)", state->bus_name.c_str()), "(u)");
    // The ReleaseName reply code is not read; only the reply's reference is dropped.
    if (released) g_variant_unref(*released);
  }
  // The menu's objects belong to the loop thread: unexported there.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        State& s = **static_cast<std::shared_ptr<State>*>(data);
        if (s.server) g_object_unref(s.server);
        // Nulled so State's destructor does not unref the server again; root remains until State
        // is destroyed.
        s.server = nullptr;
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<State>(state), drop_state);
}

}  // namespace kv::platform
