// Reading ROOT_DIR and DEADLOCK_INTERVAL: values that make no sense turn a feature off, never fail.
#include "zvmpi/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::zvmpi {
namespace {

TEST(SettingsTest, SocketPathFromRootDir) {
  const std::string too_long(120, 'd');
  const struct {
    const char* root_dir;
    std::string expected;
  } cases[] = {
      {nullptr, ""},
      {"", ""},
      {"/opt/dbg/rank0", "/opt/dbg/rank0/server.sock"},
      {"/opt/dbg/rank0/", "/opt/dbg/rank0/server.sock"},
      {"relative", "relative/server.sock"},
      {too_long.c_str(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root_dir == nullptr ? "(unset)" : c.root_dir);
    EXPECT_EQ(parse_settings(c.root_dir, nullptr).socket_path, c.expected);
  }
}

TEST(SettingsTest, SocketPathAtTheAddressLimit) {
  // sun_path holds 108 bytes with the terminating zero: 107 characters fit, 108 do not.
  const std::string suffix = "/server.sock";
  std::string fits(107 - suffix.size(), 'a');
  std::string one_more(108 - suffix.size(), 'a');
  EXPECT_EQ(parse_settings(fits.c_str(), nullptr).socket_path, fits + suffix);
  EXPECT_EQ(parse_settings(one_more.c_str(), nullptr).socket_path, "");
}

TEST(SettingsTest, DeadlockIntervalIsAWholeNumberOfSeconds) {
  const struct {
    const char* value;
    std::optional<long> expected;
  } cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},  // what the agent passes when the option was not given
      {"30", 30},
      {"1", 1},  // below the agent's own minimum, accepted so that tests need not wait
      {" 10\n", 10},
      {"0", std::nullopt},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"10s", std::nullopt},
      {"ten", std::nullopt},
      {"   ", std::nullopt},
      {"604800", 604800},
      {"604801", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    auto interval = parse_settings("/r", c.value).deadlock_interval;
    ASSERT_EQ(interval.has_value(), c.expected.has_value());
    if (interval) {
      EXPECT_EQ(interval->count(), *c.expected);
    }
  }
}

}  // namespace
}  // namespace corvane::zvmpi
