/*
 * Checks that IsWindows ignores letter case and surrounding whitespace but compares the whole
 * label, so "windows10" and "pro ton" are refused.
 */
#include "gameserver/proton/proton.hpp"

#include <gtest/gtest.h>

namespace korvane::gameserver::proton {
namespace {

TEST(IsWindows, Labels) {
    for (const char* ja : {"windows", "Win32", "WIN64", " Proton ", "\tproton\n"}) EXPECT_TRUE(IsWindows(ja)) << ja;
    for (const char* nein : {"", "linux", "win", "windows10", "pro ton"}) EXPECT_FALSE(IsWindows(nein)) << nein;
}

}  // namespace
}  // namespace korvane::gameserver::proton
