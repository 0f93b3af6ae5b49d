// The Base64 codec on the encoder pipeline, checked against the RFC 4648
// test vectors and OpenSSL's encoder for inputs split in every way.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "lib/v3.h"
#include "support/base64_pipeline.h"

namespace {

// Runs the codec over the pieces; returns the final result and the output.
struct CodecRun {
  int result;
  std::string output;
};

// Pushes the pieces through one encoder state in order, so a group begun in one piece can be
// finished in the next. A failed start returns at once with no output; a later failure still
// returns whatever had been written to the buffer.
CodecRun Codec(uint32_t direction, const std::vector<std::string>& pieces) {
  v3Buffer out{};
  v3Encoder e{};
  int r = tvxtest::StartBase64(&out, &e, direction);
  if (r != 0) return {r, ""};
  for (const std::string& p : pieces) {
    // After a failed update the remaining pieces are skipped, but the loop falls through to the
    // end call, which has to run to release the codec state.
    if (r == 0) r = v3EncoderUpdate(&out, &e, p.data(), p.size());
  }
  const int ended = v3EncoderEnd(&out, &e);
  // A failed end keeps the codec state; a second end releases it.
  if (ended != 0) {
    EXPECT_EQ(v3EncoderEnd(&out, &e), 0);
  }
  // An update's error takes precedence over the one from the end. The text is copied out here
  // because the buffer is freed next.
  CodecRun run{r != 0 ? r : ended,
               std::string(reinterpret_cast<const char*>(out.storage), out.length)};
  v3BufferFree(&out);
  return run;
}

std::string OpenSSLBase64(const std::string& in) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 4 bytes need 4 * 2 + 1 = 9.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  // The returned length leaves out the NUL, so this trims it.
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  // 167 is odd, so the values (13, 180, 91, ...) don't repeat within 256 bytes, and a lost or
  // swapped byte shows in the output.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 167 + 13) & 0xFF);
  return s;
}

TEST(Base64Test, EncodesTheRfcTestVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    const CodecRun run = Codec(kV3EncoderEncode, {plain});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.output, encoded) << plain;
    const CodecRun back = Codec(kV3EncoderDecode, {encoded});
    EXPECT_EQ(back.result, 0);
    EXPECT_EQ(back.output, plain) << encoded;
  }
}

// Every split of the input into three pieces (two cut points), for lengths
// around the 57-byte group and beyond two groups.
TEST(Base64Test, MatchesOpenSSLHoweverTheInputIsSplit) {
  for (size_t n = 0; n <= 130; ++n) {
    const std::string in = Bytes(n);
    const std::string expected = OpenSSLBase64(in);
    for (size_t i = 0; i <= n; ++i) {
      // Equal cut points, or cuts at either end, give empty pieces. Above 60 bytes the middle
      // piece grows in steps of three, which keeps the number of runs down, while the first piece
      // still takes every length.
      for (size_t j = i; j <= n; j += (n > 60 ? 3 : 1)) {
        const CodecRun run =
            Codec(kV3EncoderEncode, {in.substr(0, i), in.substr(i, j - i), in.substr(j)});
        ASSERT_EQ(run.result, 0);
        ASSERT_EQ(run.output, expected) << "length " << n << " cut at " << i << ", " << j;
      }
    }
  }
}

TEST(Base64Test, UserColonPasswordInThreeUpdatesAsTheProxyLineIsBuilt) {
  // 40 + 1 + 49 = 90 bytes: the 57-byte group fills up 16 bytes into the password, and the other
  // 33 are left for the end.
  const std::string user(40, 'u'), password = "p@ss:w0rd with more than fifty-seven bytes in all";
  const CodecRun run = Codec(kV3EncoderEncode, {user, ":", password});
  EXPECT_EQ(run.output, OpenSSLBase64(user + ":" + password));
  EXPECT_EQ(Codec(kV3EncoderEncode, {"tvx", ":", "secret"}).output, "dHY8IzPmA1WiyE==");
}

TEST(Base64Test, WholeGroupsOf57BytesAreWrittenAtOnce) {
  v3Buffer out{};
  v3Encoder e{};
  ASSERT_EQ(tvxtest::StartBase64(&out, &e, kV3EncoderEncode), 0);
  const std::string in = Bytes(57 + 56);
  ASSERT_EQ(v3EncoderUpdate(&out, &e, in.data(), 56), 0);
  // 56 bytes are one short of a group, so they are held back.
  EXPECT_EQ(v3BufferLength(&out), 0u);
  ASSERT_EQ(v3EncoderUpdate(&out, &e, in.data() + 56, 1), 0);
  // The 57th byte completes the group: 57 / 3 * 4 = 76 characters.
  EXPECT_EQ(v3BufferLength(&out), 76u);
  ASSERT_EQ(v3EncoderUpdate(&out, &e, in.data() + 57, 56), 0);
  EXPECT_EQ(v3BufferLength(&out), 76u);
  ASSERT_EQ(v3EncoderEnd(&out, &e), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.storage), out.length), OpenSSLBase64(in));
  v3BufferFree(&out);

  // Exactly one group: everything at once, nothing more at the end.
  const CodecRun one = Codec(kV3EncoderEncode, {Bytes(57)});
  EXPECT_EQ(one.output, OpenSSLBase64(Bytes(57)));
  EXPECT_EQ(one.output.size(), 76u);
}

TEST(Base64Test, DecodingSkipsCharactersOutsideTheAlphabet) {
  const std::string plain = Bytes(200);
  const std::string encoded = OpenSSLBase64(plain);
  std::string noisy;
  for (size_t i = 0; i < encoded.size(); ++i) {
    noisy += encoded[i];
    if (i % 10 == 9) noisy += "\r\n";
    // Bytes from 0x80 up are negative where char is signed, and must be skipped like the rest.
    if (i % 17 == 3) noisy += "*\x80\xff -";
  }
  const CodecRun run = Codec(kV3EncoderDecode, {noisy});
  EXPECT_EQ(run.result, 0);
  EXPECT_EQ(run.output, plain);
  // One character per update: groups continue across calls.
  std::vector<std::string> singles;
  for (char c : noisy) singles.emplace_back(1, c);
  const CodecRun split = Codec(kV3EncoderDecode, singles);
  EXPECT_EQ(split.result, 0);
  EXPECT_EQ(split.output, plain);
}

TEST(Base64Test, DecodingThatEndsInsideAGroupFails) {
  EXPECT_EQ(Codec(kV3EncoderDecode, {"Zm9"}).result, kV3Base64Incomplete);
  // The line break doesn't count towards the group that the lone Y opened.
  EXPECT_EQ(Codec(kV3EncoderDecode, {"Zm9vY", "\r\n"}).result, kV3Base64Incomplete);
  // Padding may be split between updates too.
  const CodecRun ok = Codec(kV3EncoderDecode, {"Zm9v\r\nYg=", "="});
  EXPECT_EQ(ok.result, 0);
  EXPECT_EQ(ok.output, "foob");
}

}  // namespace
