#include "kv/strict_json.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace kv {
namespace {

// A DOM builder that refuses duplicate keys; nlohmann's own keeps the last one.
//
// Its cost grows with the size of the text, not with the square of an object's members:
// members are appended to the object's list without the ordered map's lookups (each of
// them a scan of the members so far), and an object's keys are checked for a repeat once,
// when it closes, by sorting views of them. Sorting rather than hashing keeps the bound
// whatever the keys are: a text chosen to collide in the hash cannot make it quadratic.
class StrictSax : public nlohmann::json_sax<ordered_json> {
 public:
  using number_integer_t = ordered_json::number_integer_t;
  using number_unsigned_t = ordered_json::number_unsigned_t;
  using number_float_t = ordered_json::number_float_t;
  using string_t = ordered_json::string_t;
  using binary_t = ordered_json::binary_t;
  using object_t = ordered_json::object_t;

  ordered_json root;

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(v); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(ordered_json::object()); }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override {
    const object_t& members = *stack_.back()->get_ptr<const object_t*>();
    stack_.pop_back();
    return !has_repeated_key(members) || refuse("a repeated key");
  }
  bool start_array(std::size_t) override { return open(ordered_json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // 406: a number whose value is past a double's range, such as 1e309.
    if (e.id == 406) return refuse("a number out of range");
    return refuse(not_json(e.what()));
  }

  // Why the document was refused; set by the first refusal.
  std::string why;

 private:
  bool refuse(std::string reason) {
    if (why.empty()) why = std::move(reason);
    return false;
  }

  // The parser's message without its exception tag and without the text it last read,
  // which may be most of the document: "not JSON: parse error at line 1, column 3:
  // syntax error while parsing value - invalid literal".
  static std::string not_json(std::string_view what) {
    if (std::size_t tag = what.find("] "); tag != std::string_view::npos) what.remove_prefix(tag + 2);
    what = what.substr(0, what.find("; last read: "));
    return "not JSON: " + std::string(what);
  }

  bool has_repeated_key(const object_t& members) {
    if (members.size() < 2) return false;
    keys_.clear();
    keys_.reserve(members.size());
    for (const auto& m : members) keys_.emplace_back(m.first);
    std::sort(keys_.begin(), keys_.end());
    return std::adjacent_find(keys_.begin(), keys_.end()) != keys_.end();
  }

  ordered_json* place(ordered_json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    ordered_json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // The vector under the ordered map: a plain append. Only the members of this open
    // object move when it grows, and none of them is open.
    object_t& members = *parent.get_ptr<object_t*>();
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }
  bool put(ordered_json v) {
    place(std::move(v));
    return true;
  }
  bool open(ordered_json v) {
    if (stack_.size() >= kMaxJsonDepth) return refuse("nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    stack_.push_back(place(std::move(v)));
    return true;
  }

  std::vector<ordered_json*> stack_;
  std::string key_;
  // Reused by every object's check; views into the members of the object just closed.
  std::vector<std::string_view> keys_;
};

}  // namespace

Result<ordered_json> read_strict_json(std::string_view text) {
  // nlohmann skips a UTF-8 byte-order mark silently; ours is an invalid document.
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return err("a byte-order mark before the value");
  }
  StrictSax sax;
  bool ok = false;
  try {
    ok = ordered_json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                 /*strict=*/true);
  } catch (const std::exception& e) {
    return err(std::string("not JSON: ") + e.what());
  }
  if (!ok) return err(sax.why.empty() ? std::string("not JSON") : std::move(sax.why));
  return std::move(sax.root);
}

std::optional<ordered_json> parse_strict_json(std::string_view text) {
  Result<ordered_json> doc = read_strict_json(text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

}  // namespace kv
