// The encoder pipeline with a recording codec: which callbacks run, the
// status word through start, running, end and failure, and argument checks.
#include <gtest/gtest.h>

#include <string>

#include "lib/v3.h"

namespace {

// What the recording codec did, and the step it is told to fail (with -7).
std::string g_log;
std::string g_fail;
constexpr int kCodecFailure = -7;

// Logs the name before deciding the result, so a step told to fail still shows up in g_log. Every
// callback goes through here first, and the order of the log is the order of the calls.
int Step(const char* name) {
  g_log += name;
  g_log += ' ';
  return g_fail == name ? kCodecFailure : 0;
}

int Init(v3Encoder* e, const char* name, uint32_t parameter, void* extra) {
  // A failing init returns before it allocates, so e->state stays null and there is nothing for
  // the codec to give back.
  if (const int r = Step(name); r != 0) return r;
  // Neither final callback frees this block. The tests look for a null e->state after a successful
  // v3EncoderEnd, which makes the release the pipeline's job.
  e->state = v3MemAlloc(16, kV3MemOrdinary);
  // Echoes the parameter through the caller's pointer, which proves that both the parameter and
  // extra reached the codec.
  if (extra != nullptr) *static_cast<uint32_t*>(extra) = parameter;
  return 0;
}

// Encoding writes what it is fed in upper case, decoding in lower case.
int Update(v3Buffer* out, const char* name, const void* bytes, uint64_t length, bool upper) {
  // Fails before anything is put into the buffer, so a failed update adds no output.
  if (const int r = Step(name); r != 0) return r;
  std::string s(static_cast<const char*>(bytes), length);
  for (char& c : s) c = upper ? static_cast<char>(toupper(c)) : static_cast<char>(tolower(c));
  return v3BufferPut(out, s.data(), s.size());
}

// These wrappers give the shared helpers the signatures v3EncoderInit takes. The direction is part
// of each logged name, so a callback from the wrong side shows in the log.
int EncInit(v3Encoder* e, uint32_t p, void* x) { return Init(e, "encode-init", p, x); }
int EncUpdate(v3Buffer* o, v3Encoder*, const void* b, uint64_t n) {
  return Update(o, "encode-update", b, n, true);
}
// Adds "!" where the decoder's final adds "?", so the last character of the output tells which
// final ran. When told to fail it adds nothing.
int EncFinal(v3Buffer* o, v3Encoder*) {
  return Step("encode-final") != 0 ? kCodecFailure : v3BufferPut(o, "!", 1);
}
int DecInit(v3Encoder* e, uint32_t p, void* x) { return Init(e, "decode-init", p, x); }
int DecUpdate(v3Buffer* o, v3Encoder*, const void* b, uint64_t n) {
  return Update(o, "decode-update", b, n, false);
}
int DecFinal(v3Buffer* o, v3Encoder*) {
  return Step("decode-final") != 0 ? kCodecFailure : v3BufferPut(o, "?", 1);
}

// Passes all six callbacks whatever the direction, because v3EncoderInit refuses a null one even
// on the side it will not use. The parameter is fixed at 9, the value the tests look for.
int Start(v3Buffer* out, v3Encoder* e, uint32_t direction, void* extra = nullptr) {
  return v3EncoderInit(out, e, EncInit, EncUpdate, EncFinal, DecInit, DecUpdate, DecFinal,
                       direction, 9, extra);
}

std::string Contents(const v3Buffer& b) {
  // Built from the stored length, so the bytes need no terminating zero.
  return std::string(reinterpret_cast<const char*>(b.storage), b.length);
}

// Gives each test its own zeroed buffer and encoder. The log and the failing step are globals that
// outlive a test, so SetUp must clear them or one test's failure would leak into the next.
class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    g_fail.clear();
  }
  void TearDown() override { v3BufferFree(&out_); }
  v3Buffer out_{};
  v3Encoder e_{};
};

// One row per direction; log must match in full, including the space Step puts after each name.
struct DirectionCase {
  uint32_t direction;
  std::string log;
  std::string output;
};

TEST_F(EncoderTest, RunsOnlyTheCallbacksOfTheChosenDirection) {
  const DirectionCase cases[] = {
      {kV3EncoderEncode, "encode-init encode-update encode-update encode-final ", "ABCD!"},
      {kV3EncoderDecode, "decode-init decode-update decode-update decode-final ", "abcd?"},
  };
  for (const DirectionCase& c : cases) {
    // Without this the decode round would still hold the log of the encode round.
    g_log.clear();
    v3Buffer out{};
    v3Encoder e{};
    uint32_t seen_parameter = 0;
    ASSERT_EQ(Start(&out, &e, c.direction, &seen_parameter), kV3EncoderOk);
    EXPECT_EQ(seen_parameter, 9u);
    EXPECT_EQ(e.status, kV3EncoderStarted);
    EXPECT_EQ(e.direction, c.direction);
    EXPECT_EQ(e.parameter, 9u);
    EXPECT_EQ(out.capacity, kV3EncoderBufferSize);
    EXPECT_EQ(out.growth, kV3EncoderBufferStep);
    // Traced for encoding: "aB" gives "AB", "Cd" gives "CD" and the final adds "!", so the output
    // is "ABCD!". Decoding gives "abcd?" from the same input.
    ASSERT_EQ(v3EncoderUpdate(&out, &e, "aB", 2), kV3EncoderOk);
    EXPECT_EQ(e.status, kV3EncoderRunning);
    ASSERT_EQ(v3EncoderUpdate(&out, &e, "Cd", 2), kV3EncoderOk);
    ASSERT_EQ(v3EncoderEnd(&out, &e), kV3EncoderOk);
    EXPECT_EQ(e.status, kV3EncoderEnded);
    EXPECT_EQ(e.state, nullptr);
    // The lock is ready only between a start and a successful end; ending takes it down along with
    // the codec state.
    EXPECT_NE(e.lock.marker.load(), kV3MutexReady);
    EXPECT_EQ(g_log, c.log);
    EXPECT_EQ(Contents(out), c.output);
    v3BufferFree(&out);
  }
}

TEST_F(EncoderTest, RefusesAMissingPointerOrAnUnknownDirection) {
  const v3EncoderInitFn ei = EncInit, di = DecInit;
  const v3EncoderUpdateFn eu = EncUpdate, du = DecUpdate;
  const v3EncoderFinalFn ef = EncFinal, df = DecFinal;
  // Each round nulls one argument: 0 is the buffer, 1 the encoder, 2 to 4 the encode callbacks and
  // 5 to 7 the decode ones.
  for (int missing = 0; missing < 8; ++missing) {
    EXPECT_EQ(v3EncoderInit(missing == 0 ? nullptr : &out_, missing == 1 ? nullptr : &e_,
                            missing == 2 ? nullptr : ei, missing == 3 ? nullptr : eu,
                            missing == 4 ? nullptr : ef, missing == 5 ? nullptr : di,
                            missing == 6 ? nullptr : du, missing == 7 ? nullptr : df,
                            kV3EncoderEncode, 0, nullptr),
              kV3EncoderBadArgument)
        << "missing pointer " << missing;
  }
  for (uint32_t direction : {0u, 178u, 180u, 198u, 200u}) {
    EXPECT_EQ(Start(&out_, &e_, direction), kV3EncoderBadArgument) << direction;
  }
  // Covers both loops above: arguments are checked before any callback runs and before the buffer
  // is set up.
  EXPECT_EQ(g_log, "");
  EXPECT_EQ(out_.mode, kV3BufferUnused);
}

TEST_F(EncoderTest, SecondStartOnAStartedObjectIsRefused) {
  ASSERT_EQ(Start(&out_, &e_, kV3EncoderEncode), kV3EncoderOk);
  v3Buffer other{};
  // The refusal comes before the new buffer or the direction is touched. The running job stays an
  // encoding one, and the end below therefore logs encode-final, not decode-final.
  EXPECT_EQ(Start(&other, &e_, kV3EncoderDecode), kV3EncoderBadState);
  EXPECT_EQ(other.mode, kV3BufferUnused);
  EXPECT_EQ(e_.direction, kV3EncoderEncode);
  EXPECT_EQ(v3EncoderEnd(&out_, &e_), kV3EncoderOk);
  EXPECT_EQ(g_log, "encode-init encode-final ");
}

TEST_F(EncoderTest, StepsOnAZeroedObjectAreRefused) {
  EXPECT_EQ(v3EncoderUpdate(&out_, &e_, "x", 1), kV3EncoderBadState);
  // A failed status alone does not rule out an end, since an object that failed in an update can
  // still be ended. This one is refused because it was never started.
  EXPECT_EQ(v3EncoderEnd(&out_, &e_), kV3EncoderBadState);
  EXPECT_EQ(e_.status, kV3EncoderFailed);
  // The object is also in a bad state here, so these results show that the argument check comes
  // first.
  EXPECT_EQ(v3EncoderUpdate(nullptr, &e_, "x", 1), kV3EncoderBadArgument);
  EXPECT_EQ(v3EncoderUpdate(&out_, &e_, nullptr, 1), kV3EncoderBadArgument);
  EXPECT_EQ(v3EncoderEnd(&out_, nullptr), kV3EncoderBadArgument);
  EXPECT_EQ(g_log, "");
}

TEST_F(EncoderTest, FailedInitReturnsItsStatusAndReleasesTheBuffer) {
  g_fail = "decode-init";
  EXPECT_EQ(Start(&out_, &e_, kV3EncoderDecode), kCodecFailure);
  // A failed start is undone as a whole: the buffer is unused again and the lock is not ready,
  // which is what lets the same pair be started again below.
  EXPECT_EQ(out_.mode, kV3BufferUnused);
  EXPECT_EQ(out_.storage, nullptr);
  EXPECT_EQ(e_.state, nullptr);
  EXPECT_NE(e_.lock.marker.load(), kV3MutexReady);
  // The object can be started again once the codec behaves.
  g_fail.clear();
  ASSERT_EQ(Start(&out_, &e_, kV3EncoderDecode), kV3EncoderOk);
  EXPECT_EQ(v3EncoderEnd(&out_, &e_), kV3EncoderOk);
}

TEST_F(EncoderTest, FailedUpdateLeavesTheObjectFailedAndEndStillReleasesTheCodec) {
  ASSERT_EQ(Start(&out_, &e_, kV3EncoderEncode), kV3EncoderOk);
  ASSERT_EQ(v3EncoderUpdate(&out_, &e_, "ok", 2), kV3EncoderOk);
  g_fail = "encode-update";
  EXPECT_EQ(v3EncoderUpdate(&out_, &e_, "no", 2), kCodecFailure);
  EXPECT_EQ(e_.status, kV3EncoderFailed);
  // The codec would now succeed, so the refusal of "later" comes from the object's status and not
  // from the callback. That call is absent from the log, which lists two updates.
  g_fail.clear();
  EXPECT_EQ(v3EncoderUpdate(&out_, &e_, "later", 5), kV3EncoderBadState);
  EXPECT_EQ(v3EncoderEnd(&out_, &e_), kV3EncoderOk);
  EXPECT_EQ(e_.status, kV3EncoderEnded);
  EXPECT_EQ(e_.state, nullptr);
  // The output made before the failure stays for the caller to judge.
  EXPECT_EQ(Contents(out_), "OK!");
  EXPECT_EQ(g_log, "encode-init encode-update encode-update encode-final ");
}

TEST_F(EncoderTest, FailedFinalKeepsTheCodecStateUntilAnotherEnd) {
  ASSERT_EQ(Start(&out_, &e_, kV3EncoderDecode), kV3EncoderOk);
  g_fail = "decode-final";
  EXPECT_EQ(v3EncoderEnd(&out_, &e_), kCodecFailure);
  EXPECT_EQ(e_.status, kV3EncoderFailed);
  // A final that fails leaves the codec state in place, unlike a successful end, after which the
  // pointer is null.
  EXPECT_NE(e_.state, nullptr);
  EXPECT_EQ(v3EncoderEnd(&out_, &e_), kV3EncoderOk);
  EXPECT_EQ(e_.status, kV3EncoderEnded);
  EXPECT_EQ(e_.state, nullptr);
  EXPECT_EQ(g_log, "decode-init decode-final decode-final ");
}

}  // namespace
