#include "kv/platform/gtk.h"

namespace kv::platform {

Result<std::unique_ptr<Shell>> make_gtk_shell(GtkOptions) { return err("the GTK shell is not built yet"); }

const AssetEntry* AssetTable::find(std::string_view) const { return nullptr; }
std::optional<std::string> AssetTable::read(std::string_view) const { return std::nullopt; }

}  // namespace kv::platform
