/*
 * Reads the machine's managed configuration file and turns it into a ManagedConfiguration with
 * problem texts. read_managed_settings_from opens the file and refuses it unless both it and its
 * folder are owned by root and not writable by group or others. It then reads the whole file;
 * parse_managed_entries streams the JSON through EntrySax, which keeps each top-level member in
 * order; and apply_managed_entries maps names to slots and checks and trims the values. Any
 * failure before the apply step gives an empty configuration that carries one unreadable problem,
 * so nothing partial is applied.
 */
#include "kv/config/managed_config.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "kv/config/text.h"

namespace kv::config {
namespace {

// Names must already be ASCII-lower-cased; an unknown name gives nullptr.
std::optional<std::string>* slot_for(ManagedConfiguration& c, std::string_view name) {
  if (name == "engine_url") return &c.engine_url;
  if (name == "enrolment_token") return &c.enrolment_token;
  if (name == "updater_enabled") return &c.updater_enabled;
  if (name == "update_url") return &c.update_url;
  if (name == "disclosure") return &c.disclosure;
  if (name == "on_engine_unreachable") return &c.on_engine_unreachable;
  if (name == "triage_setting") return &c.triage_setting;
  return nullptr;
}

// Collects the root object's members as they stream past, so that a name given twice
// is seen twice and in its place; nested values are only counted, never kept.
class EntrySax : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Holds one entry per top-level member, duplicates included. A nested object or array appears as
  // a single entry with a default ManagedValue.
  std::vector<ManagedEntry> entries;

  bool null() override { return scalar(ManagedValue{}); }
  bool boolean(bool) override { return scalar(ManagedValue{}); }
  bool number_integer(number_integer_t v) override {
    // Only "-0" reaches here with a value that is not negative.
    if (v < 0) return scalar(ManagedValue{});
    return scalar(ManagedValue{ManagedValue::Kind::Integer, {}, static_cast<std::uint64_t>(v)});
  }
  bool number_unsigned(number_unsigned_t v) override {
    // Values of 2^63 and above become a default value, so every integer that is kept also fits in
    // a signed 64-bit number.
    if (v >= (std::uint64_t{1} << 63)) return scalar(ManagedValue{});
    return scalar(ManagedValue{ManagedValue::Kind::Integer, {}, v});
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(ManagedValue{}); }
  bool string(string_t& v) override { return scalar(ManagedValue{ManagedValue::Kind::Text, v, 0}); }
  bool binary(binary_t&) override { return false; }
  // The first object opened is the root; any later one, at any depth, goes through open().
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    return open();
  }
  // Only root-level keys are remembered. A key inside a nested object leaves name_ on its
  // enclosing root member.
  bool key(string_t& k) override {
    if (depth_ == 1) name_ = k;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // the document must be an object
    return open();
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Returning false stops sax_parse, which then returns false.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar(ManagedValue v) {
    if (depth_ == 0) return false;  // the document must be an object
    // Scalars below the root are dropped. For example, in {"a":[1,2]} the 1 and the 2 add nothing
    // beyond the single entry for "a".
    if (depth_ == 1) entries.push_back({name_, std::move(v)});
    return true;
  }
  // A container opened directly under the root records its member with a default value; deeper
  // ones only raise the depth.
  bool open() {
    if (depth_ == 1) entries.push_back({name_, ManagedValue{}});
    ++depth_;
    return true;
  }

  int depth_ = 0;
  std::string name_;
};

// The category texts for system errors, in the words the problem texts use.
std::string_view category_for(int e) {
  switch (e) {
    case EACCES:
    case EPERM: return "permission denied";
    case ENOMEM: return "out of memory";
    case EINVAL: return "invalid input parameter";
    case ENAMETOOLONG: return "invalid filename";
    case EISDIR: return "is a directory";
    case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
    case EINTR: return "operation interrupted";
    case ETIMEDOUT: return "timed out";
    case EBUSY: return "resource busy";
    case ESTALE: return "stale network file handle";
    case EFBIG: return "file too large";
    default: return "uncategorized error";
  }
}

// Why a file or folder may not carry machine policy, or nullopt when it may: only root
// may be able to change it, as with a machine-wide registry key.
std::optional<std::string> refusal(const struct stat& st, std::string_view what) {
  // The owner is checked before the mode, so a file that fails both reports only that it is not
  // owned by root.
  if (st.st_uid != 0) return std::string(what) + " not owned by root";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return std::string(what) + " writable by group or others";
  return std::nullopt;
}

ManagedConfiguration unreadable(std::string_view label, std::string_view category) {
  ManagedConfiguration c;
  c.problems.push_back(unreadable_problem(label, category));
  return c;
}

}  // namespace

std::optional<std::vector<ManagedEntry>> parse_managed_entries(std::string_view text) {
  // nlohmann would skip a byte-order mark silently; the agent's JSON files have none.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  EntrySax sax;
  try {
    // Strict mode makes any content after the document an error.
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                   /*strict=*/true)) {
      return std::nullopt;
    }
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(sax.entries);
}

std::string unreadable_problem(std::string_view label, std::string_view category) {
  return "managed configuration at " + std::string(label) + " could not be read (" + std::string(category) +
         "); none of it was applied";
}

// Entries apply in order, so a name given twice keeps its last usable value. Each rejected entry
// adds one problem and leaves any earlier value in place.
ManagedConfiguration apply_managed_entries(const std::vector<ManagedEntry>& entries, std::string_view label) {
  ManagedConfiguration c;
  const std::string where(label);
  for (const ManagedEntry& e : entries) {
    // Matching ignores ASCII case only, so "Engine_URL" matches. The unknown-key problem quotes
    // the name as written; the other problems quote the lower-cased one.
    std::string name = ascii_lower(e.name);
    std::optional<std::string>* slot = slot_for(c, name);
    if (!slot) {
      c.problems.push_back("unknown key `" + e.name + "` in " + where + "; ignored");
      continue;
    }
    std::string text;
    if (e.value.kind == ManagedValue::Kind::Text) {
      text = e.value.text;
    } else if (e.value.kind == ManagedValue::Kind::Integer && name == "updater_enabled") {
      text = std::to_string(e.value.integer);
    } else {
      c.problems.push_back("`" + name + "` in " + where + " has the wrong type; ignored");
      continue;
    }
    // A terminating NUL is no part of a text value.
    while (!text.empty() && text.back() == '\0') text.pop_back();
    // A value made only of white space, or only of NULs, counts as empty.
    std::string_view trimmed = trim_unicode(text);
    if (trimmed.empty()) {
      c.problems.push_back("`" + name + "` in " + where + " is empty; ignored");
      continue;
    }
    *slot = std::string(trimmed);
  }
  return c;
}

std::filesystem::path managed_config_path() {
#ifdef KV_TESTING
  if (const char* p = std::getenv("KESTRELON_MANAGED_CONFIG_PATH"); p && *p) return p;
#endif
  return KV_MANAGED_CONFIG_PATH;
}

ManagedConfiguration read_managed_settings_from(const std::filesystem::path& path) {
  const std::string label = path.string();
  // O_NONBLOCK keeps a FIFO at this path from stalling the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    // No file, or no folder: the machine is not managed.
    if (e == ENOENT || e == ENOTDIR) return {};
    return unreadable(label, category_for(e));
  }
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat file_st{};
  if (::fstat(fd, &file_st) != 0) return unreadable(label, category_for(errno));
  if (S_ISDIR(file_st.st_mode)) return unreadable(label, category_for(EISDIR));
  if (!S_ISREG(file_st.st_mode)) return unreadable(label, "not a regular file");

  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  struct stat folder_st{};
  // The folder is checked with stat, which follows links, while the file was checked through its
  // open descriptor.
  if (::stat(folder.c_str(), &folder_st) != 0) return unreadable(label, category_for(errno));
  if (auto why = refusal(folder_st, "folder")) return unreadable(label, *why);
  if (auto why = refusal(file_st, "file")) return unreadable(label, *why);

  // The whole file is read with no size limit; a read error part-way through discards everything
  // read so far.
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable(label, category_for(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  auto entries = parse_managed_entries(text);
  if (!entries) return unreadable(label, "invalid data");
  return apply_managed_entries(*entries, label);
}

ManagedConfiguration read_managed_settings() { return read_managed_settings_from(managed_config_path()); }

}  // namespace kv::config
