// The main of the test programs that need GTK: the display is opened before any test runs.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "the window tests need a display (run them through ./scripts/test e2e)\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
