/*
 * Tests the browser-approval flow: a CallbackListener bound on loopback, await_browser_approval
 * waiting for a callback whose state matches, and the helpers that parse request lines, decode
 * query values and build links and pages. Waiting starts the wait on another thread, so each test
 * can play the browser through raw sockets. The test then checks the page each request gets and
 * how the wait ends. Small helpers connect, send every byte, read until the server closes, and
 * pull the text between <p> and </p> out of a page.
 */
#include "kv/fleet/approval.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <cstdio>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "kv/proc_net_tcp.h"
#include "kv/testing/captured_log.h"
#include "kv/testing/private_network.h"

namespace kv::fleet {
namespace {

using namespace std::chrono_literals;

// A fixed 64-character state, the length make_state produces, used by every wait and every
// matching callback.
const std::string kState(64, 'a');

// The second account's test runs in a network namespace of its own (as root); the other
// tests only use loopback and run there as well.
const bool kPrivateNetwork = kv::testing::enter_private_network();

int connect_to(std::uint16_t port) {
  // A failed connect is reported through EXPECT rather than thrown, so the test carries on with
  // the descriptor.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Stops quietly on an error or a zero-byte send; MSG_NOSIGNAL avoids SIGPIPE when the listener
    // has already closed.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything the server sends until it closes (or `limit` passes).
std::string read_all(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Polls in 50 ms steps until the limit; a recv of zero (the peer closed) or an error ends the
    // read early.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One whole exchange: a request, then the page.
std::string round_trip(std::uint16_t port, std::string_view request) {
  int fd = connect_to(port);
  send_all(fd, request);
  std::string page = read_all(fd);
  ::close(fd);
  return page;
}

std::string page_of(std::string_view response) {
  // Uses the first <p> and the first </p>; a response lacking either gives an empty string.
  auto at = response.find("<p>");
  auto end = response.find("</p>");
  if (at == std::string_view::npos || end == std::string_view::npos) return "";
  // at + 3 skips the three characters of "<p>".
  return std::string(response.substr(at + 3, end - at - 3));
}

struct Waiting {
  CallbackListener listener;
  std::uint16_t port = 0;
  std::string link;
  std::future<Result<ApprovalResult>> result;

  // Binds before building the link, because the link carries the listener's port.
  explicit Waiting(ApprovalWait wait = {}) : listener(std::move(CallbackListener::bind().value())) {
    port = listener.port().value();
    link = approval_link("https://dash.example", port, kState);
    // The lambda reaches listener and link through this, so a Waiting must stay where it is while
    // the wait runs. A future from std::async blocks in its destructor, so destroying a Waiting
    // early holds the test until the wait ends.
    result =
        std::async(std::launch::async, [this, wait] { return await_browser_approval(listener, kState, link, wait); });
  }
  // A zero duration asks whether the result is already there without blocking.
  bool done_within(std::chrono::milliseconds d) { return result.wait_for(d) == std::future_status::ready; }
};

TEST(Approval, PagesKeepTheWaitGoingUntilTheRightCallbackComes) {
  Waiting w;
  std::string favicon = round_trip(w.port, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
  // Any target other than a callback gets the waiting page; 179 is the Content-Length that page
  // carries.
  EXPECT_NE(favicon.find("Content-Length: 179\r\n"), std::string::npos) << favicon;
  EXPECT_EQ(page_of(favicon), "Waiting for approval…");
  struct Step {
    std::string line;
    std::string page;
  } steps[] = {
      {"GET /callback?state=" + kState + " HTTP/1.1\r\n", "Waiting for approval…"},
      {"GET /callback HTTP/1.1\r\n", "Waiting for approval…"},
      {"GET /callback?token=T&state=" + std::string(64, 'b') + " HTTP/1.1\r\n",
       "This link did not match the pending request."},
      {"GET /callback?token=T HTTP/1.1\r\n", "This link did not match the pending request."},
      {"GET\r\n", "Malformed request."},
      {"GET /callback?token=\xff&state=" + kState + " HTTP/1.1\r\n", "Malformed request."},
  };
  // A state without a token, or neither, shows the waiting page. A token with a wrong or absent
  // state shows the mismatch page. A line with no target, or a raw 0xff byte in the token, is
  // malformed. None of these ends the wait.
  for (const Step& s : steps) EXPECT_EQ(page_of(round_trip(w.port, s.line + "\r\n")), s.page) << s.line;
  EXPECT_FALSE(w.done_within(0ms));
  // The path need not be /callback: any target with a token and the right state ends the wait. The
  // token decodes "+" to a space and %41 to "A", and keeps "%zz" and the trailing "%4" as written,
  // giving "a bA%zz%4".
  std::string last = round_trip(w.port, "GET /elsewhere?end_user=al%2Bce%40x.test&token=a+b%41%zz%4&state=" + kState +
                                          " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(page_of(last), "Connected. You can close this tab and return to Kestrelon.");
  ASSERT_TRUE(w.done_within(5s));
  auto r = w.result.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->token, "a bA%zz%4");
  EXPECT_EQ(r->end_user, "al+ce@x.test");
  // The listener closes with the wait's end in connect; here it is still bound but
  // nobody accepts any more.
}

TEST(Approval, TheRightStateWithAnEmptyTokenEndsWithTheMismatchError) {
  Waiting w;
  // An empty token with the right state ends the wait with an error, whereas a missing token keeps
  // it going.
  EXPECT_EQ(page_of(round_trip(w.port, "GET /callback?token=&state=" + kState + " HTTP/1.1\r\n\r\n")),
            "This link did not match the pending request.");
  ASSERT_TRUE(w.done_within(5s));
  auto r = w.result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the approval callback did not match this device's request — start Connect again");
}

TEST(Approval, AnOverlongLineIsRefusedAtOnceWhileIdleConnectionsStayOpen) {
  Waiting w;
  int idle[3];
  for (int& fd : idle) fd = connect_to(w.port);
  int fd = connect_to(w.port);
  // A 20000-byte request line must get the malformed page within 3 seconds, while three idle
  // connections opened first get neither a reply nor a close.
  send_all(fd, "GET /" + std::string(20000, 'x') + " HTTP/1.1\r\n\r\n");
  auto start = std::chrono::steady_clock::now();
  std::string page = read_all(fd);
  EXPECT_EQ(page_of(page), "Malformed request.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ::close(fd);
  for (int i : idle) {
    pollfd p{i, POLLIN, 0};
    // A poll result of zero means no data and no hang-up on that idle socket.
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "an idle connection was answered or closed";
  }
  // An idle connection does not hold back the real callback.
  EXPECT_EQ(page_of(round_trip(w.port, "GET /callback?token=T&state=" + kState + " HTTP/1.1\r\n\r\n")),
            "Connected. You can close this tab and return to Kestrelon.");
  ASSERT_TRUE(w.done_within(5s));
  EXPECT_TRUE(w.result.get());
  for (int i : idle) ::close(i);
}

TEST(Approval, AConnectionSilentPastItsReadLimitGetsTheMalformedPage) {
  ApprovalWait wait;
  // read_limit caps how long one connection may stall mid-request, and deadline caps the whole
  // wait. So the partial line is answered as malformed after about 200 ms, and the wait then times
  // out at 1.5 s.
  wait.read_limit = 200ms;
  wait.deadline = 1500ms;
  Waiting w(wait);
  int fd = connect_to(w.port);
  send_all(fd, "GET /callback?tok");
  EXPECT_EQ(page_of(read_all(fd, 3s)), "Malformed request.");
  ::close(fd);
  EXPECT_FALSE(w.done_within(0ms));
  ASSERT_TRUE(w.done_within(5s));
  EXPECT_EQ(w.result.get().error(), "timed out waiting for browser approval");
}

TEST(Approval, AClientStillSendingHeadersGetsTheWholePage) {
  Waiting w;
  int fd = connect_to(w.port);
  std::string request = "GET /callback?token=T&state=" + kState + " HTTP/1.1\r\n";
  // Sixty headers of about 55 bytes each push the request past 3000 bytes, as the assertion below
  // checks.
  for (int i = 0; i < 60; ++i) request += "X-Header-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
  request += "\r\n";
  ASSERT_GT(request.size(), 3000u);
  send_all(fd, request);
  // Read only once the listener has answered and shut its side: a listener that closed
  // with headers still unread would have reset the connection by then.
  pollfd answered{fd, POLLRDHUP, 0};
  ASSERT_EQ(::poll(&answered, 1, 5000), 1);
  std::string page = read_all(fd);
  // The whole response must equal html_response's output byte for byte, head and body.
  EXPECT_EQ(page, html_response("Connected. You can close this tab and return to Kestrelon."));
  ::close(fd);
  ASSERT_TRUE(w.done_within(5s));
  EXPECT_TRUE(w.result.get());
}

TEST(Approval, TheDeadlineEndsTheWait) {
  ApprovalWait wait;
  wait.deadline = 300ms;
  Waiting w(wait);
  // A connection that never sends anything does not keep the wait past its 300 ms deadline.
  int idle = connect_to(w.port);
  ASSERT_TRUE(w.done_within(3s));
  auto r = w.result.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out waiting for browser approval");
  ::close(idle);
}

// The whole answer to `request`, sent from another account (uid and gid 65534) by a
// shell's /dev/tcp.
std::string round_trip_as_nobody(std::uint16_t port, const std::string& request) {
  // bash's /dev/tcp opens the connection on descriptor 3; printf sends the request and cat reads
  // until the listener closes. The request sits in single quotes inside a double-quoted argument,
  // so it must contain neither kind of quote.
  std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " && printf '%s' '" + request +
                       "' >&3 && cat <&3";
  // setpriv switches the real and effective uid and gid to 65534 and clears supplementary groups.
  // stderr is merged into the output, so a failed run shows up in the returned text.
  std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups bash -c \"" + script + "\" 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(Approval, AnotherAccountIsRefusedEvenWithTheRightStateAndTheWaitGoesOn) {
  if (!kPrivateNetwork) GTEST_SKIP() << "needs root for a private network namespace and a second uid";
  // Drains earlier log lines, so only lines from this test are counted below.
  kv::testing::CapturedLog::get().take();
  Waiting w;
  const std::string callback = "GET /callback?token=EVIL&state=" + kState + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string refused = round_trip_as_nobody(w.port, callback);
  // Both the callback and the start link answer 403 with the refused page, and the wait stays
  // open.
  EXPECT_EQ(refused, html_response(kRefusedPage, "403 Forbidden"));
  // Nor does the start link hand it the state.
  std::string start = round_trip_as_nobody(w.port, "GET /connect HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(start, html_response(kRefusedPage, "403 Forbidden"));
  EXPECT_FALSE(w.done_within(200ms));
  // Logged once, with the account but not the state.
  auto lines = kv::testing::CapturedLog::get().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN quessel_shell_lib::connect: refused an approval callback connection from another "
                          "account uid=65534"),
            std::string::npos)
      << lines[0];
  // The logged line must not contain the state.
  EXPECT_EQ(lines[0].find(kState), std::string::npos);

  // This user's browser still completes the wait.
  EXPECT_EQ(page_of(round_trip(w.port, "GET /callback?token=T&state=" + kState + " HTTP/1.1\r\n\r\n")),
            "Connected. You can close this tab and return to Kestrelon.");
  ASSERT_TRUE(w.done_within(5s));
  auto r = w.result.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->token, "T");
}

TEST(Approval, AClientThatClosedBeforeItWasAcceptedIsRefused) {
  // Its socket's row no longer names its owner (a TIME_WAIT row says uid 0, root's),
  // so whose it was cannot be told.
  CallbackListener listener = std::move(CallbackListener::bind().value());
  const std::uint16_t port = listener.port().value();
  int fd = connect_to(port);
  sockaddr_in client{};
  socklen_t len = sizeof client;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&client), &len), 0);
  send_all(fd, "GET /callback?token=T&state=" + kState + " HTTP/1.1\r\n\r\n");
  ::close(fd);
  // Accepted only once the kernel's row for the client no longer says whose it was.
  const proc_net::Address loopback = proc_net::ipv4_address(INADDR_LOOPBACK);
  // Looks in the kernel's TCP tables for the row from the client's port to the listener's port,
  // and asks whether it still names an owner.
  auto owned = [&] {
    return proc_net::connection_peer_owner(proc_net::read_tcp_tables(), loopback, ntohs(client.sin_port), loopback,
                                           port)
        .has_value();
  };
  // Up to 500 checks 10 ms apart, about 5 seconds, for the row to lose its owner.
  for (int i = 0; i < 500 && owned(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(owned());
  ApprovalWait wait;
  wait.deadline = 1s;
  // The only queued connection has no owner to check, so it is refused and the wait runs to its 1
  // s deadline.
  auto r = await_browser_approval(listener, kState, approval_link("https://dash.example", port, kState), wait);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out waiting for browser approval");
}

TEST(Approval, TheStartLinkRedirectsThisUserToTheApprovalLink) {
  Waiting w;
  EXPECT_EQ(start_link(w.port), "http://127.0.0.1:" + std::to_string(w.port) + "/connect");
  // /connect answers a 302 to the approval link with the state and no page body; no-store keeps
  // the redirect out of caches.
  EXPECT_EQ(round_trip(w.port, "GET /connect HTTP/1.1\r\nHost: x\r\n\r\n"),
            "HTTP/1.1 302 Found\r\nLocation: https://dash.example/devices/link?cb=http://127.0.0.1:" +
                std::to_string(w.port) + "/callback&state=" + kState +
                "\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Only that exact target; anything else is the callback's business.
  EXPECT_EQ(page_of(round_trip(w.port, "GET /connect?x=1 HTTP/1.1\r\n\r\n")), "Waiting for approval…");
  // A query or a trailing slash makes it a different target, answered with the waiting page.
  EXPECT_EQ(page_of(round_trip(w.port, "GET /connect/ HTTP/1.1\r\n\r\n")), "Waiting for approval…");
  EXPECT_FALSE(w.done_within(0ms));
  // redirect_response percent-encodes CR, LF and DEL in the location, so "\r\n" becomes %0D%0A and
  // 0x7f becomes %7F, and no line break reaches the header.
  EXPECT_EQ(redirect_response("https://d.example/a\r\nSet-Cookie: x\x7f"),
            "HTTP/1.1 302 Found\r\nLocation: https://d.example/a%0D%0ASet-Cookie: x%7F\r\nCache-Control: "
            "no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // Completes the wait, so the Waiting's destructor does not block.
  round_trip(w.port, "GET /callback?token=T&state=" + kState + " HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(w.done_within(5s));
}

TEST(Approval, ReadingARequestLine) {
  struct Case {
    std::string received;
    bool closed;
    std::optional<std::string_view> page;  // none: needs more; "": the redirect
  } cases[] = {
      {"GET /callback?token=T&state=" + kState, false, std::nullopt},
      {"GET /callback?token=T&state=" + kState, true, "Connected. You can close this tab and return to Kestrelon."},
      {"GET /x HTTP/1.1\r\nX: /callback?token=T&state=" + kState + "\r\n", false, "Waiting for approval…"},
      {"GET /connect HTTP/1.1\r\n", false, ""},
      {"GET  \t/connect\r\n", false, ""},
      {"", true, "Malformed request."},
      {"\n", false, "Malformed request."},
      {std::string(kMaxRequestLine, 'x'), false, "Malformed request."},
      {"GET /" + std::string(kMaxRequestLine, 'x') + "\n", false, "Malformed request."},
  };
  for (const Case& c : cases) {
    // No reply means more bytes may still come. A reply comes once the line ends, the peer has
    // closed, or the line reaches kMaxRequestLine. Only the first line is read as the target, so a
    // callback inside a header gets the waiting page, and extra spaces or tabs before /connect
    // still redirect.
    auto reply = read_callback_request(c.received, c.closed, kState);
    ASSERT_EQ(reply.has_value(), c.page.has_value()) << c.received.substr(0, 80);
    if (!reply) continue;
    if (c.page->empty()) EXPECT_EQ(reply->kind, CallbackReply::Kind::Redirect) << c.received;
    else EXPECT_EQ(reply->page, *c.page) << c.received.substr(0, 80);
  }
}

TEST(Approval, QueryParam) {
  struct Case {
    std::string query, name;
    std::optional<std::string> value;
  } cases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},
      {"a&a=2", "a", "2"},
      {"a=", "a", ""},
      {"b=1", "a", std::nullopt},
      {"a%41=1", "aA", std::nullopt},
      {"t=%2B+%41%", "t", "+ A%"},
      {"t=%e2%80%a6", "t", "…"},
      {"t=%ff", "t", "\xef\xbf\xbd"},
      {"t=a=b", "t", "a=b"},
  };
  // The first occurrence of a name wins, and an entry without '=' is skipped. Names are compared
  // undecoded. In values, "+" becomes a space, %XX is decoded, a lone '%' stays, invalid UTF-8
  // becomes U+FFFD, and only the first '=' splits name from value.
  for (const Case& c : cases) EXPECT_EQ(query_param(c.query, c.name), c.value) << c.query;
}

TEST(Approval, StateLinkAndPage) {
  // make_state gives 64 lower-case hex characters that differ between calls; state_matches rejects
  // a string of a different length.
  std::string a = make_state(), b = make_state();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(state_matches(a, a));
  EXPECT_FALSE(state_matches(a, b));
  EXPECT_FALSE(state_matches(a.substr(1), a));
  EXPECT_EQ(approval_link("http://localhost:3001", 4242, "s"),
            "http://localhost:3001/devices/link?cb=http://127.0.0.1:4242/callback&state=s");
  std::string page = html_response("Waiting for approval…");
  std::string body = page.substr(page.find("\r\n\r\n") + 4);
  // The page body is fixed HTML with the message in one paragraph, and the head below announces
  // exactly that body's length.
  EXPECT_EQ(body,
            "<!doctype html><meta charset=utf-8><title>Kestrelon</title><body style=\"font:16px "
            "-apple-system,system-ui,sans-serif;padding:3rem;color:#111\"><p>Waiting for approval…</p></body>");
  EXPECT_EQ(page.substr(0, page.find("\r\n\r\n") + 4),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");

  auto listener = CallbackListener::bind();
  ASSERT_TRUE(listener);
  // The listener's descriptor is close-on-exec, so child processes do not inherit it.
  EXPECT_TRUE(::fcntl(listener->fd(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace kv::fleet
