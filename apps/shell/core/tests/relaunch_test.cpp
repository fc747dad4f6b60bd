// relaunch: a replacement that cannot start is reported, not mistaken for a restart.
#include <gtest/gtest.h>

#include "core/relaunch.h"

namespace kv::shell {
namespace {

TEST(Relaunch, AReplacementThatCannotStartSaysWhy) {
  Status s = start_replacement("/nonexistent/quessel-shell", {"/nonexistent/quessel-shell", "--automation"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "could not restart the agent: No such file or directory");
  EXPECT_FALSE(start_replacement("", {"quessel-shell"}));
}

TEST(Relaunch, AReplacementThatStartsIsSuccess) {
  EXPECT_TRUE(start_replacement("/bin/true", {"true"}));
}

}  // namespace
}  // namespace kv::shell
