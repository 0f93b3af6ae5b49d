// The speed averages: a plain mean over the first samples, then the history
// weighs four against one; a conversation within one second counts as half
// a second with half weight.
#include "net/bandwidth.h"

#include <gtest/gtest.h>

#include <string>

#include "conv_harness.h"

namespace {

class BandwidthTest : public convtest::ConversationTest {
 protected:
  void SetUp() override {
    ConversationTest::SetUp();
    g_options.verbosity = 6;
  }
  WorkQueue queue_{};
};

v3Time At(int64_t seconds) { return v3Time{seconds, 0}; }

TEST_F(BandwidthTest, SamplesFoldIntoTheAverageOfTheirDirection) {
  struct Row {
    int64_t seconds;  // duration
    uint64_t bytes;
    uint32_t direction;
    uint32_t want_rate, want_samples;  // of that direction afterwards
  };
  // Downloads: 100 kB/s, then 300 kB/s (mean 200), 200, 200 (still the
  // plain mean over four), then a fifth of 700 counts one fifth: 300.
  const Row rows[] = {
      {10, 1024000, kBandwidthDownload, 102400, 1},
      {10, 3072000, kBandwidthDownload, 204800, 2},
      {1, 204800, kBandwidthDownload, 204800, 3},
      {2, 409600, kBandwidthDownload, 204800, 4},
      {1, 716800, kBandwidthDownload, 307200, 4},
      {4, 40960, kBandwidthUpload, 10240, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want_rate);
    UpdateBandwidthAt(At(1000), At(1000 + row.seconds), row.bytes, row.direction, &queue_);
    if (row.direction == kBandwidthUpload) {
      EXPECT_EQ(queue_.upload_rate, row.want_rate);
      EXPECT_EQ(queue_.upload_samples, row.want_samples);
    } else {
      EXPECT_EQ(queue_.download_rate, row.want_rate);
      EXPECT_EQ(queue_.download_samples, row.want_samples);
    }
  }
  EXPECT_EQ(queue_.download_rate, 307200u);  // the upload left downloads alone
  EXPECT_EQ(Log(),
            "[T] - Downloaded at ~100 kB/s\n[T] - Averaged speed for that direction ~100 kB/s\n"
            "[T] - Downloaded at ~300 kB/s\n[T] - Averaged speed for that direction ~200 kB/s\n"
            "[T] - Downloaded at ~200 kB/s\n[T] - Averaged speed for that direction ~200 kB/s\n"
            "[T] - Downloaded at ~200 kB/s\n[T] - Averaged speed for that direction ~200 kB/s\n"
            "[T] - Downloaded at ~700 kB/s\n[T] - Averaged speed for that direction ~300 kB/s\n"
            "[T] - Uploaded at ~10 kB/s\n[T] - Averaged speed for that direction ~10 kB/s\n");
}

TEST_F(BandwidthTest, AConversationWithinOneSecondCountsHalfASecondAtHalfWeight) {
  queue_.upload_rate = 10000;
  queue_.upload_samples = 4;
  // 50000 bytes in "0.5 s" = 100000 B/s; (4 * 10000 + 100000 * 0.5) / 4.5.
  UpdateBandwidthAt(At(77), At(77), 50000, kBandwidthUpload, &queue_);
  EXPECT_EQ(queue_.upload_rate, 20000u);
  EXPECT_EQ(queue_.upload_samples, 4u);
  EXPECT_EQ(Log(),
            "[T] Conversation time very short, giving reduced weight in bandwidth avg\n"
            "[T] - Uploaded at ~97 kB/s\n[T] - Averaged speed for that direction ~19 kB/s\n");
}

TEST_F(BandwidthTest, NothingMovedChangesNothing) {
  queue_.download_rate = 5;
  queue_.download_samples = 2;
  UpdateBandwidthAt(At(0), At(9), 0, kBandwidthDownload, &queue_);
  EXPECT_EQ(queue_.download_rate, 5u);
  EXPECT_EQ(queue_.download_samples, 2u);
  EXPECT_EQ(Log(), "[T] Cannot update bandwidth measure based on a 0 bytes conversation.\n");
}

// A clock set back during a conversation, or a damaged sample count from
// queue.dat, must not produce a wild average.
TEST_F(BandwidthTest, ABackwardClockAndAnOverlargeCountStayInRange) {
  queue_.download_rate = 1000;
  queue_.download_samples = 4000000000u;
  UpdateBandwidthAt(At(100), At(40), 1000, kBandwidthDownload, &queue_);
  // Treated as 0.5 s at half weight over a count of 4: (4000 + 1000) / 4.5.
  EXPECT_EQ(queue_.download_rate, 1111u);
  EXPECT_EQ(queue_.download_samples, 4000000000u);
}

}  // namespace
