#include "kv/fleet/fleet_client.h"

#include <gtest/gtest.h>

#include "kv/fleet/testing/stand_in_engine.h"

namespace kv::fleet {
namespace {

using testing::Answer;
using testing::StandInEngine;

template <class T>
FleetError error_of(const std::variant<T, FleetError>& v) {
  if (auto* e = std::get_if<FleetError>(&v)) return *e;
  ADD_FAILURE() << "succeeded";
  return {};
}

TEST(FleetClient, RequestUrlsHaveOneSlashBeforeFleetAndCarryTheTwoHeadersInOrder) {
  StandInEngine engine;
  engine.answer("GET", "/api/v1/fleet/identity",
                Answer(200, R"({"device_id":"d1","organization_id":"o1","identity_verified":true})"));
  for (std::string suffix : {"", "/", "//"}) {
    FleetClient client(engine.base_url() + suffix, "dk_1");
    auto id = client.identity();
    ASSERT_TRUE(std::holds_alternative<Identity>(id)) << suffix;
  }
  auto seen = engine.requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.target, "/api/v1/fleet/identity");
    EXPECT_EQ(r.header("X-API-Key"), "dk_1");
    EXPECT_EQ(r.header("X-Kestrelon-SDK"), "vantle-desktop");
  }
  testing::RawCapture raw;
  FleetClient("http://127.0.0.1:" + std::to_string(raw.port()) + "/api/v1", "").devices();
  EXPECT_NE(raw.head().find("X-API-Key:\r\nX-Kestrelon-SDK: vantle-desktop\r\n"), std::string::npos);
}

TEST(FleetClient, IdentityReadingRulesAndItsAnsweredForm) {
  struct Case {
    std::string body;
    std::string json;  // empty: unreadable
  } cases[] = {
      {R"({"device_id":"d","organization_id":"o","identity_verified":true,"extra":1})",
       R"({"device_id":"d","device_name":null,"organization_id":"o","organization_name":null,"linked":true,"account_email":null,"account_name":null,"attribution_label":null})"},
      {R"({"device_id":"d","device_name":"pc","organization_id":"o","organization_name":null,"identity_verified":false,"account_email":"a@x","account_name":"A","attribution_label":"L"})",
       R"({"device_id":"d","device_name":"pc","organization_id":"o","organization_name":null,"linked":false,"account_email":"a@x","account_name":"A","attribution_label":"L"})"},
      {R"({"device_id":"d","identity_verified":true})", ""},
      {R"({"device_id":"d","organization_id":"o"})", ""},
      {R"({"device_id":"d","organization_id":"o","identity_verified":"yes"})", ""},
      {R"({"device_id":1,"organization_id":"o","identity_verified":true})", ""},
      {R"({"device_id":"d","organization_id":"o","identity_verified":true,"device_name":5})", ""},
      {R"({"device_id":"d","organization_id":"o","identity_verified":true} x)", ""},
      {R"([])", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto id = parse_identity(c.body);
    if (c.json.empty()) {
      EXPECT_FALSE(id) << c.body;
    } else {
      ASSERT_TRUE(id) << c.body;
      EXPECT_EQ(identity_json(*id).dump(), c.json);
    }
  }
}

TEST(FleetClient, AnswersMapToTheErrorKinds) {
  StandInEngine engine;
  FleetClient client(engine.base_url(), "k");
  engine.answer("GET", "/api/v1/fleet/identity", Answer(401, R"({"detail":"revoked"})"));
  FleetError e = error_of(client.identity());
  EXPECT_EQ(fleet_error_text(e), "the engine refused the request (HTTP 401)");
  engine.answer("GET", "/api/v1/fleet/identity", Answer(307).header("Location", "http://192.0.2.1/"));
  EXPECT_EQ(fleet_error_text(error_of(client.identity())), "the engine refused the request (HTTP 307)");
  engine.answer("GET", "/api/v1/fleet/identity", Answer(200, R"({"device_id":"d","identity_verified":true})"));
  EXPECT_EQ(fleet_error_text(error_of(client.identity())),
            "the engine sent something this version cannot read: error decoding response body");
  engine.answer("GET", "/api/v1/fleet/identity", Answer(200, R"({"device_id":"d")").cut_short(40));
  EXPECT_EQ(fleet_error_text(error_of(client.identity())),
            "the engine sent something this version cannot read: request or response body error");

  struct Revoke {
    int status;
    std::optional<FleetError::Kind> kind;
  } revokes[] = {{204, std::nullopt}, {200, std::nullopt}, {401, FleetError::Kind::AlreadyRevoked},
                 {404, FleetError::Kind::Refused}, {500, FleetError::Kind::Refused}};
  for (const Revoke& r : revokes) {
    // The revoke's success does not depend on its body.
    engine.answer("DELETE", "/api/v1/fleet/devices/self", Answer(r.status, "garbage").cut_short(r.status == 200 ? 9 : 0));
    auto got = client.revoke_self();
    ASSERT_EQ(got.has_value(), r.kind.has_value()) << r.status;
    if (got) {
      EXPECT_EQ(got->kind, *r.kind) << r.status;
    }
  }
  engine.answer("DELETE", "/api/v1/fleet/devices/self", Answer(500));
  EXPECT_EQ(fleet_error_text(*client.revoke_self(), true), "the engine refused the revoke (HTTP 500)");
}

TEST(FleetClient, PlainHttpToAnotherMachineIsRefusedBeforeAnythingIsSent) {
  FleetClient client("http://u:s3cr3t@192.0.2.10/api/v1", "k");
  EXPECT_EQ(fleet_error_text(error_of(client.identity())),
            "could not reach the engine: builder error for url (http://192.0.2.10/api/v1/fleet/identity): an Engine on "
            "another machine must use https");
  FleetClient bad_key("http://127.0.0.1:1/api/v1", "k\r\nX-Evil: 1");
  EXPECT_EQ(fleet_error_text(error_of(bad_key.devices())), "could not reach the engine: builder error");
}

TEST(FleetClient, DeviceListAndPickingThisMachine) {
  auto list = parse_device_list(R"({"devices":[{"id":"1","name":"a"},{"id":"2","name":"b","platform":"linux","last_seen_at":"t","end_user_id":"u@x"}],"more":true})");
  ASSERT_TRUE(list);
  auto view = pick_own_device(list->devices);
  ASSERT_TRUE(view);
  EXPECT_EQ(device_view_json(*view).dump(), R"({"name":"b","platform":"linux","last_seen_at":"t","attribution_label":"u@x"})");

  EXPECT_TRUE(parse_device_list("{}"));
  EXPECT_TRUE(parse_device_list("{}")->devices.empty());
  EXPECT_FALSE(parse_device_list(R"({"devices":[{"name":"no id"}]})"));
  EXPECT_FALSE(parse_device_list(R"({"devices":{}})"));
  EXPECT_FALSE(parse_device_list("not json"));

  EXPECT_FALSE(pick_own_device({}));
  EXPECT_FALSE(pick_own_device({Device{"1", {}, {}, {}, {}}}));
  auto empty_label = pick_own_device({Device{"1", {}, {}, {}, std::string()}});
  ASSERT_TRUE(empty_label);
  EXPECT_EQ(empty_label->attribution_label, "");
  EXPECT_FALSE(pick_own_device({Device{"1", {}, {}, {}, "a"}, Device{"2", {}, {}, {}, "b"}}));
}

}  // namespace
}  // namespace kv::fleet
