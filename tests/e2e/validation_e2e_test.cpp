// Three volunteers and one forger: real tvx5 clients under three user
// names in two teams work the same workunit against one tvx-server that
// asks for two agreeing results. Mallory's client runs a core whose results
// are sealed and signed like honest ones but one bit off; the server takes
// them (the client hears its ordinary acknowledgement), and only comparing
// them with Alice's and Bob's shows them wrong. The runs go one after
// another so that the outcome is certain: Mallory's instance first, then
// Alice's, which disagrees with it, so the workunit needs a third, then
// Bob's, which agrees with Alice's. Mallory's result ends invalid with no
// credit, Alice's and Bob's valid with the workunit's credit, and the
// statistics pages the clients' own status pages link to say so.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/e2e_harness.h"
#include "server/server_harness.h"
#include "support/file_bytes.h"
#include "support/pg_cluster.h"
#include "support/run_program.h"

namespace tvxtest {
namespace {

// Units of this many steps: with the reference core's 108 particles their
// credit, steps * particles / 1000 = 35964 / 1000, is cut to 35 by the
// integer division.
constexpr uint32_t kSteps = 333;

inline const std::string kWrongResultCore = TVX_TEST_BIN_DIR "/tvx-wrong-core";

struct Member {
  std::string name;
  uint32_t team;
  uint32_t machine_id;
  bool wrong_core;
  std::string in_link;  // the name as the status page's link encodes it
  std::string in_html;  // the name as a page shows it
};

// In the order they run. Bob's name has blanks, quotes and the characters
// HTML gives a meaning to: the client encodes it in its link, the server
// decodes it, finds his figures and shows the name escaped.
const std::vector<Member>& Members() {
  static const std::vector<Member> members = {
      {"mallory", 9, 1, true, "mallory", "mallory"},
      {"alice", 7, 2, false, "alice", "alice"},
      {"bob \"the\" <&> builder", 7, 3, false, "bob%20%22the%22%20%3C%26%3E%20builder",
       "bob &quot;the&quot; &lt;&amp;&gt; builder"},
  };
  return members;
}

std::string Shown(size_t member) { return ">" + Members()[member].in_html + "</a>"; }

struct Backend {
  const char* name;
  bool postgres;
};
void PrintTo(const Backend& backend, std::ostream* os) { *os << backend.name; }

class ValidationE2e : public ::testing::TestWithParam<Backend> {};

// What the core said of its unit in the client's log: its name, and its
// particle and step counts.
struct WorkedUnit {
  std::string name;
  uint64_t particles = 0;
  uint64_t steps = 0;
};

WorkedUnit UnitInLog(const std::string& log) {
  WorkedUnit unit;
  const std::string name_line = "[T] Unit: ";
  const size_t at = log.find(name_line);
  if (at != std::string::npos) {
    const size_t start = at + name_line.size();
    unit.name = log.substr(start, log.find('\n', start) - start);
  }
  const size_t sizes = log.find("[T] Particles: ");
  if (sizes != std::string::npos) {
    unsigned long long particles = 0;
    unsigned long long steps = 0;
    if (std::sscanf(log.c_str() + sizes, "[T] Particles: %llu, box %*f, cut-off %*f, time step %*f, steps %llu",
                    &particles, &steps) == 2) {
      unit.particles = particles;
      unit.steps = steps;
    }
  }
  return unit;
}

// The text a page shows in the element with this id (a table cell, a
// span), without the markup inside it (a link's tags), or "(none)".
std::string Figure(const std::string& html, const std::string& id) {
  const std::string open = "id=\"" + id + "\">";
  const size_t at = html.find(open);
  if (at == std::string::npos) return "(none)";
  const size_t start = at + open.size();
  size_t end = std::string::npos;
  for (const char* close : {"</td>", "</span>", "</strong>"}) end = std::min(end, html.find(close, start));
  if (end == std::string::npos) return "(none)";
  std::string text;
  bool in_tag = false;
  for (size_t i = start; i < end; ++i) {
    if (html[i] == '<') in_tag = true;
    if (!in_tag) text += html[i];
    if (html[i] == '>') in_tag = false;
  }
  return text;
}

// The figures a page shows, by cell id, for one comparison that names
// every one that differs.
using Figures = std::vector<std::pair<std::string, std::string>>;

Figures FiguresOf(const std::string& html, const Figures& expected) {
  Figures shown;
  for (const auto& [id, value] : expected) shown.emplace_back(id, Figure(html, id));
  return shown;
}

// The text of a table's body, from its id to its end.
std::string Table(const std::string& html, const std::string& id) {
  const size_t at = html.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  const size_t end = html.find("</table>", at);
  return html.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A time as the pages show it (to the minute, UTC), worked out by gmtime;
// in this fixed-width form, later times compare greater as text.
std::string PageTime(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  if (gmtime_r(&t, &parts) == nullptr) return "";
  char text[40];
  return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts) == 0 ? "" : text;
}

// The target of the link the client's status page shows after `label`:
// the path and query, without the statistics host the build names.
std::string LinkAfter(const std::string& page, const std::string& label) {
  const size_t at = page.find(label + ": <a href=\"");
  if (at == std::string::npos) return "";
  const size_t start = at + label.size() + 11;
  const size_t end = page.find('"', start);
  if (end == std::string::npos) return "";
  const std::string url = page.substr(start, end - start);
  const size_t scheme = url.find("://");
  const size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return path == std::string::npos ? "" : url.substr(path);
}

// One exported record: its fields by name.
using Record = std::map<std::string, std::string>;

// The records `tvx-server export --format csv` writes of the results
// accepted at or after `since`; none when it fails (the failure is the
// test's).
std::vector<Record> Export(const std::vector<std::string>& store, int64_t since) {
  std::vector<std::string> argv = {TVX_HOST_BIN_DIR "/tvx-server", "export", "--since", std::to_string(since),
                                   "--format", "csv"};
  argv.insert(argv.end(), store.begin(), store.end());
  const ProgramResult run = RunProgram(argv, {.capture_err = true, .null_input = true, .extra_env = {}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Lines end in CR LF; no field here holds a comma or a line break, and
  // a field with a quote is quoted, its quotes doubled.
  auto split = [](const std::string& text, const std::string& by) {
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t end; (end = text.find(by, at)) != std::string::npos; at = end + by.size()) {
      parts.push_back(text.substr(at, end - at));
    }
    parts.push_back(text.substr(at));
    return parts;
  };
  std::vector<std::string> lines = split(run.out, "\r\n");
  std::vector<Record> records;
  if (run.status != 0 || lines.size() < 2 || !lines.back().empty()) {
    ADD_FAILURE() << "export wrote: " << run.out;
    return records;
  }
  lines.pop_back();
  const std::vector<std::string> names = split(lines[0], ",");
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> values = split(lines[i], ",");
    EXPECT_EQ(values.size(), names.size()) << lines[i];
    Record record;
    for (size_t f = 0; f < names.size() && f < values.size(); ++f) {
      std::string value = values[f];
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string unquoted;
        for (size_t k = 1; k + 1 < value.size(); ++k) {
          unquoted += value[k];
          if (value[k] == '"') ++k;  // the second of a doubled quote
        }
        value = unquoted;
      }
      record[names[f]] = value;
    }
    records.push_back(record);
  }
  return records;
}

TEST_P(ValidationE2e, AWrongResultIsInvalidAndEarnsNothingWhileTheAgreeingTwoEarnTheirCredit) {
  std::vector<std::string> options = {"--quorum", "2", "--unit-steps", std::to_string(kSteps)};
  std::string url;
  if (GetParam().postgres) {
    TVX_NEED_POSTGRES(pg);
    url = pg->NewDatabase();
    ASSERT_FALSE(url.empty());
    options.insert(options.end(), {"--db", url});
  }
  Deployment deployment;
  ASSERT_TRUE(deployment.Start(options)) << deployment.Output();
  // Where the export finds the kept results.
  const std::vector<std::string> store = url.empty() ? std::vector<std::string>{"--state", deployment.state_dir()}
                                                     : std::vector<std::string>{"--db", url};
  const int64_t started = std::time(nullptr);

  std::vector<Volunteer> homes(Members().size());
  std::vector<WorkedUnit> units;
  int64_t first_honest_run = 0;
  for (size_t i = 0; i < Members().size(); ++i) {
    const Member& m = Members()[i];
    SCOPED_TRACE(m.name);
    if (!m.wrong_core && first_honest_run == 0) first_honest_run = std::time(nullptr);
    const Volunteer& home = homes[i];
    home.Write("client.cfg", ConfiguredSettings(m.machine_id, deployment, m.name, std::to_string(m.team)));
    if (m.wrong_core) {
      home.Write("TvxCore_78.exe", ReadBytes(kWrongResultCore));
      ASSERT_EQ(chmod((home / "TvxCore_78.exe").c_str(), 0750), 0);
    }
    std::string screen;
    ASSERT_EQ(home.Run({"-oneunit"}, &screen), 0) << screen;
    const std::string log = WithoutStamps(home.Read("TVXlog.txt"));
    // Every result, the wrong one too, is taken as the client sends it.
    EXPECT_TRUE(InOrder(log, {"[T] Core required: TvxCore_78.exe\n", "[T] CoreStatus = 64 (100)\n",
                              "[T] + Results successfully sent\n",
                              "[T] + -oneunit flag given and have now finished a unit. Exiting.\n"}));
    // Mallory's client ran the core it was given; the others the server's.
    EXPECT_EQ(log.find("Downloading new core") == std::string::npos, m.wrong_core) << log;
    EXPECT_EQ(home.Read("TvxCore_78.exe"), ReadBytes(m.wrong_core ? kWrongResultCore : TVX_BIN_DIR "/TvxCore"));
    units.push_back(UnitInLog(log));
  }
  const int64_t last_run_done = std::time(nullptr);
  // All three worked the one workunit: its instances carry the same science.
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].steps, kSteps);
  for (const WorkedUnit& unit : units) {
    EXPECT_FALSE(unit.name.empty());
    EXPECT_EQ(unit.name, units[0].name);
    EXPECT_EQ(unit.particles, units[0].particles);
    EXPECT_EQ(unit.steps, units[0].steps);
  }
  const uint64_t credit = std::max<uint64_t>(1, units[0].steps * units[0].particles / 1000);
  EXPECT_EQ(credit, 35u);
  EXPECT_TRUE(InOrder(deployment.Status(), {"\"users_issued\":3", "\"results_accepted\":3"}))
      << deployment.Status();

  // The pages the clients' own status pages link to, from the web role
  // (here on the same listener as the protocol). Alice and Bob tie on
  // credit, and ties are ranked by name; Mallory's one result is invalid,
  // and she stays in the team she sent it under.
  const std::string c = std::to_string(credit);
  const Figures user_figures[] = {
      {{"rank", "3"}, {"credit", "0"}, {"valid", "0"}, {"invalid", "1"}, {"pending", "0"}, {"team", "9"}},
      {{"rank", "1"}, {"credit", c}, {"valid", "1"}, {"invalid", "0"}, {"pending", "0"}, {"team", "7"}},
      {{"rank", "2"}, {"credit", c}, {"valid", "1"}, {"invalid", "0"}, {"pending", "0"}, {"team", "7"}},
  };
  for (size_t i = 0; i < Members().size(); ++i) {
    const Member& m = Members()[i];
    SCOPED_TRACE(m.name);
    const std::string page = homes[i].Read("MyTarvex.html");
    const std::string user_link = LinkAfter(page, "Personal statistics");
    EXPECT_EQ(user_link, "/cgi-bin/main.py?qtype=userpage&username=" + m.in_link +
                             "&teamnum=" + std::to_string(m.team));
    const Response user_page = Get(deployment.primary(), user_link);
    EXPECT_EQ(user_page.status, 200) << user_page.body;
    EXPECT_EQ(Figure(user_page.body, "name"), m.in_html);
    EXPECT_EQ(FiguresOf(user_page.body, user_figures[i]), user_figures[i]) << user_page.body;
    // When the one valid result of each honest user became valid, to the
    // minute the page shows; Mallory never had one.
    const std::string last_valid = Figure(user_page.body, "last-valid");
    if (m.wrong_core) {
      EXPECT_EQ(last_valid, "never");
    } else {
      EXPECT_GE(last_valid, PageTime(first_honest_run));
      EXPECT_LE(last_valid, PageTime(last_run_done));
    }
    EXPECT_EQ(LinkAfter(page, "Team statistics"), "/cgi-bin/main.py?qtype=teampage&teamnum=" + std::to_string(m.team));
  }

  // Team 7 has Alice's and Bob's credit; Mallory's team 9 earned nothing.
  const uint16_t web = deployment.primary();
  struct TeamRow {
    uint32_t team;
    Figures figures;
    std::vector<std::string> members;
    std::string outsider;
  };
  const TeamRow teams[] = {
      {7, {{"rank", "1"}, {"credit", std::to_string(2 * credit)}, {"valid", "2"}, {"members", "2"}},
       {Shown(1), Shown(2)}, "mallory"},
      {9, {{"rank", "2"}, {"credit", "0"}, {"valid", "0"}, {"members", "1"}}, {Shown(0)}, "alice"},
  };
  for (const TeamRow& row : teams) {
    SCOPED_TRACE("team " + std::to_string(row.team));
    const Response page = Get(web, "/cgi-bin/main.py?qtype=teampage&teamnum=" + std::to_string(row.team));
    EXPECT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(FiguresOf(page.body, row.figures), row.figures) << page.body;
    const std::string members = Table(page.body, "members-table");
    EXPECT_TRUE(InOrder(members, row.members)) << members;
    EXPECT_EQ(members.find(row.outsider), std::string::npos) << members;
  }

  // The project's totals, and the user ranking in credit order.
  const Response stats = Get(web, "/stats.html");
  EXPECT_EQ(stats.status, 200) << stats.body;
  const Figures totals = {
      {"users", "3"},           {"teams", "2"},           {"credit", std::to_string(2 * credit)},
      {"results-valid", "2"},   {"results-invalid", "1"}, {"results-pending", "0"},
      {"workunits-valid", "1"}, {"workunits-open", "0"},  {"workunits-inconclusive", "0"},
  };
  EXPECT_EQ(FiguresOf(stats.body, totals), totals) << stats.body;
  const Response ranking = Get(web, "/cgi-bin/main.py?qtype=userstats");
  EXPECT_EQ(ranking.status, 200) << ranking.body;
  EXPECT_TRUE(InOrder(Table(ranking.body, "ranking"), {Shown(1), Shown(2), Shown(0)}))
      << ranking.body;

  // The kept results as the export writes them: one record each, with
  // its user's name, team and machine, its state and credit, and the
  // core's report. Alice's and Bob's agree; Mallory's is one bit away.
  const std::vector<Record> records = Export(store, started);
  ASSERT_EQ(records.size(), 3u);
  const char* states[] = {"invalid", "valid", "valid"};
  const std::string credits[] = {"0", c, c};
  std::vector<Record> by_member;
  for (size_t i = 0; i < Members().size(); ++i) {
    const Member& m = Members()[i];
    SCOPED_TRACE(m.name);
    const auto found = std::find_if(records.begin(), records.end(),
                                    [&m](const Record& r) { return r.at("user_name") == m.name; });
    ASSERT_NE(found, records.end());
    const Record& r = *found;
    by_member.push_back(r);
    const Figures expected = {{"team", std::to_string(m.team)},
                              {"machine_id", std::to_string(m.machine_id)},
                              {"state", states[i]},
                              {"credit", credits[i]},
                              {"particles", std::to_string(units[i].particles)},
                              {"steps_total", std::to_string(units[i].steps)},
                              {"steps_done", std::to_string(units[i].steps)},
                              {"name", units[i].name},
                              {"workunit_id", records[0].at("workunit_id")}};
    Figures exported;
    for (const auto& [field, value] : expected) exported.emplace_back(field, r.at(field));
    EXPECT_EQ(exported, expected);
    const int64_t accepted_at = std::stoll(r.at("accepted_at"));
    EXPECT_GE(accepted_at, started);
    EXPECT_LE(accepted_at, last_run_done);
  }
  ASSERT_EQ(by_member.size(), 3u);
  EXPECT_EQ(by_member[1].at("result_digest"), by_member[2].at("result_digest"));
  EXPECT_NE(by_member[0].at("result_digest"), by_member[1].at("result_digest"));
  EXPECT_EQ(by_member[1].at("potential"), by_member[2].at("potential"));
  EXPECT_NE(by_member[0].at("potential"), by_member[1].at("potential"));
  EXPECT_EQ(by_member[0].at("kinetic"), by_member[1].at("kinetic"));
  EXPECT_NE(by_member[0].at("unit_id"), by_member[1].at("unit_id"));
  EXPECT_NE(by_member[1].at("unit_id"), by_member[2].at("unit_id"));
  // Nothing was accepted after the last run.
  EXPECT_TRUE(Export(store, last_run_done + 1).empty());

  // A name nobody sent a result under is unknown, and so is a team nobody
  // sent one for, with pages that say so.
  const Response unknown = Get(web, "/cgi-bin/main.py?qtype=userpage&username=eve&teamnum=7");
  EXPECT_EQ(unknown.status, 404) << unknown.body;
  EXPECT_EQ(Figure(unknown.body, "name"), "eve");
  const Response no_team = Get(web, "/cgi-bin/main.py?qtype=teampage&teamnum=8");
  EXPECT_EQ(no_team.status, 404) << no_team.body;
  EXPECT_EQ(Figure(no_team.body, "team"), "8");

  EXPECT_TRUE(deployment.Stop()) << deployment.Output();
}

INSTANTIATE_TEST_SUITE_P(Backends, ValidationE2e,
                         ::testing::Values(Backend{"sqlite", false}, Backend{"postgresql", true}),
                         [](const ::testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tvxtest
