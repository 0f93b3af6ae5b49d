// A client.cfg save round trip on any file: load it, set one key, save,
// load the saved file again. What the engine must have read is worked out
// independently, by a model of the file format written here from its rules,
// so that the engine is not checked against itself. Then:
// - every entry the model read is found by v3ConfigGet (the first of its key
//   in the sections of its name winning), and the key set reads back;
// - the saved text holds every header and entry line the model read, in
//   their order, with the set entry's line changed: no line is lost;
// - the saved file loads again with every entry and the set value.
// With kEveryInputLineKept, every line of the input (comments, and the lines
// after the one the parser stopped at, too) must also be in the saved text,
// in order. It stays off: the file format writes no header for a section
// without entries, so such a header line is the one kind of line a save
// drops on purpose; switched on, it finds those and nothing else.
//
// Input: a selector byte (which key to set, below), a length byte n, n bytes
// of the new value (line feeds and zero bytes become blanks), then the file.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/v3.h"

namespace {

constexpr bool kEveryInputLineKept = false;

struct Entry {
  std::string key;
  std::string value;
  size_t line = std::string::npos;  // where its line starts in the input; npos when set
};
struct Section {
  std::string name;
  std::vector<Entry> entries;
  char header_end = '\n';  // the byte after its "]", which the parse takes as the line end
  size_t read_lines = 0;  // entry and comment lines read from the file
  bool from_file = false;
};
struct Model {
  std::vector<Section> sections;
  // The section in which the parse stopped at a line it could not read
  // (that line and the rest stay unread); npos when it read to the end or
  // stopped before any section.
  size_t stopped_in = std::string::npos;
  // The text in front of the first header on its line, when that header
  // does not start a line.
  std::string lead_line;
  size_t lead_line_start = std::string::npos;  // where that line starts
};

// The file format: a header "[" name "]" and one more byte (its line end);
// then entry lines key=value split at the first "=", and comment lines
// (starting with "#" or ";"), each followed by any number of empty lines,
// up to a line that begins with "[". The parse stops at the first other
// line without "=", at a last line without a line end, at a header that
// never closes and at a zero byte. Text before the first "[" is ignored.
Model Parse(std::string_view whole) {
  const size_t zero = whole.find('\0');
  const std::string_view text = whole.substr(0, zero);
  Model model;
  auto stop = [&] {
    if (!model.sections.empty()) model.stopped_in = model.sections.size() - 1;
    return model;
  };
  size_t pos = 0;
  for (;;) {
    const size_t opening = text.find('[', pos);
    if (opening == std::string_view::npos) return zero != std::string_view::npos ? stop() : model;
    if (model.sections.empty() && opening != 0 && text[opening - 1] != '\n') {
      const size_t newline = text.rfind('\n', opening);
      const size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
      model.lead_line = std::string(text.substr(line_start, opening - line_start));
      model.lead_line_start = line_start;
    }
    const size_t closing = text.find(']', opening + 1);
    if (closing == std::string_view::npos) return stop();
    Section section{std::string(text.substr(opening + 1, closing - opening - 1)), {}};
    section.from_file = true;
    pos = closing + 1;
    if (pos < text.size()) section.header_end = text[pos++];
    model.sections.push_back(section);
    Section& current = model.sections.back();
    while (pos >= text.size() || text[pos] != '[') {
      if (pos >= text.size()) return zero != std::string_view::npos ? stop() : model;
      const size_t line_end = text.find('\n', pos);
      if (line_end == std::string_view::npos) return stop();
      if (text[pos] != '#' && text[pos] != ';') {
        const size_t equals = text.substr(0, line_end).find('=', pos);
        if (equals == std::string_view::npos) return stop();
        current.entries.push_back({std::string(text.substr(pos, equals - pos)),
                                   std::string(text.substr(equals + 1, line_end - equals - 1)), pos});
      }
      ++current.read_lines;
      pos = line_end + 1;
      while (pos < text.size() && text[pos] == '\n') ++pos;
    }
  }
}

// What v3ConfigGet returns: the first entry of the key in the first section
// of that name that has one.
const Entry* Find(const Model& model, const std::string& name, const std::string& key) {
  for (const Section& s : model.sections) {
    if (s.name != name) continue;
    for (const Entry& e : s.entries) {
      if (e.key == key) return &e;
    }
  }
  return nullptr;
}

// What v3ConfigSet does: the first section of the name gets the value, in
// its first entry of the key or in a new entry; without such a section a new
// one is made. Returns the input line the value replaced, or npos.
size_t Set(Model* model, const std::string& name, const std::string& key, const std::string& value) {
  for (Section& s : model->sections) {
    if (s.name != name) continue;
    for (Entry& e : s.entries) {
      if (e.key == key) {
        const size_t replaced = e.line;
        e = {key, value, std::string::npos};
        return replaced;
      }
    }
    s.entries.push_back({key, value, std::string::npos});
    return std::string::npos;
  }
  model->sections.push_back({name, {{key, value, std::string::npos}}});
  return std::string::npos;
}

// The lines a save writes for the model, each with its line end: the
// sections that hold entries in their order, except the one the parse
// stopped in, which comes last, just before the unread rest (when it had no
// entry or comment lines of its own, the new ones go into a section of the same name
// before it). A header of the file ends with the byte it had; the first
// header of the file stays behind the text in front of it on its line.
std::vector<std::string> SavedLines(const Model& model) {
  std::vector<std::string> lines;
  bool first = true;
  auto header = [&](size_t index, bool as_read) {
    const Section& s = model.sections[index];
    std::string line = "[" + s.name + "]" + (as_read ? s.header_end : '\n');
    if (first && index == 0 && s.from_file) line = model.lead_line + line;
    first = false;
    lines.push_back(line);
  };
  auto entries = [&](const Section& s) {
    for (const Entry& e : s.entries) lines.push_back(e.key + "=" + e.value + "\n");
  };
  for (size_t i = 0; i < model.sections.size(); ++i) {
    const Section& s = model.sections[i];
    if (i == model.stopped_in || s.entries.empty()) continue;
    header(i, true);
    entries(s);
    lines.push_back("\n");
  }
  if (model.stopped_in != std::string::npos) {
    const Section& s = model.sections[model.stopped_in];
    if (s.read_lines == 0 && !s.entries.empty()) {
      header(model.stopped_in, false);
      entries(s);
      lines.push_back("\n");
      header(model.stopped_in, true);
    } else {
      header(model.stopped_in, true);
      entries(s);
    }
  }
  return lines;
}

// Every line of `lines` stands at the start of a line of `text`, in order.
// A line may hold line feeds of its own (a header's name may).
bool HoldsInOrder(const std::string& text, const std::vector<std::string>& lines) {
  size_t from = 0;
  for (const std::string& line : lines) {
    for (;;) {
      if (from > text.size()) return false;
      if (text.compare(from, line.size(), line) == 0) break;
      const size_t next = text.find('\n', from);
      if (next == std::string::npos) return false;
      from = next + 1;
    }
    from += line.size();
  }
  return true;
}

// The input's own lines up to its first zero byte, each with the line end
// it has, leaving out the ones that start at `skip` and `skip_too`.
std::vector<std::string> InputLines(std::string_view text, size_t skip, size_t skip_too) {
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = text.find('\n', pos);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (pos != skip && pos != skip_too) lines.emplace_back(text.substr(pos, next - pos));
    pos = next;
  }
  return lines;
}

void ExpectGetFindsAll(v3Config* config, const Model& model, const char* what) {
  for (const Section& s : model.sections) {
    for (const Entry& e : s.entries) {
      const char* got = v3ConfigGet(config, s.name.c_str(), e.key.c_str());
      const Entry* want = Find(model, s.name, e.key);
      tvxfuzz::Expect(got != nullptr && want != nullptr && want->value == got, what);
    }
  }
}

std::string ReadFile(const std::string& path) {
  std::string text;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tvxfuzz::InputReader in(data, size);
  const uint8_t selector = in.Byte();
  const uint8_t value_length = in.Byte();
  std::string value;
  for (uint8_t i = 0; i < value_length; ++i) {
    const char c = static_cast<char>(in.Byte());
    value += c == '\n' || c == '\0' ? ' ' : c;
  }
  const std::string_view text = in.RestText();
  static const std::string input = tvxfuzz::ScratchDir::File("client.cfg");
  static const std::string saved = tvxfuzz::ScratchDir::File("saved.cfg");
  tvxfuzz::WriteFile(input, text.data(), text.size());

  Model model = Parse(text);
  v3Config config{};
  const int loaded = v3ConfigLoad(&config, input.c_str());
  tvxfuzz::Expect(loaded == (text.empty() ? -1 : 0), "any file but an empty one loads");
  ExpectGetFindsAll(&config, model, "get finds every entry the file holds");

  // The key to set: an entry of the file, a new key in a section of the
  // file, or a new section; the file's own names are taken as they are.
  std::vector<std::pair<const Section*, const Entry*>> entries;
  for (const Section& s : model.sections) {
    for (const Entry& e : s.entries) entries.emplace_back(&s, &e);
  }
  std::string name = "fuzz";
  std::string key = "added";
  const unsigned pick = selector / 3u;
  if (selector % 3 == 0 && !entries.empty()) {
    name = entries[pick % entries.size()].first->name;
    key = entries[pick % entries.size()].second->key;
  } else if (selector % 3 == 1 && !model.sections.empty()) {
    name = model.sections[pick % model.sections.size()].name;
  }
  tvxfuzz::Expect(v3ConfigSet(&config, name.c_str(), key.c_str(), value.c_str()) == 0, "the key is set");
  const size_t replaced = Set(&model, name, key, value);
  const char* now = v3ConfigGet(&config, name.c_str(), key.c_str());
  tvxfuzz::Expect(now != nullptr && value == now, "the set value reads back");
  ExpectGetFindsAll(&config, model, "the other entries are as they were");

  tvxfuzz::Expect(v3ConfigSave(&config, saved.c_str()) == 0, "the config saves");
  v3ConfigFree(&config);
  const std::string written = ReadFile(saved);
  tvxfuzz::Expect(HoldsInOrder(written, SavedLines(model)), "the save keeps every line read, in order");
  if (kEveryInputLineKept) {
    // The line of the first header, when text stands in front of it, may be
    // split in two (see SavedLines).
    tvxfuzz::Expect(HoldsInOrder(written, InputLines(text, replaced, model.lead_line_start)),
                    "the save keeps every line of the file");
  }

  v3Config again{};
  tvxfuzz::Expect(v3ConfigLoad(&again, saved.c_str()) == 0, "the saved file loads");
  const char* reread = v3ConfigGet(&again, name.c_str(), key.c_str());
  tvxfuzz::Expect(reread != nullptr && value == reread, "the set value reads back from the saved file");
  ExpectGetFindsAll(&again, model, "the saved file holds every entry");
  v3ConfigFree(&again);
  return 0;
}
