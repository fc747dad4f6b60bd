/*
 * Writes, checks and removes the XDG autostart desktop entry behind the Autostart interface. The
 * entry's path is xdg_autostart_dir plus a file name built from the app name. enable builds the
 * entry text with autostart_entry, whose Exec line comes from desktop_exec_value, and writes it
 * atomically with mode 0644. is_enabled and disable both go through is_ours, which looks for the
 * owner marker line, so a foreign file under the same name reads as disabled and is left in place.
 */
#include "kv/platform/autostart.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

#include "kv/config/atomic_write.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

// Marks an entry as written by this agent, so that turning protection off removes our
// entry and never a file someone else put under the same name.
constexpr const char* kOwnerKey = "X-Kestrelon-Vantle-Autostart=true";

// HOME when set and non-empty, else this user's home from the password database; when neither is
// known the path is empty, and the autostart folder then comes out relative.
fs::path home() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

class XdgAutostart : public Autostart {
 public:
  XdgAutostart(std::string app_name, fs::path executable)
      : app_name_(std::move(app_name)), executable_(std::move(executable)) {}

  // A missing file means disabled, not an error; only a failed existence check is reported.
  Result<bool> is_enabled() override {
    fs::path p = xdg_autostart_dir() / autostart_file_name(app_name_);
    std::error_code ec;
    if (!fs::exists(p, ec)) {
      if (ec) return err(ec.message());
      return false;
    }
    return is_ours(p);
  }

  Status enable() override {
    if (executable_.empty()) return err("the agent's executable path is unknown");
    auto entry = autostart_entry(app_name_, executable_);
    if (!entry) return err(entry.error());
    fs::path dir = xdg_autostart_dir();
    std::error_code ec;
    // create_directories also succeeds when the folder already exists.
    fs::create_directories(dir, ec);
    if (ec) return err("could not create " + dir.string() + ": " + ec.message());
    return config::atomic_write(dir / autostart_file_name(app_name_), *entry, 0644);
  }

  Status disable() override {
    fs::path p = xdg_autostart_dir() / autostart_file_name(app_name_);
    auto ours = is_ours(p);
    if (!ours) return err(ours.error());
    // A file without the marker is left untouched and the call still succeeds.
    if (!*ours) return Status::success();
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) return err("could not remove " + p.string() + ": " + ec.message());
    return Status::success();
  }

 private:
  // A file that cannot be opened and does not exist counts as not ours; one that exists but cannot
  // be read is an error. Lines are compared whole after dropping a trailing CR, so an entry saved
  // with CRLF endings still matches.
  static Result<bool> is_ours(const fs::path& p) {
    std::ifstream f(p);
    if (!f) {
      std::error_code ec;
      if (!fs::exists(p, ec)) return false;
      return err("could not read " + p.string());
    }
    std::string line;
    while (std::getline(f, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == kOwnerKey) return true;
    }
    return false;
  }

  std::string app_name_;
  fs::path executable_;
};

}  // namespace

fs::path xdg_autostart_dir() {
  // The base directory spec: a relative XDG_CONFIG_HOME is invalid and ignored.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x) / "autostart";
  return home() / ".config" / "autostart";
}

// Each run of other characters becomes one dash; leading and trailing dashes are dropped. For
// example " A  B! " gives "a-b.desktop", and a name with no letters or digits gives
// "agent.desktop".
std::string autostart_file_name(const std::string& app_name) {
  std::string out;
  for (unsigned char c : app_name) {
    if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) out = "agent";
  return out + ".desktop";
}

// For example /opt/a$b is quoted as "/opt/a\$b", then its backslash is doubled, so the file holds
// "/opt/a\\$b".
Result<std::string> desktop_exec_value(const fs::path& program) {
  std::string quoted = "\"";
  for (unsigned char c : program.string()) {
    if (c < 0x20 || c == 0x7f) return err("the executable path holds a control character");
    if (c == '%') {
      quoted += "%%";  // a literal percent, not a field code
      continue;
    }
    // Quoting rule: inside double quotes, " ` $ and \ take a backslash.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += static_cast<char>(c);
  }
  quoted += '"';
  // The string rule applies before the quoting rule on reading: every backslash of
  // the quoted form is written doubled.
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += "\\\\";
    else value += c;
  }
  return value;
}

Result<std::string> autostart_entry(const std::string& app_name, const fs::path& executable) {
  auto exec = desktop_exec_value(executable);
  if (!exec) return err(exec.error());
  std::string name;
  // Line breaks become blanks so the name cannot start a new key line.
  for (char c : app_name) name += (c == '\n' || c == '\r') ? ' ' : c;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + name + "\n"
         "Comment=Keeps AI-traffic protection on after login\n"
         "Exec=" + *exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n" +
         std::string(kOwnerKey) + "\n";
}

std::unique_ptr<Autostart> make_xdg_autostart(std::string app_name, fs::path executable) {
  return std::make_unique<XdgAutostart>(std::move(app_name), std::move(executable));
}

}  // namespace kv::platform
