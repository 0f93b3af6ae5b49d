// The web role's pages through the real server on real sockets: the
// download page and its packages (digests checked with OpenSSL), HEAD,
// queries refused cleanly, and the pages of a store that results filled.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "server_fixture.h"
#include "support/file_bytes.h"

namespace tvxtest {
namespace {

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

std::string HeadOf(uint16_t port, const std::string& target) {
  return RawExchange(port, "HEAD " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST_F(ServerTest, DownloadPageListsThePackagesAndServesThemByName) {
  const std::string downloads = dir_ / "downloads";
  std::filesystem::create_directories(downloads);
  std::string package(70000, '\0');
  for (size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 + i / 251);
  WriteBytes(downloads + "/tvx5_5.04-1_amd64.deb", package);
  WriteBytes(downloads + "/tvx5_5.04-1_i386.deb", "small");
  // Neither of these is a package: never listed, never served.
  WriteBytes(downloads + "/notes.txt", "private");
  WriteBytes(downloads + "/.tvx5_5.04-1_amd64.deb", "hidden");
  std::filesystem::create_directories(downloads + "/tvx5_9_all.deb");
  WriteBytes(dir_ / "outside_1_all.deb", "outside");
  StartServer({"--role", "web", "--download-dir", downloads});

  const Response page = Get(port(), "/download.html");
  ASSERT_EQ(page.status, 200) << page.head;
  EXPECT_NE(page.head.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(page.head.find("Cache-Control: max-age=60\r\n"), std::string::npos);
  const std::string rows =
      "<tr><td><a href=\"/download/tvx5_5.04-1_amd64.deb\">tvx5_5.04-1_amd64.deb</a></td>"
      "<td class=\"n\">70000</td><td><code class=\"hash\">" + Sha256Hex(package) +
      "</code></td></tr>\n"
      "<tr><td><a href=\"/download/tvx5_5.04-1_i386.deb\">tvx5_5.04-1_i386.deb</a></td>"
      "<td class=\"n\">5</td><td><code class=\"hash\">" + Sha256Hex("small") + "</code></td></tr>\n";
  EXPECT_NE(page.body.find("<tbody>\n" + rows + "</tbody>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("sudo apt install ./tvx5_*.deb"), std::string::npos);
  EXPECT_NE(page.body.find("tvx5-setup"), std::string::npos);

  const Response file = Get(port(), "/download/tvx5_5.04-1_amd64.deb");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.body, package);
  EXPECT_NE(file.head.find("Content-Type: application/vnd.debian.binary-package\r\n"), std::string::npos);

  for (const char* bad : {"/download/notes.txt", "/download/.tvx5_5.04-1_amd64.deb",
                          "/download/../outside_1_all.deb", "/download/%2E%2E/outside_1_all.deb",
                          "/download/tvx5_9_all.deb", "/download/tvx5_5.04-1_arm64.deb"}) {
    SCOPED_TRACE(bad);
    const Response r = Get(port(), bad);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body.find("private"), std::string::npos);
    EXPECT_EQ(r.body.find("outside"), std::string::npos);
  }

  // HEAD: the GET's head, its length included, and no body.
  const std::string head = HeadOf(port(), "/download.html");
  EXPECT_EQ(head, page.head) << head;
  EXPECT_EQ(HeadOf(port(), "/download/tvx5_5.04-1_amd64.deb"), file.head);
}

TEST_F(ServerTest, QueriesThatAreNotOursAreRefusedCleanly) {
  StartServer({"--role", "web"});
  struct Case {
    std::string target;
    int status;
    const char* shows;  // in the body
  } cases[] = {
      {"/cgi-bin/main.py?qtype=nosuch", 400, "There is no statistics page of that type."},
      {"/cgi-bin/main.py", 400, "does not say which statistics page"},
      {"/cgi-bin/main.py?qtype=userpage&username=%E", 400, "not well formed"},
      {"/cgi-bin/main.py?qtype=userpage&username=%", 400, "not well formed"},
      {"/cgi-bin/main.py?qtype=userstats&page=x", 400, "page number"},
      {"/cgi-bin/main.py?qtype=userpage&username=" + std::string(2000, 'a'), 400, "longer than any page"},
      {"/cgi-bin/main.py?qtype=teampage", 400, "teamnum=N"},
      {"/cgi-bin/other.py?qtype=userstats", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = Get(port(), c.target);
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_NE(r.body.find(c.shows), std::string::npos) << r.body;
  }
  // A head beyond the server's limit is refused before any page is made,
  // and the server goes on serving.
  const Response huge = Get(port(), "/cgi-bin/main.py?qtype=userstats&x=" + std::string(20000, 'a'));
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(Get(port(), "/").status, 200);
}

}  // namespace
}  // namespace tvxtest
