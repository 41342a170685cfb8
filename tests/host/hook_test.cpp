#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "host/hook.h"

TEST(Hook, AHookMaySetHooksWhileItRuns) {
  hook<std::function<int()>> value{[] { return 1; }};
  hook<std::function<void()>> setter;
  setter.set([&] { value.set([] { return 2; }); });
  setter.get()();  // would deadlock if the shared lock were held while a hook runs
  EXPECT_EQ(value.get()(), 2);
  setter.set(nullptr);
  EXPECT_FALSE(setter.get());
}

TEST(Hook, SetWhileOthersReadAndCall) {
  hook<std::function<int()>> value{[] { return 0; }};
  std::thread writer([&] {
    for (int i = 1; i <= 2000; ++i) value.set([i] { return i; });
  });
  int last = 0;
  for (int i = 0; i < 2000; ++i) {
    int now = value.get()();
    EXPECT_GE(now, last);  // a reader sees the values in the order they were set
    last = now;
  }
  writer.join();
  EXPECT_EQ(value.get()(), 2000);
}
