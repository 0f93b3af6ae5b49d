// The request metrics of the running program: after a scripted run of the
// protocol (user IDs, assignments, units, refused work, results accepted,
// repeated, late and unknown, admin views asked for on the wrong port),
// a scrape of /metrics on the admin port counts every request exactly, and
// serves every metric the operator's guide names.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace tvxtest {
namespace {

// The scrape's lines of the request, unit and result families (the
// latency histograms by their counts and last buckets), and of the store's
// writes, sorted; other families are not this test's. Of the store only the
// writes are taken: how many reads a request makes is the store's own
// business, but each user, unit and accepted result is one write, and a
// client that waits for each reply makes each write a commit of its own.
std::vector<std::string> RequestLines(const std::string& scrape) {
  std::vector<std::string> lines;
  std::istringstream in(scrape);
  for (std::string line; std::getline(in, line);) {
    const bool counts = line.rfind("tvx_requests_total{", 0) == 0 ||
                        line.rfind("tvx_units_", 0) == 0 || line.rfind("tvx_results_total{", 0) == 0 ||
                        line.rfind("tvx_request_seconds_count{", 0) == 0 ||
                        (line.rfind("tvx_request_seconds_bucket{", 0) == 0 &&
                         line.find("le=\"+Inf\"") != std::string::npos) ||
                        line.rfind("tvx_store_seconds_count{op=\"issue_user\"}", 0) == 0 ||
                        line.rfind("tvx_store_seconds_count{op=\"add_unit\"}", 0) == 0 ||
                        line.rfind("tvx_store_seconds_count{op=\"accept\"}", 0) == 0 ||
                        line.rfind("tvx_store_seconds_count{op=\"commit\"}", 0) == 0 ||
                        line.rfind("tvx_store_batch_size_sum ", 0) == 0 ||
                        line.rfind("tvx_store_batch_size_count ", 0) == 0;
    if (counts) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(ServerTest, MetricsCountAScriptedRunExactly) {
  // Units issued with a short deadline, then a restart whose clock is past
  // it: one's result will be late, the other's never comes (its client
  // dropped it); both expired. The restart also starts the counts afresh.
  StartServer({"--deadline", "100"});
  const uint64_t late_user = NewUserId();
  const WorkUnit late = NewUnit(late_user);
  NewUnit(late_user);
  RestartServer({"--deadline", "100", "--clock-offset", "1000"});

  const uint64_t alice = NewUserId();
  const uint64_t bob = NewUserId();
  const WorkUnit a1 = NewUnit(alice);
  NewUnit(alice);
  const WorkUnit b1 = NewUnit(bob, 2);
  Assignment forged = NewAssignment(alice);
  forged.ticket2 ^= 1;
  Response refused = Post(port(), WorkRequestBytes(alice, 1, forged));
  ASSERT_EQ(Get32(refused.body, 0), 460u);

  EXPECT_EQ(Upload(300, a1, alice, ReferenceResultFor(a1.data)), 400u);
  EXPECT_EQ(Upload(300, a1, alice, ReferenceResultFor(a1.data)), 434u);
  EXPECT_EQ(Upload(600, b1, bob, ReferenceResultFor(b1.data), 2), 400u);
  EXPECT_EQ(Upload(300, late, late_user, ReferenceResultFor(late.data)), 440u);
  EXPECT_EQ(Upload(300, a1, alice, ReferenceResultFor("no unit of ours")), 464u);

  EXPECT_EQ(Get(port(), "/status").status, 404);
  EXPECT_EQ(Get(server_.secondary, "/metrics").status, 404);
  EXPECT_EQ(Get(port(), "/nowhere").status, 404);
  EXPECT_EQ(Get(port(), "/health").status, 200);
  EXPECT_EQ(Get(server_.admin, "/status").status, 200);

  // Each request is counted before its connection closes, so the scrape
  // sees all of them (and not itself).
  Response scrape = Get(server_.admin, "/metrics");
  ASSERT_EQ(scrape.status, 200);
  const std::vector<std::string> expected = {
      "tvx_request_seconds_bucket{kind=\"assignment\",le=\"+Inf\"} 4",
      "tvx_request_seconds_bucket{kind=\"collect\",le=\"+Inf\"} 1",
      "tvx_request_seconds_bucket{kind=\"health\",le=\"+Inf\"} 1",
      "tvx_request_seconds_bucket{kind=\"metrics\",le=\"+Inf\"} 1",
      "tvx_request_seconds_bucket{kind=\"other\",le=\"+Inf\"} 1",
      "tvx_request_seconds_bucket{kind=\"result\",le=\"+Inf\"} 4",
      "tvx_request_seconds_bucket{kind=\"status\",le=\"+Inf\"} 2",
      "tvx_request_seconds_bucket{kind=\"userid\",le=\"+Inf\"} 2",
      "tvx_request_seconds_bucket{kind=\"work\",le=\"+Inf\"} 4",
      "tvx_request_seconds_count{kind=\"assignment\"} 4",
      "tvx_request_seconds_count{kind=\"collect\"} 1",
      "tvx_request_seconds_count{kind=\"health\"} 1",
      "tvx_request_seconds_count{kind=\"metrics\"} 1",
      "tvx_request_seconds_count{kind=\"other\"} 1",
      "tvx_request_seconds_count{kind=\"result\"} 4",
      "tvx_request_seconds_count{kind=\"status\"} 2",
      "tvx_request_seconds_count{kind=\"userid\"} 2",
      "tvx_request_seconds_count{kind=\"work\"} 4",
      "tvx_requests_total{kind=\"assignment\",status=\"200\",packet=\"none\"} 4",
      "tvx_requests_total{kind=\"collect\",status=\"200\",packet=\"400\"} 1",
      "tvx_requests_total{kind=\"health\",status=\"200\",packet=\"none\"} 1",
      "tvx_requests_total{kind=\"metrics\",status=\"404\",packet=\"none\"} 1",
      "tvx_requests_total{kind=\"other\",status=\"404\",packet=\"none\"} 1",
      "tvx_requests_total{kind=\"result\",status=\"200\",packet=\"400\"} 1",
      "tvx_requests_total{kind=\"result\",status=\"200\",packet=\"434\"} 1",
      "tvx_requests_total{kind=\"result\",status=\"200\",packet=\"440\"} 1",
      "tvx_requests_total{kind=\"result\",status=\"200\",packet=\"464\"} 1",
      "tvx_requests_total{kind=\"status\",status=\"200\",packet=\"none\"} 1",
      "tvx_requests_total{kind=\"status\",status=\"404\",packet=\"none\"} 1",
      "tvx_requests_total{kind=\"userid\",status=\"200\",packet=\"none\"} 2",
      "tvx_requests_total{kind=\"work\",status=\"200\",packet=\"200\"} 3",
      "tvx_requests_total{kind=\"work\",status=\"200\",packet=\"460\"} 1",
      "tvx_results_total{code=\"400\"} 2",
      "tvx_results_total{code=\"434\"} 1",
      "tvx_results_total{code=\"440\"} 1",
      "tvx_results_total{code=\"464\"} 1",
      // Since the restart: two users, three units, two results accepted,
      // each committed on its own.
      "tvx_store_batch_size_count 7",
      "tvx_store_batch_size_sum 7",
      "tvx_store_seconds_count{op=\"accept\"} 2",
      "tvx_store_seconds_count{op=\"add_unit\"} 3",
      "tvx_store_seconds_count{op=\"commit\"} 7",
      "tvx_store_seconds_count{op=\"issue_user\"} 2",
      "tvx_units_expired_total 2",
      "tvx_units_issued_total 3",
      "tvx_units_returned_total 2",
  };
  EXPECT_EQ(RequestLines(scrape.body), expected) << scrape.body;
  // A second scrape counts no unit again.
  EXPECT_NE(Get(server_.admin, "/metrics").body.find("\ntvx_units_expired_total 2\n"), std::string::npos);
  for (const char* family : {"tvx_request_seconds", "tvx_store_seconds"}) {
    EXPECT_NE(scrape.body.find(std::string("\n# TYPE ") + family + " histogram\n"), std::string::npos)
        << family;
  }

  // Every metric the operator's guide names is a family of this scrape, or
  // of an assignment server's that watches work servers elsewhere.
  TempDir assignment_state;
  ServerProcess assignment;
  ASSERT_TRUE(assignment.Start({"--state", assignment_state.path(), "--role", "assignment", "--work-server",
                                "127.0.0.2", "--core-url", "127.0.0.1:1/cores"}))
      << assignment.Output();
  const std::string assignment_scrape = Get(assignment.admin, "/metrics").body;
  EXPECT_TRUE(assignment.Stop());
  const std::string guide_path = TVX_SOURCE_DIR "/docs/operator.md";
  std::ifstream guide(guide_path);
  ASSERT_TRUE(guide.good()) << guide_path;
  const std::string text((std::istreambuf_iterator<char>(guide)), std::istreambuf_iterator<char>());
  const std::regex name("`(tvx_[a-z_]+)[`{]");
  size_t named = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
    ++named;
    const std::string family = "\n# TYPE " + (*it)[1].str() + " ";
    EXPECT_TRUE(scrape.body.find(family) != std::string::npos ||
                assignment_scrape.find(family) != std::string::npos)
        << (*it)[1] << " is named in " << guide_path << " but not served";
  }
  EXPECT_GE(named, 14u);
}

TEST_F(ServerTest, FaultsThatReplaceTheHandlerJudgeNoResult) {
  // A refusal forced by a fault is a request with its status, but no unit
  // was issued and no result judged; a reply lost on the way (short) was
  // still handled.
  StartServer({"--fault", "work 1 type 460", "--fault", "work 2 status 503", "--fault",
               "result 1 close", "--fault", "work 3 short 100"});
  const uint64_t user = NewUserId();
  for (int i = 0; i < 2; ++i) {
    Post(port(), WorkRequestBytes(user, 1, NewAssignment(user)));
  }
  Post(port(), WorkRequestBytes(user, 1, NewAssignment(user)));  // cut short, but issued
  const WorkUnit unit = NewUnit(user);
  EXPECT_EQ(Upload(300, unit, user, ReferenceResultFor(unit.data)), 0u);  // closed
  Response scrape = Get(server_.admin, "/metrics");
  const std::vector<std::string> expected = {
      "tvx_request_seconds_bucket{kind=\"assignment\",le=\"+Inf\"} 4",
      "tvx_request_seconds_bucket{kind=\"result\",le=\"+Inf\"} 1",
      "tvx_request_seconds_bucket{kind=\"userid\",le=\"+Inf\"} 1",
      "tvx_request_seconds_bucket{kind=\"work\",le=\"+Inf\"} 4",
      "tvx_request_seconds_count{kind=\"assignment\"} 4",
      "tvx_request_seconds_count{kind=\"result\"} 1",
      "tvx_request_seconds_count{kind=\"userid\"} 1",
      "tvx_request_seconds_count{kind=\"work\"} 4",
      "tvx_requests_total{kind=\"assignment\",status=\"200\",packet=\"none\"} 4",
      "tvx_requests_total{kind=\"result\",status=\"none\",packet=\"none\"} 1",
      "tvx_requests_total{kind=\"userid\",status=\"200\",packet=\"none\"} 1",
      "tvx_requests_total{kind=\"work\",status=\"200\",packet=\"200\"} 2",
      "tvx_requests_total{kind=\"work\",status=\"200\",packet=\"460\"} 1",
      "tvx_requests_total{kind=\"work\",status=\"503\",packet=\"none\"} 1",
      // The user and the two units handed out; the closed upload was not judged.
      "tvx_store_batch_size_count 3",
      "tvx_store_batch_size_sum 3",
      "tvx_store_seconds_count{op=\"accept\"} 0",
      "tvx_store_seconds_count{op=\"add_unit\"} 2",
      "tvx_store_seconds_count{op=\"commit\"} 3",
      "tvx_store_seconds_count{op=\"issue_user\"} 1",
      "tvx_units_expired_total 0",
      "tvx_units_issued_total 2",
      "tvx_units_returned_total 0",
  };
  EXPECT_EQ(RequestLines(scrape.body), expected) << scrape.body;
}

}  // namespace
}  // namespace tvxtest
