// The example configurations of a deployment spread over several machines
// (deploy/multi/*.conf): each is a file the server's own option parsing
// takes, and each gives its process the roles and the names of the other
// machines that the operator's guide describes for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/options.h"

namespace {

using tvxserver::ParseOutcome;
using tvxserver::ServerConfig;
using tvxserver::ServerRole;

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// What a row checks of a parsed file, in one line.
std::string Summary(const ServerConfig& c) {
  std::string roles;
  for (ServerRole r :
       {ServerRole::kAssignment, ServerRole::kWork, ServerRole::kCollection, ServerRole::kCore}) {
    if (tvxserver::HasRole(c.roles, r))
      roles += std::string(roles.empty() ? "" : ",") + std::string(ServerRoleName(r));
  }
  std::string work;
  for (const auto& w : c.work_servers) {
    work += " " + std::to_string(w.ip >> 24) + "." + std::to_string(w.ip >> 16 & 255) + "." +
            std::to_string(w.ip >> 8 & 255) + "." + std::to_string(w.ip & 255) + "*" +
            std::to_string(w.weight);
  }
  return "roles=" + roles + " listen=" + c.listen_address + ":" + std::to_string(c.primary_port) + "," +
         std::to_string(c.secondary_port) +
         " public=" + (c.public_address.given ? std::to_string(c.public_address.ip) : "-") +
         " collection=" + (c.collection_server_given ? std::to_string(c.collection_server) : "-") +
         " core-url=" + c.core_url + " work=" + work + " db=" + c.db_url;
}

TEST(DeployMultiTest, EveryExampleIsTakenAndNamesTheOtherMachines) {
  const std::string db = " db=postgresql://tvx@10.0.0.9:5432/tvx";
  const std::string local = " listen=127.0.0.1:8080,80";
  struct Row {
    const char* file;
    std::string summary;
  } const rows[] = {
      {"assignment.conf", "roles=assignment" + local +
                              " public=- collection=- core-url=203.0.113.40:8080/cores" +
                              " work= 203.0.113.21*1 203.0.113.22*1 203.0.113.23*2" + db},
      {"work.conf", "roles=work" + local + " public=" + std::to_string(Ip(203, 0, 113, 21)) +
                        " collection=" + std::to_string(Ip(203, 0, 113, 30)) + " core-url= work=" + db},
      {"collection.conf", "roles=collection" + local + " public=- collection=- core-url= work=" + db},
      {"core.conf", "roles=core" + local + " public=- collection=- core-url= work=" + db},
  };
  std::vector<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(TVX_SOURCE_DIR "/deploy/multi")) {
    if (entry.path().extension() == ".conf") seen.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(seen.size(), std::size(rows)) << "every example has its row";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    std::string path = TVX_SOURCE_DIR "/deploy/multi/" + std::string(row.file);
    std::vector<std::string> words = {"tvx-server", "--config", path};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ServerConfig config;
    std::string error;
    ASSERT_EQ(tvxserver::ParseOptions(static_cast<int>(words.size()), argv.data(), &config, &error),
              ParseOutcome::kRun)
        << error;
    EXPECT_EQ(Summary(config), row.summary);
    // A new deployment has no older server's files to import.
    EXPECT_EQ(config.state_dir, "");
  }
}

}  // namespace
