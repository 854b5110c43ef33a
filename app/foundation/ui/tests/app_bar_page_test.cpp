// A pushed page's bar in the app's look: its back arrow is the app's text button, not a bare
// platform tool button beside the styled controls of the page's body.

#include "qela/app/ui/app_bar_page.h"

#include <gtest/gtest.h>

#include <QToolButton>

#include "qela/app/ui/plain_controls.h"

namespace qela::app::ui {
namespace {

TEST(AppBarPageTest, TheBackArrowIsDrawnInTheAppsLook) {
  AppBarPage page(QStringLiteral("제목"));
  EXPECT_EQ(testing::plainControls(page), std::vector<std::string>{});
}

}  // namespace
}  // namespace qela::app::ui
