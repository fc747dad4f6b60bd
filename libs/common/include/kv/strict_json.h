// The one strict JSON reader of the agent. A document is invalid when it is not UTF-8,
// begins with a byte-order mark, has an object member given twice, nests arrays and
// objects deeper than kMaxJsonDepth, or has anything but white space (space, tab, line
// feed, carriage return) after the value. Readers of the
// data directory's files build on it and then check types and ranges themselves.
//
// It reads in time linear in the text: members are appended without lookups, and each
// object's keys are checked for a repeat once, sorted, when the object closes, so an
// object of many members costs no search per member.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "kv/result.h"

namespace kv {

using ordered_json = nlohmann::ordered_json;

// Copying, comparing and printing a document recurse once per level: a document nested
// deeper than this could end the process on its stack. No file or message of the agent
// comes near it.
inline constexpr std::size_t kMaxJsonDepth = 256;

// Parses `text`. The error says what keeps it from being a strict document, for a log
// line: "not JSON: " and the parser's account of where and why, "a repeated key", "a
// number out of range", "nested deeper than 256 levels" or "a byte-order mark before
// the value".
Result<ordered_json> read_strict_json(std::string_view text);

// The same, for readers to which any invalid document is one and the same.
std::optional<ordered_json> parse_strict_json(std::string_view text);

}  // namespace kv
