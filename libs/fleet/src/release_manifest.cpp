/*
 * Turns an update manifest into a ReleaseManifest. The body must be a strict JSON object whose
 * version parse_version accepts; notes and pub_date are optional. url and signature come from
 * platforms[platform] when that entry holds both as strings, and from the top level otherwise.
 * When neither place has both, they stay empty and the caller must reject the release.
 * format_pub_date validates a timestamp and rewrites it into one fixed layout.
 */
#include "kv/fleet/release_manifest.h"

#include <cctype>
#include <fmt/format.h>

#include "kv/fleet/update_files.h"
#include "kv/strict_json.h"

namespace kv::fleet {
namespace {

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Fails on text that is too short or on any non-digit; with at most four digits the value cannot
  // overflow an int.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

std::optional<std::string> format_pub_date(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  // The size check makes s[19], read below, a valid index.
  if (!year || !month || !day || !hour || !minute || !second || s.size() < 20) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
  int month_days = kDays[*month - 1] + (*month == 2 && leap(*year) ? 1 : 0);
  // A second of 60 is allowed for a leap second.
  if (*day > month_days || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t pos = 19;
  std::string fraction;
  if (s[pos] == '.') {
    ++pos;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) fraction.push_back(s[pos++]);
    // A '.' must be followed by 1 to 9 digits.
    if (fraction.empty() || fraction.size() > 9) return std::nullopt;
  }
  while (fraction.size() > 1 && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty()) fraction = "0";
  // A zone is required; text ending after the seconds is refused.
  if (pos >= s.size()) return std::nullopt;
  char sign = '+';
  int off_h = 0, off_m = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size()) return std::nullopt;
  } else if (s[pos] == '+' || s[pos] == '-') {
    sign = s[pos];
    auto h = digits(s, pos + 1, 2), m = digits(s, pos + 4, 2);
    // The offset must end the text exactly: "+05:30" is accepted, "+05:30x" and "+0530" are not.
    if (!h || !m || pos + 6 != s.size() || s[pos + 3] != ':' || *h > 23 || *m > 59) return std::nullopt;
    off_h = *h;
    off_m = *m;
    // "-00:00" is written as "+00:00", so both spellings of UTC give the same output.
    if (off_h == 0 && off_m == 0) sign = '+';
  } else {
    return std::nullopt;
  }
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:00", *year, *month, *day, *hour, *minute,
                     *second, fraction, sign, off_h, off_m);
}

Result<ReleaseManifest> parse_release_manifest(std::string_view body, std::string_view platform) {
  auto doc = parse_strict_json(body);
  if (!doc || !doc->is_object()) return err("the update manifest is not a JSON object");
  ReleaseManifest m;
  auto version = doc->find("version");
  if (version == doc->end() || !version->is_string() || !parse_version(version->get<std::string>())) {
    return err("the update manifest has no valid version");
  }
  m.version = version->get<std::string>();
  if (auto notes = doc->find("notes"); notes != doc->end() && notes->is_string()) m.notes = notes->get<std::string>();
  if (auto date = doc->find("pub_date"); date != doc->end() && date->is_string()) {
    // An unusable pub_date leaves the field empty instead of rejecting the manifest.
    m.pub_date = format_pub_date(date->get<std::string>());
  }
  auto take_download = [&m](const ordered_json& from) {
    auto url = from.find("url");
    auto sig = from.find("signature");
    // m is changed only when both members are present and are strings.
    if (url == from.end() || sig == from.end() || !url->is_string() || !sig->is_string()) return false;
    m.url = url->get<std::string>();
    m.signature = sig->get<std::string>();
    return true;
  };
  // The platform's own entry wins over a download given at the top.
  bool found = false;
  if (auto platforms = doc->find("platforms"); platforms != doc->end() && platforms->is_object()) {
    if (auto entry = platforms->find(std::string(platform)); entry != platforms->end() && entry->is_object()) {
      found = take_download(*entry);
    }
  }
  // Also covers a platform entry that lacks a usable url or signature.
  if (!found) take_download(*doc);
  return m;
}

}  // namespace kv::fleet
