/*
 * Reads and writes the small JSON state files of the updater: update config, managed policy,
 * policy and cached entitlement. Each parser takes a strict JSON object and reads members through
 * Reader, so one wrong member rejects the whole document. The load functions fall back to defaults
 * when reading or parsing fails, while load_managed_policy tells a missing file from an unreadable
 * one. Serializers build a fixed layout with write_form and store it through write_file. Version
 * parsing, minimum-version floors and cohort ids are built here as well.
 */
#include "kv/fleet/update_files.h"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "kv/config/atomic_write.h"
#include "kv/config/data_file.h"
#include "kv/config/file_lock.h"
#include "kv/config/paths.h"
#include "kv/fleet/siphash.h"
#include "kv/strict_json.h"

namespace kv::fleet {
namespace {

using json = ordered_json;

// Reads a member by the shared rules: unknown keys are ignored, a missing key keeps the
// default, null is accepted only where the field is optional; anything else of the
// wrong type or range makes the whole document invalid (the function answers false).
class Reader {
 public:
  explicit Reader(const json& obj) : obj_(obj) {}

  // The converters used here reject null, so null is refused for a required field.
  template <class T, class Convert>
  bool field(const char* key, T& slot, Convert convert) {
    auto it = obj_.find(key);
    if (it == obj_.end()) return true;
    auto v = convert(*it);
    if (!v) return false;
    slot = std::move(*v);
    return true;
  }
  // A present null clears the slot, which differs from a missing key, which keeps the default.
  template <class T, class Convert>
  bool optional(const char* key, std::optional<T>& slot, Convert convert) {
    auto it = obj_.find(key);
    if (it == obj_.end()) return true;
    if (it->is_null()) {
      slot.reset();
      return true;
    }
    auto v = convert(*it);
    if (!v) return false;
    slot = std::move(*v);
    return true;
  }

 private:
  const json& obj_;
};

std::optional<std::string> as_text(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}
std::optional<bool> as_bool(const json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}
std::optional<UpdateMode> as_mode(const json& v) {
  if (!v.is_string()) return std::nullopt;
  return parse_update_mode(v.get_ref<const std::string&>());
}
// Whole non-negative numbers only: a negative number, a fraction or a value past 2^64
// (which the parser keeps as a float) is out of range.
std::optional<std::uint64_t> as_u64(const json& v) {
  // -1 and 1.5 both fall through to nullopt.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}
std::optional<std::uint32_t> as_u32(const json& v) {
  auto n = as_u64(v);
  // Values up to 4294967295 fit; anything larger is out of range.
  if (!n || *n > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<json> object_of(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

std::optional<std::string> read_file(const fs::path& path, bool* missing = nullptr) {
  auto text = config::read_data_file(path);
  // *missing is true only when the read succeeded and found no file. The function returns nullopt
  // both then and on a failed read.
  if (missing) *missing = text && !*text;
  if (!text) return std::nullopt;
  return *text;
}

// The replace handler turns invalid UTF-8 into U+FFFD instead of throwing, and non-ASCII stays
// unescaped.
std::string text_json(const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); }

template <class T>
std::string opt_text_json(const std::optional<T>& v) {
  return v ? text_json(*v) : "null";
}

// One key per line, two-space indent, no line break after the closing brace.
std::string write_form(std::initializer_list<std::pair<const char*, std::string>> members) {
  // For members a=1 and b=2 the output is "{\n  \"a\": 1,\n  \"b\": 2\n}".
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ",\n";
    first = false;
    out += "  \"";
    out += key;
    out += "\": ";
    out += value;
  }
  out += "\n}";
  return out;
}

Status write_file(const fs::path& path, const std::string& bytes) {
  config::ensure_data_dir();  // the data directory gets its private mode when it is created here
  std::error_code ec;
  // A bare file name has no parent to create.
  if (!path.parent_path().empty()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return err("could not create " + path.parent_path().string() + ": " + ec.message());
  }
  return config::atomic_write(path, bytes);
}

bool is_unicode_space(std::u32string_view::value_type c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Covers the U+2000 to U+200A space range in addition to the listed code points.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The length in bytes of the white space at the start (forward) or end (backward) of a
// UTF-8 text. Bytes that do not decode end the white space.
std::size_t leading_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Lead bytes 0xxxxxxx, 110xxxxx and 1110xxxx start 1-, 2- and 3-byte sequences; any other lead
    // byte ends the white space, and so does a sequence cut off by the end of the text.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 0;
    if (n == 0 || i + n > s.size()) break;
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three.
    char32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!is_unicode_space(cp)) break;
    i += n;
  }
  return i;
}
std::size_t trailing_space(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 3) --start;
    std::string_view ch = s.substr(start, end - start);
    if (leading_space(ch) != ch.size()) break;
    end = start;
  }
  return s.size() - end;
}

std::optional<std::uint64_t> version_piece(std::string_view p) {
  if (p.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Refuses a digit that would make v * 10 + d exceed UINT64_MAX.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

const char* to_string(UpdateMode mode) {
  switch (mode) {
    case UpdateMode::Automatic: return "automatic";
    case UpdateMode::Notify: return "notify";
    case UpdateMode::Off: return "off";
  }
  // Reached only for a value outside the enumerators.
  return "automatic";
}

std::optional<UpdateMode> parse_update_mode(std::string_view t) {
  if (t == "automatic") return UpdateMode::Automatic;
  if (t == "notify") return UpdateMode::Notify;
  if (t == "off") return UpdateMode::Off;
  return std::nullopt;
}

const char* running_version() { return KV_APP_VERSION; }

// Trims Unicode white space and drops everything from the first '-' or '+'. It then reads up to
// three dot-separated decimal pieces, and missing minor and patch pieces are 0. " 1.2 " gives
// 1.2.0, "1.2.3-rc1" gives 1.2.3, and "", "1..2" and "x" give nullopt.
std::optional<Version> parse_version(std::string_view text) {
  text.remove_prefix(leading_space(text));
  text.remove_suffix(trailing_space(text));
  text = text.substr(0, text.find_first_of("-+"));
  // The major piece starts empty, so it must be parsed; minor and patch default to 0.
  std::optional<std::uint64_t> parts[3] = {std::nullopt, 0, 0};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    parts[i] = version_piece(piece);
    if (!parts[i]) return std::nullopt;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return Version{*parts[0], *parts[1], *parts[2]};
}

std::optional<std::string> effective_min_version(const UpdateConfig& config, const std::optional<ManagedPolicy>& policy) {
  std::optional<std::string> override_version;
  // The policy's override counts only when the policy marks a fleet.
  if (policy && policy->fleet) override_version = policy->min_version_override;
  if (!config.min_version) return override_version;
  if (!override_version) return config.min_version;
  Version mine = parse_version(*config.min_version).value_or(Version{});
  Version theirs = parse_version(*override_version).value_or(Version{});
  // The higher of the two wins, and a tie keeps the config's value. A text that does not parse
  // compares as a default Version.
  return mine < theirs ? override_version : config.min_version;
}

bool below_floor(std::string_view version, const std::optional<std::string>& floor) {
  if (!floor) return false;
  auto v = parse_version(version);
  auto f = parse_version(*floor);
  // With no floor, or when either text does not parse, the version is not below the floor.
  return v && f && *v < *f;
}

std::optional<UpdateConfig> parse_update_config(std::string_view text) {
  auto doc = object_of(text);
  if (!doc) return std::nullopt;
  UpdateConfig c;
  Reader r(*doc);
  // The checks short-circuit: the first member that fails rejects the document.
  if (!r.field("mode", c.mode, as_mode) || !r.field("channel", c.channel, as_text) ||
      !r.field("cohort_id", c.cohort_id, as_text) || !r.optional("last_check", c.last_check, as_u64) ||
      !r.optional("min_version", c.min_version, as_text)) {
    return std::nullopt;
  }
  return c;
}

std::optional<ManagedPolicy> parse_managed_policy(std::string_view text) {
  auto doc = object_of(text);
  if (!doc) return std::nullopt;
  ManagedPolicy p;
  Reader r(*doc);
  if (!r.field("fleet", p.fleet, as_bool) || !r.optional("force_update_mode", p.force_update_mode, as_mode) ||
      !r.optional("pinned_channel", p.pinned_channel, as_text) ||
      !r.optional("min_version_override", p.min_version_override, as_text)) {
    return std::nullopt;
  }
  return p;
}

std::optional<Policy> parse_policy(std::string_view text) {
  auto doc = object_of(text);
  if (!doc) return std::nullopt;
  Policy p;
  if (!Reader(*doc).optional("min_version", p.min_version, as_text)) return std::nullopt;
  return p;
}

std::optional<CachedEntitlement> parse_cached_entitlement(std::string_view text) {
  auto doc = object_of(text);
  if (!doc) return std::nullopt;
  CachedEntitlement e;
  Reader r(*doc);
  if (!r.optional("mode", e.mode, as_text) || !r.optional("seats", e.seats, as_u32) ||
      !r.optional("scans_used", e.scans_used, as_u64) || !r.optional("scan_allowance", e.scan_allowance, as_u64) ||
      !r.optional("as_of", e.as_of, as_text)) {
    return std::nullopt;
  }
  return e;
}

std::string serialize_update_config(const UpdateConfig& c) {
  return write_form({{"mode", text_json(to_string(c.mode))},
                     {"channel", text_json(c.channel)},
                     {"cohort_id", text_json(c.cohort_id)},
                     {"last_check", c.last_check ? std::to_string(*c.last_check) : "null"},
                     {"min_version", opt_text_json(c.min_version)}});
}

std::string serialize_managed_policy(const ManagedPolicy& p) {
  return write_form({{"fleet", p.fleet ? "true" : "false"},
                     {"force_update_mode", p.force_update_mode ? text_json(to_string(*p.force_update_mode)) : "null"},
                     {"pinned_channel", opt_text_json(p.pinned_channel)},
                     {"min_version_override", opt_text_json(p.min_version_override)}});
}

UpdateConfig load_update_config(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return {};
  // A missing, unreadable or invalid file all give the default config.
  return parse_update_config(*text).value_or(UpdateConfig{});
}

Status save_update_config(const UpdateConfig& config, const fs::path& path) {
  return write_file(path, serialize_update_config(config));
}

PolicyFile load_managed_policy(const fs::path& path) {
  bool missing = false;
  auto text = read_file(path, &missing);
  // A file that reads but does not parse is reported as Unreadable, like a failed read.
  if (!text) return PolicyFile{missing ? PolicyFile::Kind::Missing : PolicyFile::Kind::Unreadable, {}};
  auto p = parse_managed_policy(*text);
  if (!p) return PolicyFile{PolicyFile::Kind::Unreadable, {}};
  return PolicyFile{PolicyFile::Kind::Loaded, *p};
}

Status save_managed_policy(const ManagedPolicy& policy, const fs::path& path) {
  return write_file(path, serialize_managed_policy(policy));
}

CachedEntitlement load_cached_entitlement(const fs::path& path) {
  auto text = read_file(path);
  if (!text) return {};
  return parse_cached_entitlement(*text).value_or(CachedEntitlement{});
}

// The message is 20 bytes: the 16 bytes of unix_nanos, lowest first, then the 4 bytes of pid,
// lowest first. It is hashed with siphash<1, 3> and written as 16 lowercase hex digits.
std::string cohort_id_from(unsigned __int128 unix_nanos, std::uint32_t pid) {
  std::array<std::uint8_t, 20> message{};
  for (int i = 0; i < 16; ++i) message[i] = static_cast<std::uint8_t>(unix_nanos >> (8 * i));
  for (int i = 0; i < 4; ++i) message[16 + i] = static_cast<std::uint8_t>(pid >> (8 * i));
  std::uint64_t h = siphash<1, 3>(std::array<std::uint8_t, 16>{}, message);
  // 16 hex digits plus the terminating NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string ensure_cohort_id(UpdateConfig& config) {
  // The lock is held across the empty check and the save, so the id is made and written while the
  // file is locked.
  auto lock = config::lock_file_for_update(config::update_json_path());
  if (config.cohort_id.empty()) {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock before the epoch counts as time 0.
    unsigned __int128 t = nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0;
    config.cohort_id = cohort_id_from(t, static_cast<std::uint32_t>(::getpid()));
    (void)save_update_config(config, config::update_json_path());
  }
  return config.cohort_id;
}

// Returns the stored id when the file at path has one. Otherwise it makes one through
// ensure_cohort_id, which saves to update_json_path, and then saves the config to path as well.
std::string load_cohort_id(const fs::path& path) {
  auto lock = config::lock_file_for_update(path);
  UpdateConfig config = load_update_config(path);
  if (!config.cohort_id.empty()) return config.cohort_id;
  std::string id = ensure_cohort_id(config);
  (void)save_update_config(config, path);
  return id;
}

}  // namespace kv::fleet
