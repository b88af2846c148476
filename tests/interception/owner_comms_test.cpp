#include "zvmpi/owner_comms.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace corvane::zvmpi {
namespace {

const void* handle(std::uintptr_t value) { return reinterpret_cast<const void*>(value); }

TEST(OwnerCommsTest, RemembersUntilForgottenAndTakesTheNewestForAReusedHandle) {
  OwnerComms table;
  table.remember(handle(0x10), 5);
  table.remember(handle(0x20), 0);
  EXPECT_EQ(table.find(handle(0x10)), 5);
  EXPECT_EQ(table.find(handle(0x20)), 0);
  EXPECT_EQ(table.find(handle(0x30)), std::nullopt);

  table.forget(handle(0x10));
  EXPECT_EQ(table.find(handle(0x10)), std::nullopt);
  // The MPI library hands the freed handle out again for an object over another communicator.
  table.remember(handle(0x20), 7);
  EXPECT_EQ(table.find(handle(0x20)), 7);
  EXPECT_EQ(table.size(), 1u);
  table.forget(handle(0x99));  // never made: nothing to forget
  EXPECT_EQ(table.size(), 1u);
}

TEST(OwnerCommsTest, BeyondItsBoundNewObjectsGoUnnamedButKnownOnesAreStillUpdated) {
  OwnerComms table;
  for (std::uintptr_t i = 1; i <= OwnerComms::MAX_TRACKED + 10; ++i) table.remember(handle(i), 3);
  EXPECT_EQ(table.size(), OwnerComms::MAX_TRACKED);
  EXPECT_EQ(table.find(handle(OwnerComms::MAX_TRACKED + 1)), std::nullopt);
  table.remember(handle(1), 4);
  EXPECT_EQ(table.find(handle(1)), 4);
  // Room made by a free is taken by the next object.
  table.forget(handle(2));
  table.remember(handle(OwnerComms::MAX_TRACKED + 1), 6);
  EXPECT_EQ(table.find(handle(OwnerComms::MAX_TRACKED + 1)), 6);
}

}  // namespace
}  // namespace corvane::zvmpi
