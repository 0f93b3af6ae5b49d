// The client's own conversations, in process, against the real tvx-server
// on free loopback ports: a user ID, an assignment and a unit, the result
// the reference core made of it returned and acknowledged, the server's
// refusals, every way the server can be told to misbehave, and a server
// restart between download and upload. The console echo of the log is
// captured whole, its time stamps masked.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "cores/md/unit_format.h"
#include "lib/v3.h"
#include "local/log.h"
#include "local/options.h"
#include "local/queue.h"
#include "local/settings.h"
#include "net/assignment.h"
#include "net/backoff.h"
#include "net/core_download.h"
#include "net/result_upload.h"
#include "net/work_download.h"
#include "server/server_harness.h"
#include "support/file_bytes.h"
#include "support/log_stamps.h"
#include "support/permission_bits.h"
#include "support/temp_dir.h"
#include "support/tvx_server.h"
#include "support/work_dir.h"

namespace {

constexpr char kUnitPath[] = "work/wudata_00.dat";
constexpr char kResultPath[] = "work/wuresults_00.dat";
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kReferenceCore = 0x78;
constexpr int32_t kServerDeadline = 259200;  // the server's default: three days

// What the log says around a unit fetched without trouble, and around a
// result the server took.
constexpr char kAssigned[] =
    "[T] - Successful: assigned to (127.0.0.1).\n"
    "[T] + News From Tarvex: Welcome to the test deployment\n";
constexpr char kWorkStart[] =
    "[T] + Attempting to get work packet\n"
    "[T] - Connecting to assignment server\n";
constexpr char kUploadStart[] = "\n\n[T] + Attempting to send results\n";
constexpr char kAccepted[] =
    "[T] + Results successfully sent\n"
    "[T] Thank you for your contribution to Tarvex.\n";

class ServerConversationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_options.Reset();
    g_settings = SettingsValues{};
    g_settings.machine_id = 1;
    g_server_port = kInitialServerPort;
    v3ConfigFree(&g_config);
    BackoffReset();
    // Retries wait in no time; what they would have waited is not looked at here.
    v3SleepSetHook([](uint32_t) {});
    g_log.stream = nullptr;
    g_log.console_echo = true;
    g_log.line_start = true;
    ASSERT_EQ(mkdir("work", 0700), 0);
    queue_ = std::make_unique<SharedQueue>();
    queue_->version = kQueueVersion;
    testing::internal::CaptureStdout();
    capturing_ = true;
  }

  void TearDown() override {
    if (capturing_) {
      // Whatever the test did not look at (a failure's own report among it).
      const std::string rest = testing::internal::GetCapturedStdout();
      if (HasFailure()) std::fprintf(stderr, "%s", rest.c_str());
    }
    if (server_.running()) {
      EXPECT_TRUE(server_.Stop()) << server_.Output();
    }
    g_log.console_echo = false;
    v3ConfigFree(&g_config);
    v3SleepSetHook(nullptr);
    v3SocketSetTimeLimitHook(nullptr);
  }

  // tvx-server on free ports with this test's state, the reference core as
  // its bundle, short units; the client pointed at both of its ports.
  void StartServer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"--state", state_ / "state", "--threads", "2",
                                     "--unit-steps", "20", "--news", "Welcome to the test deployment",
                                     "--core", TVX_BIN_DIR "/TvxCore",
                                     "--key", TVX_SOURCE_DIR "/deploy/dev-core-key.pem"};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(server_.Start(args)) << server_.Output();
    std::strcpy(g_settings.primary_host, "127.0.0.1");
    g_settings.primary_port = server_.primary;
    std::strcpy(g_settings.secondary_host, "127.0.0.1");
    g_settings.secondary_port = server_.secondary;
  }

  // Stops the server by its process ID (it must exit with status 0) and
  // starts it again on the same ports with the same state.
  void RestartServer() {
    const uint16_t primary = server_.primary, secondary = server_.secondary;
    ASSERT_TRUE(server_.Stop()) << server_.Output();
    StartServer({"--primary", std::to_string(primary), "--secondary", std::to_string(secondary)});
    ASSERT_EQ(server_.primary, primary);
  }

  // The console output since the last call, stamps masked.
  std::string Console() {
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::CaptureStdout();
    return tvxtest::WithoutStamps(out);
  }

  QueueEntry& Slot() { return queue_->slots[0]; }

  int FetchUnit() { return GetWork(&Slot(), kUnitPath, queue_.get()); }

  // The finished unit as the work cycle leaves it for the upload.
  void MarkDone() {
    Slot().status = kSlotDone;
    Slot().completed_ok = 1;
  }

  // The result the reference core's format gives for the unit on disk.
  void WriteResultForUnit() {
    tvxtest::WriteBytes(kResultPath, tvxtest::ReferenceResultFor(tvxtest::ReadBytes(kUnitPath)));
  }

  int Upload() { return SendResultsToWorkServer(&Slot(), kResultPath, queue_.get()); }

  int FetchCore() {
    return DownloadCore(Slot().assignment.core_number, "TvxCore_78.exe", Slot().core_url,
                        Slot().core_url_flags);
  }

  // What the log says about a core download that went well: the progress
  // of the bundle the server serves, its check and its unpacking into the
  // reference core.
  std::string CoreInstalled() {
    const std::string bundle = tvxtest::Get(server_.primary, "/cores/Core_78.tvx").body;
    EXPECT_GT(bundle.size(), 512u);
    std::string log = "[T] + Downloading new core: TvxCore_78.exe\n";
    for (size_t total = 0; total < bundle.size();) {
      total = std::min(total + kDownloadPiece, bundle.size());
      log += "[T] + " + std::to_string(total) + " bytes downloaded\n";
    }
    return log +
           "[T] Verifying core Core_78.tvx...\n"
           "[T] Signature is VALID\n"
           "[T] \n"
           "[T] Trying to unzip core TvxCore_78.exe\n"
           "[T] Decompressed TvxCore_78.exe (" +
           std::to_string(tvxtest::ReadBytes(TVX_BIN_DIR "/TvxCore").size()) +
           " bytes) successfully\n"
           "[T] + Core successfully engaged\n";
  }

  // The unpacked core is the reference core, executable by its owner and
  // group, and the bundle is gone.
  void ExpectReferenceCoreInstalled() {
    EXPECT_EQ(tvxtest::ReadBytes("TvxCore_78.exe"), tvxtest::ReadBytes(TVX_BIN_DIR "/TvxCore"));
    EXPECT_EQ(tvxtest::PermissionBits("TvxCore_78.exe"), 0750u);
    EXPECT_FALSE(std::filesystem::exists("Core_78.tvx"));
  }

  // The server's stored state, its clock readings masked.
  std::string ServerStatus() {
    tvxtest::Response r = tvxtest::Get(server_.admin, "/status");
    EXPECT_EQ(r.status, 200);
    static const std::regex clock(R"re("(issued_at|deadline_at|accepted_at)":[0-9]+)re");
    return std::regex_replace(r.body, clock, "\"$1\":N");
  }

  static std::string Hex16(uint64_t v, bool upper) {
    char text[17];
    std::snprintf(text, sizeof text, upper ? "%016llX" : "%016llx", static_cast<unsigned long long>(v));
    return text;
  }

  // One user with one unit, as the status page of the server shows it.
  std::string StatusWithOneUnit(const std::string& state, int accepted_via = 300) {
    const std::string user = Hex16(g_settings.user_id, true);
    const std::string unit = tvxtest::ReadBytes(kUnitPath);
    const bool accepted = state == "accepted";
    return "{\"users_issued\":1,\"units_issued\":1,\"results_accepted\":" +
           std::string(accepted ? "1" : "0") + ",\"users\":[{\"id\":\"" + user +
           "\",\"registered\":true,\"units_issued\":1,\"results_accepted\":" +
           (accepted ? "1" : "0") + "}],\"units\":[{\"id\":1,\"user\":\"" + user +
           "\",\"machine\":1,\"core\":120,\"issued_at\":N,\"deadline_at\":N,\"digest\":\"" +
           Hex16(tvxcore::UnitDigest(unit.data(), unit.size()), false) + "\",\"result_size\":" +
           std::to_string(tvxcore::kResultSize) + ",\"state\":\"" + state + "\"" +
           (accepted ? ",\"accepted_at\":N,\"accepted_via\":" + std::to_string(accepted_via) : "") + "}]}\n";
  }

  tvxtest::WorkDir dir_;
  tvxtest::TempDir state_;
  tvxtest::ServerProcess server_;
  std::unique_ptr<SharedQueue> queue_;
  bool capturing_ = false;
};

// The whole round of one unit: an ID, the unit in its slot and file, its
// core downloaded, checked and unpacked, that core run on the unit as the
// client runs cores, and the result taken once; the same result again and a
// result for a unit the server never issued are refused.
TEST_F(ServerConversationTest, AUnitGoesFromTheServerThroughTheReferenceCoreAndBack) {
  StartServer();

  char id_text[100] = {};
  ASSERT_EQ(GetUserID(id_text), 0);
  EXPECT_NE(g_settings.user_id, 0u);
  // The text form is the ID in upper-case hexadecimal without leading zeros;
  // the server's own record of it is checked with the unit below.
  std::string id_hex = Hex16(g_settings.user_id, true);
  id_hex.erase(0, id_hex.find_first_not_of('0'));
  EXPECT_EQ(std::string(id_text), id_hex);
  EXPECT_EQ(g_server_port, server_.primary);
  EXPECT_EQ(Console(), "");

  ASSERT_EQ(FetchUnit(), 0);
  EXPECT_EQ(Console(), std::string(kWorkStart) + kAssigned);
  // The slot holds the stored assignment; its state is the caller's to set.
  const QueueEntry& slot = Slot();
  EXPECT_EQ(slot.status, kSlotEmpty);
  EXPECT_EQ(slot.assignment.type, 500u);
  EXPECT_EQ(slot.assignment.core_number, kReferenceCore);
  EXPECT_EQ(slot.assignment.payload_length, tvxcore::kUnitSize);
  EXPECT_EQ(slot.assignment.ws_ip, kLoopback);
  EXPECT_EQ(slot.assignment.ws_port, server_.primary);
  EXPECT_EQ(slot.assignment.cs_ip, kLoopback);
  EXPECT_EQ(static_cast<int32_t>(slot.assignment.deadline_seconds), kServerDeadline);
  EXPECT_EQ(std::string(slot.core_url), "127.0.0.1:" + std::to_string(server_.primary) + "/cores");
  EXPECT_EQ(slot.core_url_flags, 0u);
  EXPECT_EQ(slot.has_deadline, 1u);
  EXPECT_EQ(slot.deadline.seconds - slot.download_time.seconds, kServerDeadline);
  EXPECT_EQ(slot.deadline.fraction, 0u);
  EXPECT_EQ(slot.packet_limit, kPacketLimitSmall);
  EXPECT_EQ(slot.failed_uploads, 0u);
  // The file is the unit the server issued to this user: the server knows it
  // by the digest of exactly these bytes.
  EXPECT_EQ(ServerStatus(), StatusWithOneUnit("issued"));
  tvxcore::UnitRecord unit{};
  const std::string unit_bytes = tvxtest::ReadBytes(kUnitPath);
  EXPECT_EQ(tvxcore::DecodeUnit(unit_bytes.data(), unit_bytes.size(), &unit), tvxcore::UnitProblem::kNone);

  // The core the unit names comes from the location its assignment gave:
  // the bundle the server signed verifies with the key built into the
  // client and unpacks to the reference core, byte for byte.
  ASSERT_EQ(FetchCore(), 0);
  EXPECT_EQ(Console(), CoreInstalled());
  ExpectReferenceCoreInstalled();

  const std::string command = "./TvxCore_78.exe -dir work/ -suffix 00 -checkpoint 15 -lifeline " +
                              std::to_string(getpid()) + " -version 504 > core-output.txt 2>&1";
  ASSERT_EQ(v3ShellRun(command.c_str()), 100) << tvxtest::ReadBytes("core-output.txt");

  MarkDone();
  EXPECT_EQ(Upload(), kResultAccepted);
  EXPECT_EQ(Console(), std::string(kUploadStart) + kAccepted + "[T] + Starting local stats count at 1\n");
  EXPECT_EQ(ServerStatus(), StatusWithOneUnit("accepted"));

  EXPECT_EQ(Upload(), kResultRefusedForGood);
  EXPECT_EQ(Console(), std::string(kUploadStart) + "[T] - Server has already received unit.\n");

  tvxtest::WriteBytes(kResultPath, tvxtest::ReferenceResultFor("a unit nobody issued"));
  EXPECT_EQ(Upload(), kResultRetryLater);
  EXPECT_EQ(Console(), std::string(kUploadStart) +
                           "[T] - Server does not have record of this unit. Will try again later.\n");
  EXPECT_EQ(ServerStatus(), StatusWithOneUnit("accepted"));
}

// The server's state outlives the server: a unit fetched before a restart is
// known after it, and its result is taken once.
TEST_F(ServerConversationTest, ARestartBetweenDownloadAndUploadKeepsTheUnit) {
  StartServer();
  char id_text[100];
  ASSERT_EQ(GetUserID(id_text), 0);
  ASSERT_EQ(FetchUnit(), 0);
  EXPECT_EQ(Console(), std::string(kWorkStart) + kAssigned);
  WriteResultForUnit();
  MarkDone();

  RestartServer();
  EXPECT_EQ(ServerStatus(), StatusWithOneUnit("issued"));
  EXPECT_EQ(Upload(), kResultAccepted);
  EXPECT_EQ(Upload(), kResultRefusedForGood);
  EXPECT_EQ(Console(), std::string(kUploadStart) + kAccepted + "[T] + Starting local stats count at 1\n" +
                           kUploadStart + "[T] - Server has already received unit.\n");
  EXPECT_EQ(ServerStatus(), StatusWithOneUnit("accepted"));
}

// A result the work server cannot take goes to the collection server the
// unit named, on the work server's port, and its time is kept in the queue.
TEST_F(ServerConversationTest, TheCollectionServerTakesWhatTheWorkServerCouldNot) {
  StartServer({"--fault", "result * close"});
  char id_text[100];
  ASSERT_EQ(GetUserID(id_text), 0);
  ASSERT_EQ(FetchUnit(), 0);
  EXPECT_EQ(Console(), std::string(kWorkStart) + kAssigned);
  WriteResultForUnit();
  MarkDone();

  EXPECT_EQ(Upload(), kResultRetryLater);
  EXPECT_EQ(Console(), std::string(kUploadStart) +
                           "[T] - Couldn't send HTTP request to server\n"
                           "[T] + Could not connect to Work Server (results)\n"
                           "[T]     (127.0.0.1:" + std::to_string(server_.primary) + ")\n");
  EXPECT_EQ(ServerStatus(), StatusWithOneUnit("issued"));

  v3Time before{}, after{};
  v3TimeNow(&before);
  EXPECT_EQ(SendResultsToCollectionServer(&Slot(), kResultPath, queue_.get()), kResultAccepted);
  v3TimeNow(&after);
  EXPECT_EQ(Console(), std::string(kUploadStart) + kAccepted + "[T] + Starting local stats count at 1\n");
  EXPECT_GE(queue_->last_cs_upload.seconds, before.seconds);
  EXPECT_LE(queue_->last_cs_upload.seconds, after.seconds);
  EXPECT_EQ(ServerStatus(), StatusWithOneUnit("accepted", 600));
}

// ---------------------------------------------------------------------------
// The server told to misbehave, one rule per case
// ---------------------------------------------------------------------------

enum class Target { kUserId, kWork, kCore, kResult };
enum class Answered { kPrimary, kSecondary };

struct FaultCase {
  std::string name;
  std::string rule;
  Target target;  // the conversation the rule spoils; the ones before it run cleanly
  int result;     // of GetUserID, GetWork, DownloadCore or SendResultsToWorkServer
  // The whole console output of that conversation (for a work download,
  // what follows its first two lines). {port} is the upload's port,
  // {installed} what a core download that went well says.
  std::string log;
  Answered answered = Answered::kPrimary;  // whose port the client keeps
  int next_upload = 0;         // after a spoiled upload: what the same result gets next time
  uint32_t time_limit_ms = 0;  // non-zero: every receive waits this long at most
};

// Test names say the case; the bytes of the record would say nothing.
void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

void Substitute(std::string* text, const std::string& name, const std::string& value) {
  for (size_t at; (at = text->find(name)) != std::string::npos;) text->replace(at, name.size(), value);
}

// The time limit the rows that stall use instead of half an hour.
std::atomic<uint32_t> g_time_limit{0};

class FaultTest : public ServerConversationTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // Checks one conversation that has just run: the spoiled one against the
  // row, any other against what a clean run says. True when the next one
  // may follow.
  bool Conversation(Target which, int result, const std::string& log_start, const std::string& clean) {
    const FaultCase& c = GetParam();
    if (which != c.target) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(Console(), log_start + clean);
      return result == 0;
    }
    std::string expected = log_start + c.log;
    Substitute(&expected, "{port}", std::to_string(server_.primary));
    if (expected.find("{installed}") != std::string::npos) Substitute(&expected, "{installed}", CoreInstalled());
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Console(), expected);
    EXPECT_EQ(g_server_port, c.answered == Answered::kPrimary ? server_.primary : server_.secondary);
    // A download that failed leaves no unit file behind.
    if (which == Target::kWork && result != 0) {
      EXPECT_FALSE(std::filesystem::exists(kUnitPath));
    }
    return result == 0;
  }
};

// Every conversation up to the spoiled one runs; after it, only what shows
// that the client and the server still agree: a unit that arrived whole is
// accepted, and a spoiled upload is answered as the server's state says.
TEST_P(FaultTest, TheClientSaysWhatWentWrongAndGoesOnAsItShould) {
  const FaultCase& c = GetParam();
  g_options.verbosity = 4;  // the work download's errors are said at level 4
  StartServer({"--fault", c.rule});
  if (c.time_limit_ms != 0) {
    g_time_limit = c.time_limit_ms;
    v3SocketSetTimeLimitHook([](uint32_t limit) { return std::min(limit, g_time_limit.load()); });
  }

  char id_text[100];
  if (!Conversation(Target::kUserId, GetUserID(id_text), "", "")) return;
  if (c.target == Target::kUserId) return;
  if (!Conversation(Target::kWork, FetchUnit(), kWorkStart, std::string(kAssigned) + "[T] + Received work.\n")) {
    return;
  }
  if (c.target == Target::kCore) {
    if (!Conversation(Target::kCore, FetchCore(), "", "")) return;
    ExpectReferenceCoreInstalled();
  }
  WriteResultForUnit();
  MarkDone();
  if (!Conversation(Target::kResult, Upload(), kUploadStart,
                    std::string(kAccepted) + "[T] + Starting local stats count at 1\n")) {
    EXPECT_EQ(Upload(), c.next_upload);
  }
}

const std::string kNotSent = "[T] - Couldn't send HTTP request to server\n";
const std::string kWorkAssigned = kAssigned;
const std::string kUploadNotConnected =
    "[T] + Could not connect to Work Server (results)\n"
    "[T]     (127.0.0.1:{port})\n";

// A forced refusal replaces the handling: the result is still the server's
// to take on the next attempt.
FaultCase Refusal(const char* code, int result, const std::string& log) {
  return {std::string("Refused") + code, std::string("result 1 type ") + code, Target::kResult, result,
          log, Answered::kPrimary, kResultAccepted};
}
const std::string kCorruption =
    "[T]   (May be due to corruption during network transmission or a corrupted file.)\n";

const FaultCase kFaultCases[] = {
    {"CloseWithoutAReply", "userid@primary 1 close", Target::kUserId, 0,
     kNotSent + "[T] + Could not connect to Primary Assignment Server for ID\n", Answered::kSecondary},
    // Plain bytes instead of a head are taken as the body, up to the close.
    {"NoHttpHeadAtAll", "work 1 no-head", Target::kWork, 0, kWorkAssigned + "[T] + Received work.\n"},
    {"StallPastTheTimeLimit", "work 1 stall 600000", Target::kWork, -1,
     kWorkAssigned + kNotSent + "[T] + Could not connect to Work Server\n", Answered::kPrimary, 0, 3000},
    {"StallWithinTheTimeLimit", "work 1 stall 300", Target::kWork, 0,
     kWorkAssigned + "[T] + Received work.\n"},
    {"WrongAnswerOnThePrimary", "assignment@primary 1 wrong-answer", Target::kWork, 0,
     "[T] + Could not authenticate Assignment Server response\n" + kWorkAssigned +
         "[T] + Received work.\n",
     Answered::kSecondary},
    {"WrongAnswerOnBoth", "assignment * wrong-answer", Target::kWork, -1,
     "[T] + Could not authenticate Assignment Server response\n"
     "[T] + Could not authenticate Assignment Server 2 response\n"
     "[T] + Couldn't get work instructions.\n"},
    {"Status500", "result 1 status 500", Target::kResult, -1,
     kNotSent + "[T]   (Got status 500)\n" + kUploadNotConnected, Answered::kPrimary, kResultAccepted},
    {"StrayCrLfBeforeTheBody", "work 1 crlf", Target::kWork, 0, kWorkAssigned + "[T] + Received work.\n"},
    {"ChunkedBody", "work 1 chunked 100", Target::kWork, 0, kWorkAssigned + "[T] + Received work.\n"},
    {"Http10", "work 1 http10", Target::kWork, 0, kWorkAssigned + "[T] + Received work.\n"},
    {"ReplyCutShortInTheAssignment", "work 1 short 300", Target::kWork, -1,
     kWorkAssigned + "[T] + Could not connect to Work Server\n"},
    {"ReplyCutShortInTheUnitData", "work 1 short 600", Target::kWork, -1,
     kWorkAssigned + "[T] + Could not get Work unit data from Work Server\n"},
    // The result was stored before its acknowledgment was lost.
    {"AcknowledgmentCutShort", "result 1 short", Target::kResult, -1, kUploadNotConnected,
     Answered::kPrimary, kResultRefusedForGood},
    {"Type460ForAWorkRequest", "work 1 type 460", Target::kWork, -1,
     kWorkAssigned + "[T] - Error: Server could not authenticate request.\n"},
    {"AnAcknowledgmentForAWorkRequest", "work 1 type 400", Target::kWork, -1,
     kWorkAssigned + "[T] - Error: Bad packet type from server, expected work assignment\n"},
    {"CoreStatus404", "core 1 status 404", Target::kCore, -1,
     "[T] + Downloading new core: TvxCore_78.exe\n"
     "[T] - Error: HTTP GET returned error code 404\n"
     "[T] + Error: Could not download core\n"},
    {"CoreClosedWithoutAReply", "core 1 close", Target::kCore, -1,
     "[T] + Downloading new core: TvxCore_78.exe\n"
     "[T] - Error: HTTP GET returned error code 0\n"
     "[T] + Error: Could not download core\n"},
    {"CoreAfterAStrayCrLf", "core 1 crlf", Target::kCore, 0, "{installed}"},
    {"CoreChunked", "core 1 chunked 1000", Target::kCore, 0, "{installed}"},
    {"CoreOverHttp10", "core 1 http10", Target::kCore, 0, "{installed}"},
    {"CoreWithoutAHead", "core 1 no-head", Target::kCore, 0, "{installed}"},
    // The body ends early with the connection: the piece that was short is
    // taken as the last one, and the check of the bundle finds it cut.
    {"CoreCutShort", "core 1 short 15000", Target::kCore, -1,
     "[T] + Downloading new core: TvxCore_78.exe\n"
     "[T] + 10240 bytes downloaded\n"
     "[T] + 15000 bytes downloaded\n"
     "[T] Verifying core Core_78.tvx...\n"
     "[T] Error reading signature from downloaded core file.\n"
     "[T] Failed to verify core\n"
     "[T] + Error: Could not extract core\n"},
    Refusal("404", kResultRefusedForGood, "[T] - Server reports problem with unit.\n"),
    Refusal("420", kResultRefusedForGood, "[T] - Core version used on unit below what server demands.\n"),
    Refusal("430", kResultRefusedForGood, "[T] - Core type used on unit not what server demands.\n"),
    Refusal("434", kResultRefusedForGood, "[T] - Server has already received unit.\n"),
    Refusal("440", kResultRefusedForGood, "[T] - Server reports deadline for unit has passed.\n"),
    Refusal("444", kResultRetryLater,
            "[T] - Server reports digital signature does not match.\n" + kCorruption),
    Refusal("450", kResultRetryLater,
            "[T] - Server reports packet it received specified a data size of 0.\n" + kCorruption),
    Refusal("454", kResultRetryLater,
            "[T] - Server reports packet it received an incomplete payload.\n"
            "[T]   (May be due to packet loss during network transmission or a corrupted file.)\n"),
    Refusal("464", kResultRetryLater,
            "[T] - Server does not have record of this unit. Will try again later.\n"),
    // Not an acknowledgment at all.
    Refusal("460", kResultRetryLater,
            "[T] - Unknown packet returned from server, expected ACK for results\n"),
};

INSTANTIATE_TEST_SUITE_P(EveryFault, FaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
