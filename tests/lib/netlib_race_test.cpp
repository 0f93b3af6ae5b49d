// Shared objects of the library driven from several threads at once (also
// run under ThreadSanitizer): one encoder object fed by many threads, and
// host lookups that share the system resolver's storage.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/v3.h"
#include "support/base64_pipeline.h"

namespace {

TEST(NetlibRaceTest, OneEncoderObjectDrivenFromSeveralThreadsRunsOneStepAtATime) {
  v3Buffer out{};
  v3Encoder e{};
  ASSERT_EQ(tvxtest::StartBase64(&out, &e, kV3EncoderEncode), 0);
  // Every step feeds three equal bytes, one whole Base64 group: since steps
  // never interleave, the output is a sequence of whole groups of one byte.
  constexpr int kThreads = 4, kSteps = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&out, &e, t] {
      const char group[3] = {static_cast<char>('a' + t), static_cast<char>('a' + t),
                             static_cast<char>('a' + t)};
      for (int i = 0; i < kSteps; ++i) ASSERT_EQ(v3EncoderUpdate(&out, &e, group, 3), 0);
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(v3EncoderEnd(&out, &e), 0);
  const std::string text(reinterpret_cast<const char*>(out.storage), out.length);
  v3BufferFree(&out);
  ASSERT_EQ(text.size(), 4u * kThreads * kSteps);
  const std::string groups[] = {"YWFh", "YmJi", "Y2Nj", "ZGRk"};  // aaa, bbb, ccc, ddd
  int counts[kThreads] = {};
  for (size_t i = 0; i < text.size(); i += 4) {
    const std::string g = text.substr(i, 4);
    int which = -1;
    for (int t = 0; t < kThreads; ++t) {
      if (g == groups[t]) which = t;
    }
    ASSERT_NE(which, -1) << "mixed group at " << i << ": " << g;
    ++counts[which];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kSteps);
}

TEST(NetlibRaceTest, HostLookupsFromSeveralThreadsEachGetTheirOwnAnswer) {
  const std::pair<const char*, uint32_t> names[] = {
      {"localhost", 0x7F000001}, {"10.20.30.40", 0x0A141E28}, {"192.168.7.1", 0xC0A80701}};
  std::vector<std::thread> threads;
  for (const auto& [name, expected] : names) {
    threads.emplace_back([name = name, expected = expected] {
      for (int i = 0; i < 300; ++i) {
        uint32_t address = 0;
        ASSERT_EQ(v3HostResolve(&address, 1, name), 1u);
        ASSERT_EQ(address, expected) << name;
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
