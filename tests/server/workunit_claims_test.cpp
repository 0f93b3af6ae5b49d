// Claims on workunits: requests searching at once are given different
// workunits, and a search is never given one let go after it began (its
// read of the store may not show the instance just recorded).
#include "server/workunit_claims.h"

#include <gtest/gtest.h>

#include <vector>

namespace tvxserver {
namespace {

TEST(WorkunitClaimsTest, SearchesAtOnceAreGivenDifferentWorkunits) {
  WorkunitClaims claims;
  const uint64_t a = claims.BeginSearch();
  const uint64_t b = claims.BeginSearch();
  const uint64_t c = claims.BeginSearch();
  // Each read the store before any of them recorded an instance.
  EXPECT_EQ(claims.Claim(a, {5, 6}), 5u);
  EXPECT_EQ(claims.Claim(b, {5, 6}), 6u);
  EXPECT_EQ(claims.Claim(c, {5, 6}), 0u);  // both held: a new workunit
  EXPECT_EQ(claims.Busy(), 2u);
}

TEST(WorkunitClaimsTest, AWorkunitLetGoDuringASearchIsPassedOverByIt) {
  WorkunitClaims claims;
  const uint64_t first = claims.BeginSearch();
  ASSERT_EQ(claims.Claim(first, {5}), 5u);
  const uint64_t before = claims.BeginSearch();
  claims.Release(5);  // its instance recorded: 5 may be full now
  const uint64_t after = claims.BeginSearch();
  // The search that began before the release may have read 5 as wanting.
  EXPECT_EQ(claims.Claim(before, {5, 7}), 7u);
  // One that began after it read the store as the instance left it.
  EXPECT_EQ(claims.Claim(after, {5, 7}), 5u);
  EXPECT_EQ(claims.Busy(), 2u);
}

TEST(WorkunitClaimsTest, WhatIsLetGoIsForgottenOnceNoEarlierSearchIsUnderWay) {
  WorkunitClaims claims;
  const uint64_t first = claims.BeginSearch();
  ASSERT_EQ(claims.Claim(first, {5}), 5u);
  const uint64_t open = claims.BeginSearch();
  claims.Release(5);
  EXPECT_EQ(claims.Busy(), 1u);  // kept for the search still under way
  EXPECT_EQ(claims.Claim(open, {}), 0u);
  EXPECT_EQ(claims.Busy(), 0u);
  // Let go with no search under way: nothing to keep.
  const uint64_t next = claims.BeginSearch();
  ASSERT_EQ(claims.Claim(next, {8}), 8u);
  claims.Release(8);
  EXPECT_EQ(claims.Busy(), 0u);
  // A workunit nobody held: letting it go changes nothing.
  claims.Release(99);
  EXPECT_EQ(claims.Busy(), 0u);
  const uint64_t again = claims.BeginSearch();
  EXPECT_EQ(claims.Claim(again, {8}), 8u);
}

}  // namespace
}  // namespace tvxserver
