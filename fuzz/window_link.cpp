// The agent's side of the window link: whatever lines a window program sends, the
// window host drops what it cannot read and goes on serving. One host serves one end
// of a socketpair for the whole run; each input goes in as the program's lines (ended
// with a line feed), and once they have settled, a probe command whose answer must come
// back.
#include <glib.h>

#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_support.h"
#include "window_host.h"

namespace {

using kv::platform::Invocation;
using kv::platform::json;

struct Harness {
  std::optional<std::string> fatal;
  kv::platform::MainThread main{[this](std::string e) { fatal = std::move(e); }};
  kv::platform::WindowHost host{main, {}};
  int peer = -1;
  std::string received;

  Harness() {
    host.set_event_hook([](kv::platform::Window&, kv::platform::WindowEvent) {});
    host.set_invoke_handler([](Invocation& inv) {
      if (inv.name == "probe" || inv.name == "state") {
        inv.respond(inv.args);
        return true;
      }
      if (inv.name == "later") {
        // Answered from the loop later, as the pool's commands are, so commands are
        // in flight while the input's lines arrive.
        auto* respond = new std::function<void(kv::Result<json>)>(std::move(inv.respond));
        g_idle_add(
            [](gpointer data) -> gboolean {
              std::unique_ptr<std::function<void(kv::Result<json>)>> fn(
                  static_cast<std::function<void(kv::Result<json>)>*>(data));
              (*fn)(json("later"));
              return G_SOURCE_REMOVE;
            },
            respond);
        return true;
      }
      return false;
    });
    int sv[2];
    kv::fuzz::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "a socketpair");
    host.adopt(sv[0]);
    peer = sv[1];
    ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);
    send("{\"op\":\"state\",\"visible\":true}\n");
  }

  // One turn of the loop, and whatever the host wrote meanwhile.
  void turn() {
    g_main_context_iteration(nullptr, FALSE);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(peer, buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
    kv::fuzz::require(n != 0, "the host keeps the link open");
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      kv::fuzz::require(n > 0 || errno == EAGAIN, "the host's end takes what is sent");
      if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
      else turn();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* h = new Harness;
  static std::uint64_t round = 0;
  ++round;
  std::string lines(kv::fuzz::text(data, size));
  lines += '\n';
  h->send(lines);
  // The input's commands settle first: a probe among 32 commands in flight is rightly
  // answered busy.
  for (int i = 0; i < 100000 && g_main_context_pending(nullptr); ++i) h->turn();
  const std::string mark = "{\"round\":" + std::to_string(round) + "}";
  h->send("{\"op\":\"invoke\",\"id\":0,\"name\":\"probe\",\"args\":" + mark + "}\n");
  const std::string answer = "\"value\":" + mark;
  bool answered = false;
  for (int i = 0; i < 100000 && !answered; ++i) {
    h->turn();
    answered = h->received.find(answer) != std::string::npos;
  }
  kv::fuzz::require(!h->fatal, "no line ends the agent");
  kv::fuzz::require(answered, "the agent answers after any lines");
  // Only the unread tail is kept: answers never pile up here.
  if (std::size_t nl = h->received.rfind('\n'); nl != std::string::npos) h->received.erase(0, nl + 1);
  return 0;
}
