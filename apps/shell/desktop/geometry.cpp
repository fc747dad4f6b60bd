/*
 * Reads and writes the window geometry as compact JSON. `parse_geometry` accepts an object with
 * the four named fields or an array of four values. It checks the shape first, then the types
 * through `as_i32` for the position and `as_f64` for the sizes. `serialize_geometry` writes the
 * object form, with sizes passed through `format_size`.
 */
#include "desktop/geometry.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <optional>

#include "kv/strict_json.h"

namespace kv::shell {
namespace {

// Unsigned values are compared as uint64, so 3000000000 is refused rather than narrowed. Anything
// that is not an integer, such as 1.5, gives nullopt.
std::optional<std::int32_t> as_i32(const ordered_json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max()) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(i);
  }
  return std::nullopt;
}

// Any JSON number is taken as a size, so both 900 and 900.5 are accepted.
std::optional<double> as_f64(const ordered_json& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

}  // namespace

std::string format_size(double v) {
  std::string s = fmt::format("{}", v);
  // `fmt` prints 900.0 as "900", so ".0" is added. "900.5" and "1e+20" already show their form,
  // and infinities and NaN are left as they are.
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string serialize_geometry(const Geometry& g) {
  return fmt::format(R"({{"x":{},"y":{},"width":{},"height":{}}})", g.x, g.y, format_size(g.width),
                     format_size(g.height));
}

Result<Geometry> parse_geometry(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return err("window-state.json is not valid JSON");
  std::optional<std::int32_t> x, y;
  std::optional<double> w, h;
  if (doc->is_array()) {
    // The array form needs exactly four values, in the order x, y, width, height.
    if (doc->size() != 4) return err("invalid length, expected 4 values");
    x = as_i32((*doc)[0]);
    y = as_i32((*doc)[1]);
    w = as_f64((*doc)[2]);
    h = as_f64((*doc)[3]);
  } else if (doc->is_object()) {
    auto get = [&](const char* name) -> const ordered_json* {
      auto it = doc->find(name);
      return it == doc->end() ? nullptr : &*it;
    };
    // Every field is checked for presence before any type, so a missing field is reported even
    // when another field has the wrong type.
    for (const char* name : {"x", "y", "width", "height"}) {
      if (!get(name)) return err(fmt::format("missing field `{}`", name));
    }
    x = as_i32(*get("x"));
    y = as_i32(*get("y"));
    w = as_f64(*get("width"));
    h = as_f64(*get("height"));
  } else {
    return err("expected an object or an array");
  }
  // The type error does not say which value failed.
  if (!x || !y || !w || !h) return err("invalid type");
  return Geometry{*x, *y, *w, *h};
}

}  // namespace kv::shell
