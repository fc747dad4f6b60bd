#include "kv/fleet/enrolment.h"

#include <gtest/gtest.h>

#include "kv/fleet/testing/stand_in_engine.h"

namespace kv::fleet {
namespace {

using testing::Answer;
using testing::StandInEngine;

EnrolError error_of(const std::variant<EnrolResult, EnrolError>& v) {
  if (auto* e = std::get_if<EnrolError>(&v)) return *e;
  ADD_FAILURE() << "succeeded";
  return {};
}

EnrolRequest request_to(const StandInEngine& engine) {
  EnrolRequest r;
  r.base_url = engine.base_url() + "/";
  r.token = "T";
  r.device_name = "pc";
  r.platform = "linux";
  r.end_user_id = "al+ce@x.test";
  return r;
}

TEST(Enrolment, PostsTheBodyInOrderWithOnlyTheJsonContentType) {
  StandInEngine engine;
  engine.answer("POST", "/api/v1/enroll", Answer(200, R"({"api_key":"dk","end_user_label":"Al"})"));
  auto got = enrol(request_to(engine));
  ASSERT_TRUE(std::holds_alternative<EnrolResult>(got));
  EXPECT_EQ(std::get<EnrolResult>(got).api_key, "dk");
  EXPECT_EQ(std::get<EnrolResult>(got).label, "Al");
  auto seen = engine.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/v1/enroll");
  EXPECT_EQ(seen[0].body,
            R"({"token":"T","device_name":"pc","platform":"linux","end_user_id":"al+ce@x.test","coverage":"proxy"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(seen[0].header("X-API-Key"));
  EXPECT_FALSE(seen[0].header("X-Kestrelon-SDK"));
}

TEST(Enrolment, NamesAreCutAt255CharactersButTheLabelKeepsTheWholeName) {
  std::string name;
  for (int i = 0; i < 300; ++i) name += "é";
  EnrolRequest r;
  r.token = "T";
  r.device_name = name;
  r.platform = "linux";
  EXPECT_EQ(enrol_body(r), R"({"token":"T","device_name":")" + truncate_chars(name, 255) +
                               R"(","platform":"linux","end_user_id":null,"coverage":"proxy"})");
  EXPECT_EQ(truncate_chars(name, 255).size(), 510u);
  EXPECT_EQ(truncate_chars("abc", 5), "abc");
  EXPECT_EQ(truncate_chars("aéb", 2), "aé");

  StandInEngine engine;
  engine.answer("POST", "/api/v1/enroll", Answer(200, R"({"api_key":"dk","end_user_label":7})"));
  r.base_url = engine.base_url();
  EXPECT_EQ(std::get<EnrolResult>(enrol(r)).label, name);
  r.end_user_id = "u";
  EXPECT_EQ(std::get<EnrolResult>(enrol(r)).label, "u");
  engine.answer("POST", "/api/v1/enroll", Answer(200, R"({"api_key":"dk","end_user_label":""})"));
  EXPECT_EQ(std::get<EnrolResult>(enrol(r)).label, "");
}

TEST(Enrolment, AccountFieldsFollowIdentityVerified) {
  StandInEngine engine;
  EnrolRequest r = request_to(engine);
  engine.answer("POST", "/api/v1/enroll",
                Answer(200, R"({"api_key":"dk","identity_verified":false,"account_email":"a@x","account_name":"Org"})"));
  EnrolResult a = std::get<EnrolResult>(enrol(r));
  EXPECT_FALSE(a.identity_verified);
  EXPECT_FALSE(a.account_email);
  EXPECT_EQ(a.account_name, "Org");
  engine.answer("POST", "/api/v1/enroll",
                Answer(200, R"({"api_key":"dk","identity_verified":true,"account_email":"a@x"})"));
  EnrolResult b = std::get<EnrolResult>(enrol(r));
  EXPECT_TRUE(b.identity_verified);
  EXPECT_EQ(b.account_email, "a@x");
  engine.answer("POST", "/api/v1/enroll", Answer(200, R"({"api_key":"dk","identity_verified":"true"})"));
  EXPECT_FALSE(std::get<EnrolResult>(enrol(r)).identity_verified);
}

TEST(Enrolment, FailuresAndTheirTextsOnBothRoads) {
  const std::string managed_tail =
      " — your organisation's enrolment token was not accepted; ask your IT administrator for a new one";
  struct Case {
    Answer answer;
    std::string browser;
    std::string managed;
  } cases[] = {
      {Answer(200, "[]"), "unreadable server response: the server did not return a device key", ""},
      {Answer(200, R"({"api_key":1})"), "unreadable server response: the server did not return a device key", ""},
      {Answer(200, R"({"api_key":""})"), "unreadable server response: the server did not return a device key", ""},
      {Answer(200, "not json"), "unreadable server response: error decoding response body", ""},
      {Answer(200, R"({"api_key":"dk")").cut_short(30), "unreadable server response: request or response body error",
       ""},
      {Answer(403, R"({"detail":"  link used  "})"), "link used", "link used" + managed_tail},
      {Answer(403, "<html>"), "this enrollment link is invalid or has expired — start Connect again",
       "this device could not be enrolled" + managed_tail},
      {Answer(500, R"({"detail":")" + std::string(201, 'x') + R"("})"), "enrollment failed (HTTP 500)", ""},
      {Answer(500, R"({"detail":")" + std::string(200, 'x') + R"("})"),
       "enrollment failed (HTTP 500): " + std::string(200, 'x'), ""},
      {Answer(502, R"({"detail":"   "})"), "enrollment failed (HTTP 502)", ""},
      {Answer(404, R"({"detail":"gone"})").cut_short(10), "enrollment failed (HTTP 404)", ""},
  };
  StandInEngine engine;
  for (const Case& c : cases) {
    engine.answer("POST", "/api/v1/enroll", c.answer);
    EnrolError e = error_of(enrol(request_to(engine)));
    EXPECT_EQ(enrolment_error_text(e), c.browser) << c.answer.body;
    EXPECT_EQ(managed_enrolment_error_text(e), c.managed.empty() ? c.browser : c.managed) << c.answer.body;
  }
  EnrolRequest far = request_to(engine);
  far.base_url = "http://192.0.2.10/api/v1";
  EXPECT_EQ(enrolment_error_text(error_of(enrol(far))),
            "could not reach the server: builder error for url (http://192.0.2.10/api/v1/enroll): an Engine on another "
            "machine must use https");
}

TEST(Enrolment, ErrorDetail) {
  EXPECT_EQ(error_detail(R"({"detail":" x "})"), "x");
  EXPECT_EQ(error_detail(R"({"detail":5})"), std::nullopt);
  EXPECT_EQ(error_detail(R"({"other":"x"})"), std::nullopt);
  EXPECT_EQ(error_detail("x"), std::nullopt);
  std::string two_hundred;
  for (int i = 0; i < 200; ++i) two_hundred += "é";
  EXPECT_EQ(error_detail(R"({"detail":")" + two_hundred + R"("})"), two_hundred);
}

}  // namespace
}  // namespace kv::fleet
