/*
 * Embeds the tray's icon images: each state's six PNG sizes and its symbolic SVG are declared as
 * linked-in byte arrays and wrapped as string views without copying. tray_icon_images serves the
 * PNG lists, tray_icon builds the tray's icon from them, and install_tray_icon_theme writes both
 * SVGs to disk, so that tray_icon may add the symbolic name only once that install has succeeded.
 */
#include "desktop/tray_icons.h"

#include <optional>
#include <string>

#include "kv/config/atomic_write.h"
#include "kv/config/data_file.h"

// Declares, without defining, one image's byte array and its length.
#define KV_TRAY_ICON(name)                 \
  extern const unsigned char name[];       \
  extern const std::size_t name##_size;
// Seven declarations per state, names pasted together, e.g. kv_tray_icon_protected_16 and
// kv_tray_icon_protected_16_size.
#define KV_TRAY_ICON_STATE(state)                    \
  KV_TRAY_ICON(kv_tray_icon_##state##_16)            \
  KV_TRAY_ICON(kv_tray_icon_##state##_22)            \
  KV_TRAY_ICON(kv_tray_icon_##state##_24)            \
  KV_TRAY_ICON(kv_tray_icon_##state##_32)            \
  KV_TRAY_ICON(kv_tray_icon_##state##_48)            \
  KV_TRAY_ICON(kv_tray_icon_##state##_128)           \
  KV_TRAY_ICON(kv_tray_icon_##state##_symbolic)
KV_TRAY_ICON_STATE(protected)
KV_TRAY_ICON_STATE(not_protected)

namespace kv::shell {
namespace {

// A view over the static bytes; it stays valid for the whole program.
std::string_view bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
// The six PNG entries, smallest first; the symbolic SVG is left out because it is not a PNG.
#define KV_TRAY_IMAGES(state)                                                                          \
  std::vector<TrayIconImage> {                                                                         \
    {16, bytes(kv_tray_icon_##state##_16, kv_tray_icon_##state##_16_size)},                           \
        {22, bytes(kv_tray_icon_##state##_22, kv_tray_icon_##state##_22_size)},                       \
        {24, bytes(kv_tray_icon_##state##_24, kv_tray_icon_##state##_24_size)},                       \
        {32, bytes(kv_tray_icon_##state##_32, kv_tray_icon_##state##_32_size)},                       \
        {48, bytes(kv_tray_icon_##state##_48, kv_tray_icon_##state##_48_size)},                       \
        {128, bytes(kv_tray_icon_##state##_128, kv_tray_icon_##state##_128_size)},                    \
  }

}  // namespace

const std::vector<TrayIconImage>& tray_icon_images(bool is_protected) {
  // Each list is built once, on the first call, so the returned reference and its views stay
  // valid.
  static const std::vector<TrayIconImage> on = KV_TRAY_IMAGES(protected);
  static const std::vector<TrayIconImage> off = KV_TRAY_IMAGES(not_protected);
  return is_protected ? on : off;
}

std::string_view tray_icon_symbolic_svg(bool is_protected) {
  return is_protected ? bytes(kv_tray_icon_protected_symbolic, kv_tray_icon_protected_symbolic_size)
                      : bytes(kv_tray_icon_not_protected_symbolic, kv_tray_icon_not_protected_symbolic_size);
}

std::string_view tray_icon_name(bool is_protected) {
  return is_protected ? "kestrelon-protected-symbolic" : "kestrelon-not-protected-symbolic";
}

platform::TrayIcon tray_icon(bool is_protected, bool named) {
  platform::TrayIcon icon;
  for (const TrayIconImage& image : tray_icon_images(is_protected)) icon.pngs.emplace_back(image.png);
  if (named) icon.name = std::string(tray_icon_name(is_protected));
  return icon;
}

Status install_tray_icon_theme(const std::filesystem::path& theme_dir) {
  const std::filesystem::path dir = theme_dir / "hicolor" / "scalable" / "status";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err("could not create " + dir.string() + ": " + ec.message());
  // A failed write returns at once: when the protected icon fails, the not-protected one is not
  // tried.
  for (bool is_protected : {true, false}) {
    const std::filesystem::path file = dir / (std::string(tray_icon_name(is_protected)) + ".svg");
    const std::string_view svg = tray_icon_symbolic_svg(is_protected);
    Result<std::optional<std::string>> present = config::read_data_file(file);
    // Any read failure or a missing file falls through to a write.
    if (present && *present && **present == svg) continue;
    if (Status s = config::atomic_write(file, svg); !s) return s;
  }
  return Status::success();
}

}  // namespace kv::shell
