// The product's own page in the real executable, against the stand-in's sample games: a
// screenshot of the window for the record. Skipped when the web interface was not built.
#include "desktop_support.hpp"
#include "quarvel/devservice/sample.hpp"
#include "shell_test_support.hpp"

namespace quarvel::app::testing {
namespace {

TEST_F(ShellTest, TheProductWindowShowsItsPage) {
#ifndef QUARVEL_PRODUCT_APP
  GTEST_SKIP() << "the web interface was not built when the build was configured";
#else
  ASSERT_TRUE(devservice::sample::load(service));
  enrol();
  auto env = environment("");
  Program program(QUARVEL_PRODUCT_APP, {}, env, root / "app.log");
  ASSERT_TRUE(program.started());
  Display display;
  std::optional<XWindow> window;
  for (int i = 0; i < 300 && !(window && display.is_mapped(*window)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    window = display.window_of(program.pid());
  }
  ASSERT_TRUE(window && display.is_mapped(*window));
  // The page loads its catalogue and covers through the commands and qvrl.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  screenshot("product-window");
  EXPECT_TRUE(program.running());
  EXPECT_FALSE(service.requests("GET", "/v1/catalog").empty());
#endif
}

}  // namespace
}  // namespace quarvel::app::testing
