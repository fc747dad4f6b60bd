#include "kv/fleet/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kv/fleet/testing/stand_in_engine.h"
#include "kv/testing/scoped_env.h"

namespace kv::fleet::http {
namespace {

using testing::Answer;
using testing::RawCapture;
using testing::StandInEngine;
using namespace std::chrono_literals;

Response ok(const Outcome& o) {
  if (const Failure* f = std::get_if<Failure>(&o)) ADD_FAILURE() << "failed: " << f->description;
  const Response* r = std::get_if<Response>(&o);
  return r ? *r : Response{};
}

Failure failed(const Outcome& o) {
  if (const Failure* f = std::get_if<Failure>(&o)) return *f;
  ADD_FAILURE() << "answered with status " << std::get<Response>(o).status;
  return {};
}

// A loopback port with nothing listening on it.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

using kv::testing::ScopedEnv;

TEST(Http, SendsMethodHeadersAndBodyAndReturnsTheAnswer) {
  StandInEngine engine;
  engine.answer("POST", "/api/v1/enroll", Answer(201, R"({"api_key":"k"})"));
  Request req;
  req.method = "POST";
  req.url = engine.base_url() + "/enroll";
  req.headers = {{"Content-Type", "application/json"}, {"X-Extra", "a\tb"}};
  req.body = R"({"token":"T"})";
  Response r = ok(perform(req));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"api_key":"k"})");
  EXPECT_TRUE(r.body_complete);
  auto seen = engine.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, R"({"token":"T"})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("x-extra"), "a\tb");
  EXPECT_FALSE(seen[0].header("expect"));

  engine.answer("DELETE", "/api/v1/fleet/devices/self", Answer(204, ""));
  req = Request{};
  req.method = "DELETE";
  req.url = engine.base_url() + "/fleet/devices/self";
  EXPECT_EQ(ok(perform(req)).status, 204);
  EXPECT_EQ(engine.requests().back().method, "DELETE");
  EXPECT_EQ(engine.requests().back().body, "");
}

TEST(Http, HeadersGoOutInOrderAndAnEmptyValueIsKept) {
  RawCapture capture;
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(capture.port()) + "/api/v1/fleet/identity";
  req.headers = {{"X-Zeta", "1"}, {"X-API-Key", ""}, {"X-Alpha", "vantle-desktop"}};
  EXPECT_EQ(ok(perform(req)).status, 204);
  std::string head = capture.head();
  EXPECT_NE(head.find("GET /api/v1/fleet/identity HTTP/1.1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("X-Zeta: 1\r\nX-API-Key:\r\nX-Alpha: vantle-desktop\r\n"), std::string::npos) << head;
}

TEST(Http, RefusesWhatCannotBeBuiltWithoutSendingAnything) {
  StandInEngine engine;
  const std::string base = engine.base_url();
  struct Case {
    std::string url;
    std::vector<Header> headers;
    std::string description;
  } cases[] = {
      {"", {}, "builder error"},
      {"127.0.0.1/api/v1", {}, "builder error"},
      {"not a url", {}, "builder error"},
      {"ftp://127.0.0.1:21/x", {}, "builder error for url (ftp://127.0.0.1:21/x)"},
      {"file:///etc/passwd", {}, "builder error for url (file:///etc/passwd)"},
      {base, {{"X-API-Key", "k\r\nX-Injected: 1"}}, "builder error"},
      {base, {{"X-API-Key", "k\n"}}, "builder error"},
      {base, {{"X-API-Key", std::string("k\x7f")}}, "builder error"},
      {base, {{"X-API-Key", std::string("k\0x", 3)}}, "builder error"},
      {base, {{"Bad Name", "v"}}, "builder error"},
      {base, {{"", "v"}}, "builder error"},
  };
  for (const Case& c : cases) {
    Request req;
    req.url = c.url;
    req.headers = c.headers;
    Failure f = failed(perform(req));
    EXPECT_EQ(f.kind, Failure::Kind::Builder) << c.url;
    EXPECT_EQ(f.description, c.description) << c.url;
  }
  EXPECT_TRUE(engine.requests().empty());
}

TEST(Http, SecretsGoOnlyOverHttpsOrToALoopbackHost) {
  struct Case {
    std::string url;
    bool refused;
    std::string shown;
  } cases[] = {
      {"http://u:s3cr3t@192.0.2.10/api/v1/fleet/identity", true, "http://192.0.2.10/api/v1/fleet/identity"},
      // The host libcurl sends to is evil.example, whatever the text before the "@" says.
      {"http://127.0.0.1:80\\@evil.example/", true, "http://evil.example/"},
      {"http://localhost.evil.example/", true, "http://localhost.evil.example/"},
      {"http://127.0.0.1.evil.example/", true, "http://127.0.0.1.evil.example/"},
      {"http://10.0.0.1/", true, "http://10.0.0.1/"},
      // Loopback is config::is_loopback_url's answer: 127.0.0.1, localhost and [::1] as
      // written, without user information.
      {"http://127.5.6.7:1/", true, "http://127.5.6.7:1/"},
      {"http://LOCALHOST:1/", true, "http://LOCALHOST:1/"},
      {"http://u:p@127.0.0.1:1/", true, "http://127.0.0.1:1/"},
      {"http://127.0.0.1:1/", false, ""},
      {"http://localhost:1/", false, ""},
      {"http://[::1]:1/", false, ""},
  };
  for (const Case& c : cases) {
    Request req;
    req.url = c.url;
    req.transport = Transport::SecretBearing;
    req.total_limit = 3s;
    Failure f = failed(perform(req));
    if (c.refused) {
      EXPECT_EQ(f.kind, Failure::Kind::Insecure) << c.url;
      EXPECT_EQ(f.description, "builder error for url (" + c.shown + "): an Engine on another machine must use https")
          << c.url;
    } else {
      // Allowed: it was sent and found nothing listening.
      EXPECT_EQ(f.kind, Failure::Kind::Send) << c.url << ": " << f.description;
    }
  }
  Request https_only;
  https_only.url = "http://127.0.0.1:1/";
  https_only.transport = Transport::HttpsOnly;
  EXPECT_EQ(failed(perform(https_only)).kind, Failure::Kind::Insecure);
}

TEST(Http, NoStatusLineIsASendErrorNamingTheUrlWithoutUserInformation) {
  int port = closed_port();
  Request req;
  req.url = "http://me:pw@127.0.0.1:" + std::to_string(port) + "/api/v1/fleet/identity";
  Failure f = failed(perform(req));
  EXPECT_EQ(f.kind, Failure::Kind::Send);
  std::string prefix = "error sending request for url (http://127.0.0.1:" + std::to_string(port) +
                       "/api/v1/fleet/identity): ";
  EXPECT_EQ(f.description.substr(0, prefix.size()), prefix) << f.description;
  EXPECT_GT(f.description.size(), prefix.size());
  EXPECT_EQ(f.description.find("pw"), std::string::npos);
}

TEST(Http, TheTotalLimitEndsASlowAnswerAndEnvironmentProxiesSkipLoopback) {
  StandInEngine engine;
  engine.answer("GET", "/slow", Answer(200, "{}").after(5s));
  engine.answer("GET", "/fast", Answer(200, "{}"));
  // A proxy on a closed port: used, it would fail every request at once.
  std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  ScopedEnv p1("http_proxy", proxy.c_str()), p2("HTTPS_PROXY", proxy.c_str()), p3("ALL_PROXY", proxy.c_str()),
      p4("no_proxy", nullptr), p5("NO_PROXY", nullptr);
  Request req;
  req.url = engine.origin() + "/fast";
  EXPECT_EQ(ok(perform(req)).status, 200);

  req.url = engine.origin() + "/slow";
  req.total_limit = 700ms;
  auto start = std::chrono::steady_clock::now();
  Failure f = failed(perform(req));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(f.kind, Failure::Kind::Send);
  EXPECT_NE(f.description.find("error sending request for url (" + engine.origin() + "/slow): "), std::string::npos);
  EXPECT_LT(took, 3s);
}

TEST(Http, ABodyPastTheLimitOrCutShortIsNotComplete) {
  StandInEngine engine;
  engine.answer("GET", "/big", Answer(200, std::string(100, 'x')));
  engine.answer("GET", "/cut", Answer(200, R"({"devices":[)").cut_short(50));
  Request req;
  req.url = engine.origin() + "/big";
  req.body_limit = 100;
  EXPECT_TRUE(ok(perform(req)).body_complete);
  req.body_limit = 99;
  Response big = ok(perform(req));
  EXPECT_EQ(big.status, 200);
  EXPECT_FALSE(big.body_complete);
  EXPECT_TRUE(big.body_too_large);

  req.url = engine.origin() + "/cut";
  req.body_limit = kDefaultBodyLimit;
  Response cut = ok(perform(req));
  EXPECT_EQ(cut.status, 200);
  EXPECT_FALSE(cut.body_complete);
  EXPECT_FALSE(cut.body_too_large);
}

TEST(Http, ABodySinkTakesTheBytesAndCanStopTheTransfer) {
  StandInEngine engine;
  engine.answer("GET", "/file", Answer(200, std::string(5000, 'y')).type("application/octet-stream"));
  std::string got;
  Request req;
  req.url = engine.origin() + "/file";
  req.body_sink = [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  Response r = ok(perform(req));
  EXPECT_TRUE(r.body_complete);
  EXPECT_EQ(r.body_bytes, 5000u);
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(got, std::string(5000, 'y'));

  req.body_sink = [](std::string_view) { return false; };
  EXPECT_FALSE(ok(perform(req)).body_complete);
}

TEST(Http, RedirectsAreNotFollowedUnlessAllowed) {
  StandInEngine engine;
  engine.answer("GET", "/from", Answer(307).header("Location", "/to"));
  engine.answer("GET", "/to", Answer(200, "there"));
  Request req;
  req.url = engine.origin() + "/from";
  req.headers = {{"X-API-Key", "secret"}};
  EXPECT_EQ(ok(perform(req)).status, 307);
  EXPECT_EQ(engine.requests().size(), 1u);

  req.max_redirects = 2;
  Response r = ok(perform(req));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "there");
  EXPECT_EQ(r.effective_url, engine.origin() + "/to");
}

TEST(Http, TlsTrustsTheTestCaOnlyWhenToldAndHttpsOnlyHoldsAcrossRedirects) {
  StandInEngine engine(StandInEngine::Tls::On);
  StandInEngine plain;
  plain.answer("GET", "/file", Answer(200, "plain"));
  engine.answer("GET", "/api/v1/fleet/identity", Answer(200, "{}"));
  engine.answer("GET", "/down", Answer(302).header("Location", plain.origin() + "/file"));
  Request req;
  req.url = engine.base_url() + "/fleet/identity";
  req.transport = Transport::HttpsOnly;
  {
    ScopedEnv ca("KESTRELON_TEST_CA_FILE", nullptr);
    Failure f = failed(perform(req));
    EXPECT_EQ(f.kind, Failure::Kind::Send) << f.description;
  }
  ScopedEnv ca("KESTRELON_TEST_CA_FILE", engine.ca_file().c_str());
  EXPECT_EQ(ok(perform(req)).status, 200);

  req.url = engine.origin() + "/down";
  req.max_redirects = 5;
  Failure f = failed(perform(req));
  EXPECT_EQ(f.kind, Failure::Kind::Send) << f.description;
  EXPECT_TRUE(plain.requests().empty());
}

TEST(Http, DisplayUrlDropsUserInformation) {
  EXPECT_EQ(display_url("https://u:p@engine.example/api/v1"), "https://engine.example/api/v1");
  EXPECT_EQ(display_url("nothing"), std::nullopt);
  EXPECT_TRUE(is_valid_header_value("a\tb c"));
  EXPECT_FALSE(is_valid_header_value("a\rb"));
}

// The update code had its own https test (the first eight characters, any case) that
// answered differently from this one. Before: update code / requests.
TEST(Http, OneHttpsTestForRequestsAndUpdates) {
  struct Case {
    std::string url;
    bool https;
  } cases[] = {
      {"https://", false},                // true / false: no host
      {"https://exa mple/", false},       // true / false: libcurl refuses the space
      {"https://e.example/a b", false},   // true / false
      {"https:/e.example/", true},        // false / true: libcurl reads it as https://e.example/
      // Where both agreed.
      {"HTTPS://engine.example/agent/policy", true},
      {"https://u:p@e.example/", true},
      {"https://e.example/{{target}}/{{arch}}/{{current_version}}", true},  // an update endpoint template
      {" https://e.example/", false},
      {"http://engine.example/https://x", false},
      {"engine.example", false},
      {"httpsx://e.example/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(uses_https(c.url), c.https) << c.url;
}

}  // namespace
}  // namespace kv::fleet::http
