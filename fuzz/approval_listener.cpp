// The approval listener's reading of what one connection sent: where its request line
// ends (a line feed, the 8192-byte limit, or the client's end of sending), the target
// and query read from it, and the reply. The first byte says whether the client has
// stopped sending; the rest is what arrived, headers and all.
#include "fuzz_support.h"
#include "kv/fleet/approval.h"

namespace {

constexpr std::string_view kState = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kPages[] = {
    "Malformed request.", "Waiting for approval…", "This link did not match the pending request.",
    "Connected. You can close this tab and return to Kestrelon."};

bool known_page(std::string_view page) {
  for (std::string_view p : kPages)
    if (page == p) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kv::fleet::CallbackReply;
  using kv::fuzz::require;
  if (size == 0) return 0;
  const bool closed = data[0] & 1;
  const std::string_view received = kv::fuzz::text(data + 1, size - 1);
  const auto reply = kv::fleet::read_callback_request(received, closed, kState);

  const std::size_t nl = received.find('\n');
  const bool line_ended = nl != std::string_view::npos && nl < kv::fleet::kMaxRequestLine;
  require(reply.has_value() == (line_ended || received.size() >= kv::fleet::kMaxRequestLine || closed),
          "a reply exactly once the request line is complete");
  if (!reply) return 0;

  if (reply->kind == CallbackReply::Kind::Redirect) {
    require(!reply->ends && !reply->approval, "the start link neither ends the wait nor approves");
  } else {
    require(known_page(reply->page), "every page is one of the listener's pages");
  }
  if (reply->approval) {
    require(reply->ends && reply->page == kPages[3], "an approval ends the wait with the connected page");
    require(!reply->approval->token.empty(), "an approval carries a token");
  } else if (reply->ends) {
    require(reply->page == kPages[2], "a wait that ends without an approval shows the mismatch page");
  }

  // Nothing after the request line counts.
  if (line_ended) {
    const auto alone = kv::fleet::read_callback_request(received.substr(0, nl + 1), false, kState);
    require(alone && alone->kind == reply->kind && alone->page == reply->page && alone->ends == reply->ends &&
                alone->approval.has_value() == reply->approval.has_value(),
            "the reply depends on the request line alone");
  }
  return 0;
}
