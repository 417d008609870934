/*
 * Checks how a Keyset maps row keys to positions. Find turns a key into its position, MarkDeleted
 * retires a position without moving the others, and NextLive steps over retired ones. Append puts
 * a key at the end and returns its position.
 */
#include <gtest/gtest.h>

#include "platform/ado/keyset.h"

namespace {

using ztd::ado::Keyset;

TEST(Keyset, FindsMembersAndSkipsDeleted) {
    Keyset keyset({3, 5, 9, 12});
    EXPECT_EQ(keyset.Find(9), 2u);
    EXPECT_EQ(keyset.Find(4), Keyset::npos);
    keyset.MarkDeleted(2);
    EXPECT_EQ(keyset.Find(9), Keyset::npos);
    // The search includes the given position. With 2 deleted it gives 3, and with 3 gone too it
    // gives size().
    EXPECT_EQ(keyset.NextLive(2), 3u);
    keyset.MarkDeleted(3);
    EXPECT_EQ(keyset.NextLive(2), keyset.size());
    EXPECT_EQ(keyset.Append(20), 4u);
    EXPECT_EQ(keyset.Find(20), 4u);
}

TEST(Keyset, KeyHandedOutAgainFindsTheNewMember) {
    // The row with the highest key was deleted and the engine gives its key to the next row.
    Keyset keyset({1, 2, 3});
    // Takes a position, not a key: position 2 holds key 3.
    keyset.MarkDeleted(2);
    EXPECT_EQ(keyset.Append(3), 3u);
    EXPECT_EQ(keyset.Find(3), 3u);
    EXPECT_EQ(keyset.Find(1), 0u);
    EXPECT_EQ(keyset.Append(2), 4u);  // below the last key: still found
    EXPECT_EQ(keyset.Find(2), 4u);
}

TEST(Keyset, UnorderedKeysAtOpen) {
    Keyset keyset({40, 10, 30});
    EXPECT_EQ(keyset.Find(10), 1u);
    EXPECT_EQ(keyset.Find(30), 2u);
    EXPECT_EQ(keyset.Find(20), Keyset::npos);
    keyset.MarkDeleted(0);
    EXPECT_EQ(keyset.Find(40), Keyset::npos);
}

TEST(Keyset, EmptyKeyset) {
    Keyset keyset;
    EXPECT_EQ(keyset.size(), 0u);
    EXPECT_EQ(keyset.NextLive(0), 0u);
    EXPECT_EQ(keyset.Find(1), Keyset::npos);
    EXPECT_EQ(keyset.Append(7), 0u);
}

}  // namespace
