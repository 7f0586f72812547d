// inject_text through the dispatcher into a real window of another process, under Xvfb.
#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "support/desktop_support.hpp"

namespace halvoro {
namespace {

using testing::CommandHarness;
using testing::outcome;
using testing::PasteTarget;

TEST(InjectText, PastesTheTextIntoTheFocusedWindow) {
  PasteTarget target;
  ASSERT_TRUE(target.ready());
  CommandHarness h;
  const std::string text = "Hotovo: žluťoučký kůň, \"uvozovky\" a\ttabulátor";
  EXPECT_EQ(outcome(h.invoke("inject_text", {{"text", text}})), "ok null");
  EXPECT_TRUE(target.wait_for_text(text)) << "the target holds \"" << target.text() << "\"";
}

}  // namespace
}  // namespace halvoro
