// SPDX-FileCopyrightText: 2026 The libostrel developers
// SPDX-License-Identifier: MIT
// Tables that fit a width: the names give up room, the widest first, down
// to a floor; cells cut short end in "..."; widths count characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table.h"

namespace ostrel::tool {
namespace {

using Rows = std::vector<std::vector<std::string>>;

const Rows kRows = {
    {"#", "NAME", "OTHER", "N"},
    {"0", "a-rather-long-name-indeed", "second-name", "7"},
    {"1", "short", "x", "12"},
};
const std::vector<bool> kNames = {false, true, true, false};

TEST(LayoutTable, WithoutALimitEveryColumnIsAsWideAsItsWidestCell) {
    const std::string full = "#  NAME                       OTHER        N\n"
                             "0  a-rather-long-name-indeed  second-name  7\n"
                             "1  short                      x            12\n";
    EXPECT_EQ(layout_table(kRows, kNames, 0), full);
    EXPECT_EQ(layout_table(kRows, kNames, 45), full);  // exactly as wide: nothing to give up
    EXPECT_EQ(layout_table({}, kNames, 0), "");
}

// A cell is data: its control characters are written out, never a line
// break or an escape sequence, and its width counts them as written.
TEST(LayoutTable, ControlCharactersInACellAreWrittenOut) {
    const Rows rows = {{"#", "NAME"}, {"0", "x\nforged\x1b[2J"}, {"1", "caf\xc3\xa9\xc2\x9b\xff"}};
    EXPECT_EQ(layout_table(rows, {false, true}, 0), "#  NAME\n"
                                                    "0  x\\nforged\\x1b[2J\n"
                                                    "1  caf\xc3\xa9\\xc2\\x9b\\xff\n");
}

TEST(LayoutTable, TheWidestNameGivesUpRoomFirstAndCutCellsEndInDots) {
    EXPECT_EQ(layout_table(kRows, kNames, 40), "#  NAME                  OTHER        N\n"
                                               "0  a-rather-long-nam...  second-name  7\n"
                                               "1  short                 x            12\n");
    // Once the two are as wide, both give up room, until the lines fit.
    EXPECT_EQ(layout_table(kRows, kNames, 28), "#  NAME       OTHER       N\n"
                                               "0  a-rath...  second-...  7\n"
                                               "1  short      x           12\n");
}

TEST(LayoutTable, NamesStopAtTheFloorAndOtherColumnsNeverShrink) {
    static_assert(kMinShrunkColumn == 8, "the layout below has names of 8 columns");
    const std::string floor = "#  NAME      OTHER     N\n"
                              "0  a-rat...  secon...  7\n"
                              "1  short     x         12\n";
    EXPECT_EQ(layout_table(kRows, kNames, 10), floor);
    EXPECT_EQ(layout_table(kRows, kNames, 1), floor);
    // Without names to shrink, the lines stay as they are.
    EXPECT_EQ(layout_table(kRows, {false, false, false, false}, 10), layout_table(kRows, kNames, 0));
}

TEST(LayoutTable, WidthsCountCharactersAndCutsKeepThemWhole) {
    // Twelve two-byte characters: 12 columns, not 24.
    std::string wide;
    for (int i = 0; i < 12; ++i) wide += "\xc3\xa4";
    const Rows rows = {{"#", "NAME"}, {"0", wide}};
    EXPECT_EQ(layout_table(rows, {false, true}, 0), "#  NAME\n0  " + wide + "\n");
    std::string cut;
    for (int i = 0; i < 7; ++i) cut += "\xc3\xa4";
    EXPECT_EQ(layout_table(rows, {false, true}, 13), "#  NAME\n0  " + cut + "...\n");
}

}  // namespace
}  // namespace ostrel::tool
