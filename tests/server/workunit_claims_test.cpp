// Claims on workunits: requests searching at once are given different
// workunits, and a search is never given one let go after it began (its
// read of the store may not show the instance just recorded), within what
// is remembered.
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
  EXPECT_EQ(claims.Held(), 2u);
  claims.Release(5);
  claims.Release(99);  // nobody held it: nothing changes
  EXPECT_EQ(claims.Held(), 1u);
}

TEST(WorkunitClaimsTest, AWorkunitLetGoDuringASearchIsPassedOverByIt) {
  WorkunitClaims claims;
  ASSERT_EQ(claims.Claim(claims.BeginSearch(), {5}), 5u);
  const uint64_t before = claims.BeginSearch();
  claims.Release(5);  // its instance recorded: 5 may be full now
  const uint64_t after = claims.BeginSearch();
  // The search that began before the release may have read 5 as wanting.
  EXPECT_EQ(claims.Claim(before, {5, 7}), 7u);
  // One that began after it read the store as the instance left it.
  EXPECT_EQ(claims.Claim(after, {5, 7}), 5u);
  EXPECT_EQ(claims.Held(), 2u);
}

TEST(WorkunitClaimsTest, WhatALongSearchRemembersIsBounded) {
  WorkunitClaims claims;
  const uint64_t slow = claims.BeginSearch();
  constexpr uint64_t kLast = WorkunitClaims::kMostRemembered + 1;
  for (uint64_t id = 1; id <= kLast; ++id) {
    ASSERT_EQ(claims.Claim(claims.BeginSearch(), {id}), id);
    claims.Release(id);
  }
  // The latest releases are passed over; the first, forgotten, is not.
  EXPECT_EQ(claims.Claim(slow, {kLast, 1}), 1u);
  // With no search under way nothing is remembered.
  EXPECT_EQ(claims.Claim(claims.BeginSearch(), {kLast}), kLast);
}

}  // namespace
}  // namespace tvxserver
