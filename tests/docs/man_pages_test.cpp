// The manual pages in docs/man/: each renders without a single formatter
// warning, carries the project's version in its footer, and names every
// option its program knows (the client's and the core's from their own
// option tables, the server's and the tools' from their --help text) and,
// for the tools, every exit status their --help lists. Also runs the server
// and the tools with --help, --version and an unknown option.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client/args.h"
#include "cores/md/arguments.h"
#include "support/file_bytes.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using CommandRun = tvxtest::ProgramResult;

std::string ReadText(const std::string& path) { return tvxtest::ReadBytes(path); }

// Runs argv[0] (searched on PATH unless it holds a slash) with standard
// input from /dev/null and both outputs kept, with `extra_env` added to the
// environment, to its end.
CommandRun RunCommand(const std::vector<std::string>& words, const std::vector<std::string>& extra_env = {}) {
  const CommandRun run =
      tvxtest::RunProgram(words, {.capture_err = true, .null_input = true, .extra_env = extra_env});
  EXPECT_NE(run.status, 127) << "cannot start " << words[0];
  return run;
}

// True when `program` is found on PATH.
bool OnPath(const std::string& program) {
  return RunCommand({"sh", "-c", "command -v " + program}).status == 0;
}

struct Page {
  const char* file;     // under docs/man/
  const char* program;  // the program it describes
};

constexpr Page kPages[] = {
    {"tvx5.1", "tvx5"},           {"tvx-server.8", "tvx-server"}, {"tvx-keygen.1", "tvx-keygen"},
    {"tvx-bundle.1", "tvx-bundle"}, {"TvxCore.1", "TvxCore"},     {"tvx-mkunit.1", "tvx-mkunit"},
};

// The programs that answer --help and --version, and what each does with
// an option it does not know: its exit status and how its complaint begins.
struct Tool {
  const char* program;
  const char* page;
  int unknown_status;
  const char* unknown_complaint;
};

constexpr Tool kTools[] = {
    {"tvx-server", "tvx-server.8", 1, "tvx-server: unknown option --no-such-option"},
    {"tvx-keygen", "tvx-keygen.1", 2, "tvx-keygen: unknown option --no-such-option\nusage: tvx-keygen "},
    {"tvx-bundle", "tvx-bundle.1", 2, "tvx-bundle: unknown option --no-such-option\nusage: tvx-bundle "},
    {"tvx-mkunit", "tvx-mkunit.1", 2, "usage: tvx-mkunit "},
};

std::string PagePath(const std::string& file) { return std::string(TVX_SOURCE_DIR) + "/docs/man/" + file; }

std::string Program(const std::string& name) { return std::string(TVX_BIN_DIR) + "/" + name; }

// The page as plain text, on lines long enough that no word is broken.
std::string RenderedPage(const std::string& file) {
  const CommandRun run = RunCommand({"groff", "-man", "-Tascii", "-P-cbou", "-rLL=1000n", PagePath(file)});
  EXPECT_EQ(run.status, 0) << file << ": " << run.err;
  return run.out;
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_'; }

// True when `word` occurs in `text` not as part of a longer word.
bool HasWord(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool starts = at == 0 || !IsWordChar(text[at - 1]);
    const size_t end = at + word.size();
    const bool ends = end == text.size() || !IsWordChar(text[end]);
    if (starts && ends) return true;
  }
  return false;
}

// The option words of a usage text: every "-x" or "--xyz" that begins a
// word (after a space, a bracket, a bar or a line start).
std::set<std::string> OptionsIn(const std::string& usage) {
  std::set<std::string> options;
  for (size_t i = 0; i < usage.size(); ++i) {
    if (usage[i] != '-') continue;
    if (i > 0 && std::string(" \n[|").find(usage[i - 1]) == std::string::npos) continue;
    size_t end = i;
    while (end < usage.size() && usage[end] == '-') ++end;
    if (end - i > 2 || end == usage.size() || !std::isalpha(static_cast<unsigned char>(usage[end]))) continue;
    while (end < usage.size() && IsWordChar(usage[end])) ++end;
    options.insert(usage.substr(i, end - i));
    i = end;
  }
  return options;
}

TEST(ManPages, RenderWithoutFormatterWarnings) {
  for (const Page& page : kPages) {
    const CommandRun run = RunCommand({"groff", "-man", "-ww", "-z", PagePath(page.file)});
    EXPECT_EQ(run.status, 0) << page.file;
    EXPECT_EQ(run.err, "") << page.file;
  }
}

TEST(ManPages, ManualReaderShowsThemWithoutWarnings) {
  if (!OnPath("man")) GTEST_SKIP() << "no man on PATH";
  for (const Page& page : kPages) {
    const CommandRun run = RunCommand({"man", "--warnings=w", "-l", PagePath(page.file)},
                               {"MANPAGER=cat", "PAGER=cat", "MANWIDTH=80", "MAN_KEEP_FORMATTING="});
    EXPECT_EQ(run.status, 0) << page.file;
    EXPECT_EQ(run.err, "") << page.file;
    // The NAME line names the program the page is for.
    EXPECT_NE(run.out.find(std::string(page.program) + " - "), std::string::npos) << page.file << run.out;
  }
}

TEST(ManPages, FooterCarriesTheProjectVersion) {
  const std::string expected_footer = std::string("\"Tarvex ") + TVX_VERSION + "\" \"Tarvex Manual\"";
  for (const Page& page : kPages) {
    std::istringstream text(ReadText(PagePath(page.file)));
    std::string first;
    std::getline(text, first);
    ASSERT_EQ(first.rfind(".TH ", 0), 0u) << page.file << ": " << first;
    EXPECT_NE(first.find(expected_footer), std::string::npos) << page.file << ": " << first;
    EXPECT_EQ(first.substr(first.size() - expected_footer.size()), expected_footer) << page.file;
  }
}

TEST(ManPages, ClientPageNamesEveryOptionOfTheOptionTable) {
  const std::string text = RenderedPage("tvx5.1");
  size_t count = 0;
  for (size_t i = 0; OptionNameAt(i) != nullptr; ++i, ++count) {
    EXPECT_TRUE(HasWord(text, OptionNameAt(i))) << OptionNameAt(i) << " is not in tvx5.1";
  }
  EXPECT_GE(count, 18u);
}

TEST(ManPages, CorePageNamesEveryOptionOfTheOptionTable) {
  const std::string text = RenderedPage("TvxCore.1");
  size_t count = 0;
  for (size_t i = 0; tvxcore::OptionNameAt(i) != nullptr; ++i, ++count) {
    EXPECT_TRUE(HasWord(text, tvxcore::OptionNameAt(i))) << tvxcore::OptionNameAt(i) << " is not in TvxCore.1";
  }
  EXPECT_GE(count, 13u);
}

TEST(ManPages, ToolPagesNameEveryOptionOfTheirHelp) {
  for (const Tool& tool : kTools) {
    const CommandRun help = RunCommand({Program(tool.program), "--help"});
    const std::set<std::string> options = OptionsIn(help.out);
    // The usage text names its own two at least: the reading found options.
    EXPECT_EQ(options.count("--help"), 1u) << tool.program << ":\n" << help.out;
    EXPECT_EQ(options.count("--version"), 1u) << tool.program << ":\n" << help.out;
    const std::string text = RenderedPage(tool.page);
    for (const std::string& option : options) {
      EXPECT_TRUE(HasWord(text, option)) << option << " of " << tool.program << " is not in " << tool.page;
    }
  }
}

// The section of a rendered page that begins with the heading `name`, up
// to the next heading (a line that starts in the first column).
std::string Section(const std::string& text, const std::string& name) {
  const size_t start = text.find("\n" + name + "\n");
  if (start == std::string::npos) return {};
  const size_t body = start + name.size() + 2;
  size_t end = body;
  while (end < text.size()) {
    const size_t line_end = text.find('\n', end);
    if (line_end == std::string::npos) return text.substr(body);
    end = line_end + 1;
    if (end < text.size() && text[end] != ' ' && text[end] != '\n') break;
  }
  return text.substr(body, end - body);
}

// A tool whose --help lists its exit statuses ("Exit status: 0 made, 1
// failed, ...") has a page whose EXIT STATUS section gives each of them a
// paragraph of its own, and no other.
TEST(ManPages, ToolPagesListEveryExitStatusOfTheirHelp) {
  size_t tools_with_statuses = 0;
  for (const Tool& tool : kTools) {
    const CommandRun help = RunCommand({Program(tool.program), "--help"});
    const size_t listed = help.out.find("Exit status: ");
    if (listed == std::string::npos) continue;
    ++tools_with_statuses;
    std::set<std::string> statuses;
    const std::string list = help.out.substr(listed + 11);
    const std::regex status_in_help("(?:: |, )([0-9]+) ");
    for (auto it = std::sregex_iterator(list.begin(), list.end(), status_in_help); it != std::sregex_iterator();
         ++it) {
      statuses.insert((*it)[1]);
    }
    EXPECT_EQ(statuses.count("0"), 1u) << tool.program << ":\n" << help.out;
    const std::string section = Section(RenderedPage(tool.page), "EXIT STATUS");
    std::set<std::string> documented;
    const std::regex status_on_page("\n {7}([0-9]+) +[^ ]");
    const std::string lines = "\n" + section;
    for (auto it = std::sregex_iterator(lines.begin(), lines.end(), status_on_page); it != std::sregex_iterator();
         ++it) {
      documented.insert((*it)[1]);
    }
    EXPECT_EQ(documented, statuses) << tool.page << ":\n" << section;
  }
  EXPECT_EQ(tools_with_statuses, 2u);
}

TEST(ToolCommandLines, HelpVersionAndUnknownOption) {
  for (const Tool& tool : kTools) {
    const std::string name = tool.program;
    const CommandRun help = RunCommand({Program(name), "--help"});
    EXPECT_EQ(help.status, 0) << name;
    EXPECT_EQ(help.out.rfind("usage: " + name + " ", 0), 0u) << name << ":\n" << help.out;
    EXPECT_EQ(help.out.back(), '\n') << name;
    EXPECT_EQ(help.err, "") << name;

    const CommandRun version = RunCommand({Program(name), "--version"});
    EXPECT_EQ(version.status, 0) << name;
    EXPECT_EQ(version.out, name + " " + TVX_VERSION + "\n");
    EXPECT_EQ(version.err, "") << name;

    const CommandRun unknown = RunCommand({Program(name), "--no-such-option"});
    EXPECT_EQ(unknown.status, tool.unknown_status) << name;
    EXPECT_EQ(unknown.out, "") << name;
    EXPECT_EQ(unknown.err.rfind(tool.unknown_complaint, 0), 0u) << name << ":\n" << unknown.err;
  }
}

// --help and --version stop the reading wherever they stand among the
// options, and nothing else runs: no output file appears.
TEST(ToolCommandLines, HelpAmongOtherWordsWritesNothing) {
  tvxtest::TempDir dir;
  const CommandRun keygen = RunCommand({Program("tvx-keygen"), "--bits", "1024", "--help", dir / "k.pem", dir / "k.pub"});
  EXPECT_EQ(keygen.status, 0);
  EXPECT_EQ(keygen.out.rfind("usage: tvx-keygen ", 0), 0u);
  const CommandRun bundle = RunCommand({Program("tvx-bundle"), "--version", dir / "x", dir / "k.pem", dir / "b.tvx"});
  EXPECT_EQ(bundle.status, 0);
  EXPECT_EQ(bundle.out, std::string("tvx-bundle ") + TVX_VERSION + "\n");
  std::ifstream pem(dir / "k.pem");
  std::ifstream tvx(dir / "b.tvx");
  EXPECT_FALSE(pem.good());
  EXPECT_FALSE(tvx.good());
}

}  // namespace
