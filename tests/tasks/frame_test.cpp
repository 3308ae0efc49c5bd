/*
 * Holds the test build to a 32-bit target with four-byte pointers.
 */
#include <gtest/gtest.h>
TEST(Frame, PointersAreFourBytes) { EXPECT_EQ(sizeof(void *), 4u); }
