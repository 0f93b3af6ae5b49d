// Byte buffers: growth in whole steps, fixed-size limits, FIFO order when
// puts and takes alternate, and the init/free life cycle.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "lib/v3.h"

namespace {

// Frees the buffer at the end of the test, whatever happened.
struct ScopedBuffer {
  // The braces zero the record. A put into a record in this state is refused with
  // kV3BufferBadMode, and the destructor runs on it too when an ASSERT leaves a test before any
  // init succeeded.
  v3Buffer b{};
  ~ScopedBuffer() { v3BufferFree(&b); }
};

// Sizes the string for the wanted bytes, then cuts it to the count the take returned. Asking for
// 10 with 4 held therefore gives a string of 4, and callers ask for too much on purpose so that
// surplus bytes would show.
std::string TakeAll(v3Buffer* b, uint64_t wanted) {
  std::string out(wanted, '\0');
  out.resize(v3BufferTake(out.data(), wanted, b));
  return out;
}

// A step of 0 makes the size fixed. The refused put of "e" must store nothing, so the take
// afterwards still gives the four bytes put first.
TEST(BufferTest, FixedSizeBufferRefusesOverflowAndKeepsItsBytes) {
  ScopedBuffer s;
  ASSERT_EQ(v3BufferInit(&s.b, 4, kV3BufferFifo, 0, nullptr, 0), kV3BufferOk);
  EXPECT_EQ(v3BufferPut(&s.b, "abcd", 4), kV3BufferOk);
  EXPECT_EQ(v3BufferPut(&s.b, "e", 1), kV3BufferFull);
  EXPECT_EQ(s.b.capacity, 4u);
  EXPECT_EQ(TakeAll(&s.b, 10), "abcd");
}

struct GrowthCase {
  uint64_t capacity;
  uint64_t step;
  std::vector<uint64_t> puts;
  uint64_t expected_capacity;
};

// The expected capacity is the start capacity plus the fewest steps that cover the bytes held.
// From 1024, a put of 5000 lacks 3976 bytes, which takes 4 steps and gives 5120. With 10 and step
// 3, four puts of 4 go to 13 at the third put (12 held) and to 16 at the fourth. An exact fit,
// 1024 into 1024, does not grow.
TEST(BufferTest, GrowsBySmallestWholeNumberOfSteps) {
  const GrowthCase cases[] = {
      {1024, 1024, {1500}, 2048},       {1024, 1024, {1024}, 1024}, {1024, 1024, {1025}, 2048},
      {1024, 1024, {5000}, 5120},       {10, 3, {11}, 13},          {10, 3, {4, 4, 4, 4}, 16},
      {4096, 4096, {76, 76, 76}, 4096},
  };
  for (const GrowthCase& c : cases) {
    ScopedBuffer s;
    ASSERT_EQ(v3BufferInit(&s.b, c.capacity, kV3BufferFifo, c.step, nullptr, 0), kV3BufferOk);
    std::string expected;
    for (uint64_t n : c.puts) {
      std::string piece(n, '\0');
      // The alphabet runs on across the pieces instead of starting again, so a piece copied to the
      // wrong offset shows. In the row of four puts of 4, the second piece starts at 'e'.
      for (uint64_t i = 0; i < n; ++i)
        piece[i] = static_cast<char>('a' + (expected.size() + i) % 26);
      ASSERT_EQ(v3BufferPut(&s.b, piece.data(), n), kV3BufferOk);
      expected += piece;
    }
    EXPECT_EQ(s.b.capacity, c.expected_capacity) << "capacity " << c.capacity << " step " << c.step;
    // Nothing taken yet: the bytes are the start of the storage.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(s.b.storage), s.b.length), expected);
    EXPECT_EQ(TakeAll(&s.b, expected.size() + 1), expected);
  }
}

// A capacity is recorded when it differs from the last one seen. Put 1025 brings 2048 and put 2049
// brings 3072, which holds the rest of the 3000, so three values are expected.
TEST(BufferTest, ByteByBytePutsReallocateOncePerStep) {
  ScopedBuffer s;
  ASSERT_EQ(v3BufferInit(&s.b, 1024, kV3BufferFifo, 1024, nullptr, 0), kV3BufferOk);
  std::vector<uint64_t> capacities;
  for (int i = 0; i < 3000; ++i) {
    const char c = static_cast<char>(i);
    ASSERT_EQ(v3BufferPut(&s.b, &c, 1), kV3BufferOk);
    if (capacities.empty() || capacities.back() != s.b.capacity) capacities.push_back(s.b.capacity);
  }
  EXPECT_EQ(capacities, (std::vector<uint64_t>{1024, 2048, 3072}));
  EXPECT_EQ(v3BufferLength(&s.b), 3000u);
}

// Counts held in the fixed 8 bytes: 6 after the first put, 4 after the take, then 6, then 8. The
// single "k" would be the ninth and is refused.
TEST(BufferTest, BytesPutAfterATakeFollowTheNewestHeldByte) {
  ScopedBuffer s;
  ASSERT_EQ(v3BufferInit(&s.b, 8, kV3BufferFifo, 0, nullptr, 0), kV3BufferOk);
  ASSERT_EQ(v3BufferPut(&s.b, "abcdef", 6), kV3BufferOk);
  EXPECT_EQ(TakeAll(&s.b, 2), "ab");
  ASSERT_EQ(v3BufferPut(&s.b, "gh", 2), kV3BufferOk);
  // Room has been made by the take: a fixed buffer of 8 holds c..h and one more pair.
  ASSERT_EQ(v3BufferPut(&s.b, "ij", 2), kV3BufferOk);
  EXPECT_EQ(v3BufferPut(&s.b, "k", 1), kV3BufferFull);
  EXPECT_EQ(TakeAll(&s.b, 10), "cdefghij");
  EXPECT_EQ(v3BufferLength(&s.b), 0u);
}

// Long random runs of alternating puts and takes against a deque: order,
// content and length must always agree, for growing and fixed buffers.
TEST(BufferTest, AlternatingPutsAndTakesMatchAQueue) {
  // Step 0 is the fixed buffer of 50; 7 and 64 grow, one by small steps and one by more than the
  // start capacity.
  for (uint64_t step : {uint64_t{0}, uint64_t{7}, uint64_t{64}}) {
    ScopedBuffer s;
    ASSERT_EQ(v3BufferInit(&s.b, 50, kV3BufferFifo, step, nullptr, 0), kV3BufferOk);
    std::deque<char> oracle;
    // A fixed seed for each step (1, 8 and 65) makes a failing run repeatable.
    std::mt19937 rng(static_cast<unsigned>(step) + 1);
    uint32_t next = 0;
    for (int round = 0; round < 20000; ++round) {
      if (rng() % 2 == 0) {
        std::string piece(rng() % 40, '\0');
        // The counter runs on through the pieces, and because 31 is odd, 256 bytes in a row are
        // all different. A byte lost, doubled or moved therefore changes the comparison.
        for (char& c : piece) c = static_cast<char>(next++ * 31 + 7);
        const int r = v3BufferPut(&s.b, piece.data(), piece.size());
        if (step == 0 && oracle.size() + piece.size() > 50) {
          ASSERT_EQ(r, piece.empty() ? kV3BufferOk : kV3BufferFull);
          // Refused bytes never entered the queue, so the counter goes back and the next piece
          // starts with the same values again.
          next -= static_cast<uint32_t>(piece.size());
          continue;
        }
        ASSERT_EQ(r, kV3BufferOk);
        oracle.insert(oracle.end(), piece.begin(), piece.end());
      } else {
        const uint64_t wanted = rng() % 45;
        const std::string got = TakeAll(&s.b, wanted);
        // The smaller of the two counts is what a take must return. It also keeps the iterators
        // below inside the deque when more is wanted than held.
        const uint64_t n = wanted < oracle.size() ? wanted : oracle.size();
        ASSERT_EQ(got, std::string(oracle.begin(), oracle.begin() + static_cast<long>(n)));
        oracle.erase(oracle.begin(), oracle.begin() + static_cast<long>(n));
      }
      ASSERT_EQ(v3BufferLength(&s.b), oracle.size());
      ASSERT_LE(s.b.length, s.b.capacity);
    }
  }
}

TEST(BufferTest, TakeFromEmptyBufferReturnsNothing) {
  ScopedBuffer s;
  ASSERT_EQ(v3BufferInit(&s.b, 16, kV3BufferFifo, 16, nullptr, 0), kV3BufferOk);
  char out[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(v3BufferTake(out, 4, &s.b), 0u);
  // The take must leave the destination alone when it has nothing to give.
  EXPECT_EQ(std::string(out, 4), "xxxx");
  EXPECT_EQ(v3BufferLength(&s.b), 0u);
  EXPECT_EQ(v3BufferTake(out, 4, nullptr), 0u);
  EXPECT_EQ(v3BufferLength(nullptr), 0u);
}

// The refused calls must leave the record unused, otherwise the first good init further down would
// report kV3BufferInUse. Both ends of the capacity range are tried: 0, and 2^32, one more than 32
// bits can hold.
TEST(BufferTest, InitChecksRecordModeAndCapacity) {
  ScopedBuffer s;
  EXPECT_EQ(v3BufferInit(nullptr, 16, kV3BufferFifo, 0, nullptr, 0), kV3BufferNoRecord);
  EXPECT_EQ(v3BufferInit(&s.b, 16, 2, 0, nullptr, 0), kV3BufferBadMode);
  EXPECT_EQ(v3BufferInit(&s.b, 0, kV3BufferFifo, 16, nullptr, 0), kV3BufferNoMemory);
  EXPECT_EQ(v3BufferInit(&s.b, uint64_t{1} << 32, kV3BufferFifo, 16, nullptr, 0),
            kV3BufferNoMemory);
  ASSERT_EQ(v3BufferInit(&s.b, 16, kV3BufferFifo, 0, nullptr, 0), kV3BufferOk);
  // A record in use has to be freed before it can be initialised again, which the rest of the test
  // then does.
  EXPECT_EQ(v3BufferInit(&s.b, 16, kV3BufferFifo, 0, nullptr, 0), kV3BufferInUse);
  v3BufferFree(&s.b);
  const v3Buffer zero{};
  // The comparison covers the whole record, so the free has to zero each field, not just drop the
  // storage.
  EXPECT_EQ(std::memcmp(&s.b, &zero, sizeof zero), 0);
  EXPECT_EQ(v3BufferInit(&s.b, 16, kV3BufferFifo, 0, "xyz", 3), kV3BufferOk);
  EXPECT_EQ(TakeAll(&s.b, 16), "xyz");
}

// The initial bytes obey the same growth rule as a put. Three bytes do not fit a fixed 2, but with
// step 2 the capacity becomes 4. The failed call must leave no storage behind, so the same record
// can be used for the second init.
TEST(BufferTest, InitialBytesThatDoNotFitLeaveTheRecordUnused) {
  ScopedBuffer s;
  EXPECT_EQ(v3BufferInit(&s.b, 2, kV3BufferFifo, 0, "abc", 3), kV3BufferFull);
  EXPECT_EQ(s.b.mode, kV3BufferUnused);
  EXPECT_EQ(s.b.storage, nullptr);
  ASSERT_EQ(v3BufferInit(&s.b, 2, kV3BufferFifo, 2, "abc", 3), kV3BufferOk);
  EXPECT_EQ(s.b.capacity, 4u);
  EXPECT_EQ(TakeAll(&s.b, 8), "abc");
}

TEST(BufferTest, GrowthBeyondTheAllocatorLimitFailsAndKeepsTheBuffer) {
  ScopedBuffer s;
  // Ten more bytes make 20, over the capacity of 16, and one step would give 16 + 4294967295 =
  // 4294967311, which is beyond 2^32. The put must fail before it touches the old storage.
  ASSERT_EQ(v3BufferInit(&s.b, 16, kV3BufferFifo, 0xFFFFFFFFull, "0123456789", 10), kV3BufferOk);
  const std::string more(10, 'z');
  EXPECT_EQ(v3BufferPut(&s.b, more.data(), more.size()), kV3BufferNoMemory);
  EXPECT_EQ(s.b.capacity, 16u);
  EXPECT_EQ(TakeAll(&s.b, 32), "0123456789");
}

TEST(BufferTest, PutOfNothingChangesNothingAndUnusedBufferRefusesPuts) {
  ScopedBuffer s;
  EXPECT_EQ(v3BufferPut(&s.b, "a", 1), kV3BufferBadMode);
  ASSERT_EQ(v3BufferInit(&s.b, 4, kV3BufferFifo, 0, "abcd", 4), kV3BufferOk);
  // The buffer is already full here, so this shows that an empty put succeeds without needing
  // room.
  EXPECT_EQ(v3BufferPut(&s.b, "", 0), kV3BufferOk);
  EXPECT_EQ(v3BufferLength(&s.b), 4u);
}

}  // namespace
