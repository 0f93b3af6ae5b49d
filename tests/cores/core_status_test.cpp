// The exit statuses: bad command lines, bad unit files, the unit's exit
// instruction, and the -cleanup run.
#include <cmath>
#include <limits>

#include "core_harness.h"

namespace {

using tvxtest::Bytes;
using tvxtest::CoreSlot;
using tvxtest::Exists;
using tvxtest::ReadBytes;
using tvxtest::ReadText;
using tvxtest::Unit;

// ---------------------------------------------------------------------------
// Command lines the core does not understand: 115, before it touches a file.

struct BadCommand {
  const char* name;
  std::vector<std::string> argv;
};
// GoogleTest finds this by argument-dependent lookup and shows the row's name when a case fails,
// instead of a dump of the struct's bytes.
void PrintTo(const BadCommand& row, std::ostream* os) { *os << row.name; }

class CoreBadCommand : public testing::TestWithParam<BadCommand> {};

// A good unit lies ready in the slot, so the command line is the only thing that can be refused.
// The arguments bypass CoreSlot::Command, which would add the client's well-formed ones.
TEST_P(CoreBadCommand, EndsWith115AndTouchesNothing) {
  CoreSlot slot;
  const tvxcore::UnitBytes unit = slot.Put(Unit("unit", 32, 5));
  std::vector<std::string> argv = {"./TvxCore_78.exe"};
  argv.insert(argv.end(), GetParam().argv.begin(), GetParam().argv.end());
  EXPECT_EQ(slot.Run(argv), 115);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(slot.root() + "/work")) {
    left.push_back(e.path().filename().string());
  }
  // The whole directory listing is compared, so a log file counts as touching something just as a
  // result would.
  EXPECT_EQ(left, std::vector<std::string>{"wudata_04.dat"});
  EXPECT_EQ(ReadBytes(slot.unit()), Bytes(unit.begin(), unit.end()));
}

const std::vector<std::string> kTail = {"-checkpoint", "15", "-version", "504"};
// Completes a row's arguments so that each has one fault: {"-suffix", "04"} becomes -suffix 04
// -checkpoint 15 -version 504, which lacks only -dir. Rows that bring their own -checkpoint pass
// an empty tail, because a second -checkpoint would be another reason to refuse the line.
std::vector<std::string> With(std::vector<std::string> head, const std::vector<std::string>& tail = kTail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// LifelineHuge has twenty digits, about 1e20, which is beyond any 64-bit integer, and
// CheckpointText starts with a valid number, so a parser must check both for overflow and for
// trailing text. Without a name generator the cases are numbered by position, and inserting a row
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(
    Rows, CoreBadCommand,
    testing::Values(
        BadCommand{"UnknownOption", With({"-dir", "work/", "-suffix", "04", "-bogus"})},
        BadCommand{"StrayWord", With({"-dir", "work/", "-suffix", "04", "extra"})},
        BadCommand{"NoDir", With({"-suffix", "04"})},
        BadCommand{"NoSuffix", With({"-dir", "work/"})},
        BadCommand{"EmptyDir", With({"-dir", "", "-suffix", "04"})},
        BadCommand{"OneDigitSuffix", With({"-dir", "work/", "-suffix", "4"})},
        BadCommand{"SuffixLeavesDirectory", With({"-dir", "work/", "-suffix", "/x"})},
        BadCommand{"ThreeDigitSuffix", With({"-dir", "work/", "-suffix", "004"})},
        BadCommand{"MissingValue", {"-dir", "work/", "-suffix", "04", "-checkpoint"}},
        BadCommand{"CheckpointZero", With({"-dir", "work/", "-suffix", "04", "-checkpoint", "0"}, {})},
        BadCommand{"CheckpointText", With({"-dir", "work/", "-suffix", "04", "-checkpoint", "15m"}, {})},
        BadCommand{"LifelineZero", With({"-dir", "work/", "-suffix", "04", "-lifeline", "0"})},
        BadCommand{"LifelineNegative", With({"-dir", "work/", "-suffix", "04", "-lifeline", "-3"})},
        BadCommand{"LifelineHuge",
                   With({"-dir", "work/", "-suffix", "04", "-lifeline", "99999999999999999999"})},
        BadCommand{"CpuZero", With({"-dir", "work/", "-suffix", "04", "-cpu", "0"})},
        BadCommand{"CpuAbove100", With({"-dir", "work/", "-suffix", "04", "-cpu", "101"})},
        BadCommand{"Twice", With({"-dir", "work/", "-suffix", "04", "-verbose", "-verbose"})},
        BadCommand{"NoArguments", {}}));

// ---------------------------------------------------------------------------
// Unit files the core cannot work on.

enum class Place { kFile, kMissing, kDirectory };

// A row damages the unit in one of two ways, or in neither when the fault is the file itself. Both
// hooks may be null, and they are plain function pointers, so the lambdas in the rows cannot
// capture anything.
struct BadUnit {
  const char* name;
  int status;
  Place place;
  // Changes the encoded bytes (after sealing) or the record (before).
  void (*bytes)(Bytes*);
  void (*record)(tvxcore::UnitRecord*);
};
void PrintTo(const BadUnit& row, std::ostream* os) { *os << row.name; }

class CoreBadUnit : public testing::TestWithParam<BadUnit> {};

// The order decides which check a row reaches. `record` runs before EncodeUnit, so its bad value
// is covered by a matching checksum and must be refused for itself; `bytes` runs after it, so its
// change also breaks the checksum unless the row seals the bytes again.
TEST_P(CoreBadUnit, EndsWithItsStatusAndNoResult) {
  const BadUnit& row = GetParam();
  CoreSlot slot;
  tvxcore::UnitRecord unit = Unit("unit", 32, 5);
  if (row.record != nullptr) row.record(&unit);
  const tvxcore::UnitBytes sealed = tvxcore::EncodeUnit(unit);
  Bytes bytes(sealed.begin(), sealed.end());
  if (row.bytes != nullptr) row.bytes(&bytes);
  switch (row.place) {
    case Place::kFile: tvxtest::WriteBytes(slot.unit(), bytes.data(), bytes.size()); break;
    // A directory in the unit's place exists but cannot be read as a file, which has to give 117
    // and not the 116 of a missing unit.
    case Place::kDirectory: std::filesystem::create_directory(slot.unit()); break;
    case Place::kMissing: break;
  }
  EXPECT_EQ(slot.Run(), row.status);
  EXPECT_FALSE(Exists(slot.result()));
  EXPECT_FALSE(Exists(slot.progress()));
  EXPECT_FALSE(Exists(slot.checkpoint()));
}

// Makes the checksum match changed bytes again. It covers everything before its own offset and is
// stored lowest byte first: a sum ending in 0x1234 puts 0x34 in the first byte and 0x12 in the
// second.
void Reseal(Bytes* b) {
  const uint64_t sum = tvxcore::Fnv1a64(b->data(), tvxcore::kUnitChecksumOffset);
  for (int i = 0; i < 8; ++i) (*b)[tvxcore::kUnitChecksumOffset + i] = static_cast<unsigned char>(sum >> (8 * i));
}

// Magic expects 111 although its changed byte spoils the checksum too, so the core must look at
// the magic before the checksum; only the Checksum row, with one bit flipped in byte 20, ends with
// 113. Several values lie just past their limit: the cut-off 2.21 against half of the 4.4 box, or
// exit code 256 against 255.
INSTANTIATE_TEST_SUITE_P(
    Rows, CoreBadUnit,
    testing::Values(
        BadUnit{"Missing", 116, Place::kMissing, nullptr, nullptr},
        BadUnit{"Directory", 117, Place::kDirectory, nullptr, nullptr},
        BadUnit{"Empty", 111, Place::kFile, [](Bytes* b) { b->clear(); }, nullptr},
        BadUnit{"Short", 111, Place::kFile, [](Bytes* b) { b->pop_back(); }, nullptr},
        BadUnit{"Long", 111, Place::kFile, [](Bytes* b) { b->push_back(0); }, nullptr},
        BadUnit{"Magic", 111, Place::kFile, [](Bytes* b) { (*b)[0] = 'X'; }, nullptr},
        BadUnit{"VersionZero", 111, Place::kFile, nullptr, [](tvxcore::UnitRecord* u) { u->version = 0; }},
        BadUnit{"LaterVersion", 110, Place::kFile, nullptr,
                [](tvxcore::UnitRecord* u) { u->version = tvxcore::kUnitVersion + 1; }},
        // A version 2 unit cut to the size of version 1, and resealed there.
        BadUnit{"SecretCutOff", 111, Place::kFile, [](Bytes* b) {
                  // Reseal writes at the full-size offset, which the shortened buffer no longer
                  // has, so the sum is worked out here for the version 1 layout. With size and
                  // checksum in agreement, what remains wrong is the version the header still
                  // states.
                  b->resize(tvxcore::kUnitSizeV1);
                  const uint64_t sum = tvxcore::Fnv1a64(b->data(), tvxcore::kUnitChecksumOffsetV1);
                  for (int i = 0; i < 8; ++i) (*b)[tvxcore::kUnitChecksumOffsetV1 + i] = static_cast<unsigned char>(sum >> (8 * i));
                }, nullptr},
        BadUnit{"Checksum", 113, Place::kFile, [](Bytes* b) { (*b)[20] ^= 0x40; }, nullptr},
        BadUnit{"OneParticle", 111, Place::kFile, nullptr, [](tvxcore::UnitRecord* u) { u->particles = 1; }},
        BadUnit{"TooManyParticles", 111, Place::kFile, nullptr,
                [](tvxcore::UnitRecord* u) {
                  // The wide box gives the particles room, as in a box of 4.4 their spacing could
                  // be the reason for the refusal instead of their number.
                  u->particles = tvxcore::kMaxParticles + 1;
                  u->box = 200.0;
                }},
        BadUnit{"NoSteps", 111, Place::kFile, nullptr, [](tvxcore::UnitRecord* u) { u->steps = 0; }},
        BadUnit{"TooManySteps", 111, Place::kFile, nullptr,
                [](tvxcore::UnitRecord* u) { u->steps = tvxcore::kMaxSteps + 1; }},
        BadUnit{"CutoffBeyondHalfBox", 111, Place::kFile, nullptr, [](tvxcore::UnitRecord* u) { u->cutoff = 2.21; }},
        BadUnit{"ZeroTimeStep", 111, Place::kFile, nullptr, [](tvxcore::UnitRecord* u) { u->dt = 0.0; }},
        BadUnit{"NaNTimeStep", 111, Place::kFile, nullptr,
                [](tvxcore::UnitRecord* u) { u->dt = std::numeric_limits<double>::quiet_NaN(); }},
        BadUnit{"InfiniteBox", 111, Place::kFile, nullptr,
                [](tvxcore::UnitRecord* u) { u->box = std::numeric_limits<double>::infinity(); }},
        BadUnit{"NegativeTemperature", 111, Place::kFile, nullptr, [](tvxcore::UnitRecord* u) { u->temperature = -1.0; }},
        BadUnit{"LatticeTooDense", 111, Place::kFile, nullptr,
                [](tvxcore::UnitRecord* u) {
                  u->box = 3.1;  // 4 x 4 x 4 sites 0.775 apart
                  // The cut-off shrinks with the box: half of 3.1 is 1.55, so 1.5 is allowed and
                  // the spacing stays the only fault.
                  u->cutoff = 1.5;
                }},
        BadUnit{"ExitCodeAbove255", 111, Place::kFile, nullptr, [](tvxcore::UnitRecord* u) { u->exit_code = 256; }},
        BadUnit{"ExitStepBeyondEnd", 111, Place::kFile, nullptr,
                [](tvxcore::UnitRecord* u) {
                  // A code is set as well, so that the step belongs to an actual instruction; step
                  // 6 is one past the unit's 5 steps.
                  u->exit_code = 99;
                  u->exit_step = 6;
                }},
        BadUnit{"NameNotTerminated", 111, Place::kFile, nullptr,
                [](tvxcore::UnitRecord* u) { std::memset(u->name, 'a', tvxcore::kNameSize); }},
        BadUnit{"NameWithNewline", 111, Place::kFile, nullptr,
                [](tvxcore::UnitRecord* u) { std::strcpy(u->name, "two\nlines"); }},
        BadUnit{"ResealedGarbage", 111, Place::kFile, [](Bytes* b) {
                  (*b)[8] = 0xff;  // particles 0x...ff
                  (*b)[9] = 0xff;
                  // Without this the core would stop at the checksum with 113, and the absurd
                  // particle count would never be judged.
                  Reseal(b);
                }, nullptr}));

// ---------------------------------------------------------------------------
// The unit's exit instruction gives every status on purpose, once.

struct Instruction {
  int code;
  bool writes_result;  // 100 and 114 end the unit with its result
};
void PrintTo(const Instruction& row, std::ostream* os) { *os << row.code; }

class CoreExitInstruction : public testing::TestWithParam<Instruction> {};

// The first run must stop at step 3 with the row's code. For codes that leave no result, a second
// run in the same slot must then resume from the checkpoint and finish, which shows that the
// instruction is not obeyed twice.
TEST_P(CoreExitInstruction, EndsWithTheCodeOnce) {
  const Instruction& row = GetParam();
  CoreSlot slot;
  tvxcore::UnitRecord unit = Unit("asks", 32, 8);
  unit.exit_code = static_cast<uint32_t>(row.code);
  unit.exit_step = 3;
  const tvxcore::UnitBytes bytes = slot.Put(unit);
  const uint64_t digest = tvxcore::UnitDigest(bytes.data(), bytes.size());

  ASSERT_EQ(slot.Run(), row.code);
  const std::string log = ReadText(slot.log());
  const std::string line = "The unit asks to end with status " + std::to_string(row.code) + " after step 3\n";
  // Both lines are searched for as one string, so the stop has to follow step 3 directly. The
  // percentage is cut, not rounded: 3 of 8 is 37.5 and is logged as 37.
  EXPECT_NE(log.find("Completed 3 out of 8 steps (37%)\n" + line), std::string::npos) << log;
  EXPECT_EQ(slot.Progress()->completed_steps, 3u);

  // ReadBytes gives an empty vector for a file that does not exist, so this works for both kinds
  // of row.
  const Bytes result = ReadBytes(slot.result());
  tvxcore::ResultRecord r{};
  if (row.writes_result) {
    ASSERT_EQ(tvxcore::DecodeResult(result.data(), result.size(), &r), tvxcore::ResultProblem::kNone);
    EXPECT_EQ(r.steps_done, 3u);
    EXPECT_EQ(r.steps_total, 8u);
    EXPECT_EQ(r.unit_digest, digest);
    EXPECT_FALSE(Exists(slot.checkpoint()));
    // With the result written and no checkpoint kept, there is nothing to resume, so the second
    // run is left out.
    return;
  }
  EXPECT_TRUE(result.empty());
  EXPECT_TRUE(Exists(slot.checkpoint()));

  // The next run goes on past the instruction to the normal end.
  ASSERT_EQ(slot.Run(), 100);
  EXPECT_NE(ReadText(slot.log()).find("Resuming from the checkpoint at step 3\n"), std::string::npos);
  const Bytes finished = ReadBytes(slot.result());
  ASSERT_EQ(tvxcore::DecodeResult(finished.data(), finished.size(), &r), tvxcore::ResultProblem::kNone);
  EXPECT_EQ(r.steps_done, 8u);
  // The digest is that of the unit file, which the stop did not change, so the resumed result
  // still names the same unit.
  EXPECT_EQ(r.unit_digest, digest);
}

INSTANTIATE_TEST_SUITE_P(Rows, CoreExitInstruction,
                         testing::Values(Instruction{98, false}, Instruction{99, false},
                                         Instruction{100, true}, Instruction{101, false},
                                         Instruction{102, false}, Instruction{110, false},
                                         Instruction{111, false}, Instruction{112, false},
                                         Instruction{113, false}, Instruction{114, true},
                                         Instruction{115, false}, Instruction{116, false},
                                         Instruction{117, false}, Instruction{120, false},
                                         Instruction{42, false}),
                         [](const testing::TestParamInfo<Instruction>& info) {
                           // Names must be unique within the suite and made of letters, digits or
                           // underscores, so no code may be listed twice.
                           return "Code" + std::to_string(info.param.code);
                         });

// The parameterized cases run under the suite name Rows/CoreExitInstruction, so this plain test
// can share the name without mixing fixtures.
TEST(CoreExitInstruction, AtStepZeroEndsBeforeAnyStep) {
  CoreSlot slot;
  tvxcore::UnitRecord unit = Unit("asks", 32, 8);
  unit.exit_code = 113;
  slot.Put(unit);
  ASSERT_EQ(slot.Run(), 113);
  // The progress record must exist even though no step was done; the log check then confirms that
  // none was reported.
  EXPECT_EQ(slot.Progress()->completed_steps, 0u);
  EXPECT_EQ(ReadText(slot.log()).find("Completed"), std::string::npos);
}

// ---------------------------------------------------------------------------
// -cleanup removes one slot's files and nothing else.

TEST(CoreCleanup, RemovesTheUnitsFilesAndEndsWith101) {
  CoreSlot slot;
  for (const std::string& path : {slot.unit(), slot.result(), slot.progress(), slot.checkpoint(),
                                  slot.checkpoint() + ".tmp", slot.result() + ".tmp", slot.log()}) {
    // One byte is no valid unit or checkpoint, so the cleanup has to go by file names and may not
    // depend on reading the contents.
    tvxtest::WriteBytes(path, "x", 1);
  }
  // This file differs only in its suffix, 05 for 04, and would be caught by a cleanup that matched
  // on the stem alone.
  const std::string neighbour = slot.root() + "/work/wudata_05.dat";
  tvxtest::WriteBytes(neighbour, "y", 1);

  EXPECT_EQ(slot.Run(slot.Command({"-cleanup"})), 101);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(slot.root() + "/work")) {
    left.push_back(e.path().filename().string());
  }
  // directory_iterator promises no order, so the names are sorted before they are compared with a
  // fixed list.
  std::sort(left.begin(), left.end());
  // The log is the client's to delete.
  EXPECT_EQ(left, (std::vector<std::string>{"logfile_04.txt", "wudata_05.dat"}));

  EXPECT_EQ(slot.Run(slot.Command({"-cleanup"})), 101) << "nothing left to remove is no error";
}

// Here the files come from a real run instead of being planted. The log is left out of the loop
// because cleanup keeps it.
TEST(CoreCleanup, FinishedUnitIsRemovedCompletely) {
  CoreSlot slot;
  slot.Put(Unit("done", 32, 3));
  ASSERT_EQ(slot.Run(), 100);
  EXPECT_EQ(slot.Run(slot.Command({"-cleanup"})), 101);
  for (const std::string& path : {slot.unit(), slot.result(), slot.progress(), slot.checkpoint()}) {
    EXPECT_FALSE(Exists(path)) << path;
  }
}

}  // namespace
