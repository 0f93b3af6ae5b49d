// The configuration file engine on any file. The input is written as a file
// in a scratch directory and loaded. Then:
// - every loaded entry is found by v3ConfigGet, the first entry of its key
//   in the sections of its name winning; comment lines are never found;
// - saving and loading again gives the same entries and comment lines under
//   each section name, in the same order, and the saved file ends with the
//   unread rest of the input, byte for byte;
// - each entry is set to a new value (a piece of its old value, which may
//   lie in the very storage being changed, or a longer one), one entry is
//   added, and v3ConfigGet returns every value set; saved and loaded again,
//   the file holds the changed config.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/v3.h"

namespace {

struct Entry {
  std::string key;
  std::string value;
  bool comment = false;
  bool operator==(const Entry&) const = default;
};
struct Section {
  std::string name;
  std::vector<Entry> entries;
  bool operator==(const Section&) const = default;
};
using Snapshot = std::vector<Section>;

Snapshot Take(const v3Config& config) {
  Snapshot snapshot;
  for (uint32_t i = 0; i < config.section_count; ++i) {
    const v3ConfigSection& s = config.sections[i];
    Section section{s.name, {}};
    for (uint32_t j = 0; j < s.entry_count; ++j) {
      const v3ConfigEntry& e = s.entries[j];
      if (e.value == nullptr) {
        section.entries.push_back({e.key, "", true});
      } else {
        section.entries.push_back({e.key, e.value, false});
      }
    }
    snapshot.push_back(std::move(section));
  }
  return snapshot;
}

// What a lookup sees: under each section name, the records of all its
// sections in order. A save may move the section the unread rest follows
// behind the others, or write it twice, and leaves out sections without
// records; none of that changes this view.
std::map<std::string, std::vector<Entry>> ByName(const Snapshot& snapshot) {
  std::map<std::string, std::vector<Entry>> view;
  for (const Section& s : snapshot) {
    if (s.entries.empty()) continue;
    std::vector<Entry>& records = view[s.name];
    records.insert(records.end(), s.entries.begin(), s.entries.end());
  }
  return view;
}

// What v3ConfigGet must return for a key: the first entry of it in the
// first section of that name that has one.
const std::string* FirstValue(const Snapshot& snapshot, const std::string& name,
                              const std::string& key) {
  for (const Section& s : snapshot) {
    if (s.name != name) continue;
    for (const Entry& e : s.entries) {
      if (!e.comment && e.key == key) return &e.value;
    }
  }
  return nullptr;
}

void ExpectGetFindsAll(v3Config* config, const Snapshot& snapshot) {
  for (const Section& s : snapshot) {
    for (const Entry& e : s.entries) {
      const char* got = v3ConfigGet(config, s.name.c_str(), e.key.c_str());
      const std::string* want = FirstValue(snapshot, s.name, e.key);
      if (e.comment && want == nullptr) {
        tvxfuzz::Expect(got == nullptr, "a comment line is never found");
        continue;
      }
      tvxfuzz::Expect(got != nullptr && want != nullptr && *want == got,
                      "get finds the first entry");
    }
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Saves, checks that the unread rest ends the file, and loads it again.
Snapshot SaveAndReload(v3Config* config) {
  static const std::string saved = tvxfuzz::ScratchDir::File("saved.cfg");
  const char* path = saved.c_str();
  tvxfuzz::Expect(v3ConfigSave(config, path) == 0, "the config saves");
  if (config->tail != nullptr) {
    const std::string text = ReadFile(path);
    const std::string tail(config->tail, config->tail_length);
    tvxfuzz::Expect(text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0,
                    "the unread rest ends the saved file");
  }
  v3Config reloaded{};
  const int r = v3ConfigLoad(&reloaded, path);
  const Snapshot snapshot = Take(reloaded);
  tvxfuzz::Expect((reloaded.tail != nullptr) == (config->tail != nullptr), "the reload stops as the load did");
  v3ConfigFree(&reloaded);
  // A config with nothing to save leaves an empty file, which loads as an error.
  tvxfuzz::Expect(r == 0 || snapshot.empty(), "a saved config loads again");
  return snapshot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tvxfuzz::InputReader in(data, size);
  const uint8_t growth = in.Byte();
  static const std::string input = tvxfuzz::ScratchDir::File("input.cfg");
  tvxfuzz::WriteFile(input, in.rest(), in.rest_size());

  v3Config config{};
  v3ConfigLoad(&config, input.c_str());
  const Snapshot loaded = Take(config);
  ExpectGetFindsAll(&config, loaded);
  tvxfuzz::Expect(ByName(SaveAndReload(&config)) == ByName(Take(config)), "a saved config loads as it was");

  // New values for every loaded entry, in turn shorter and longer than the
  // old ones, then one entry in a section of its own.
  size_t n = 0;
  for (const Section& s : loaded) {
    for (const Entry& e : s.entries) {
      if (e.comment) continue;
      const char* current = v3ConfigGet(&config, s.name.c_str(), e.key.c_str());
      tvxfuzz::Expect(current != nullptr, "the entry is still there");
      std::string wanted;
      if (n++ % 2 == 0) {
        const size_t skip = std::string(current).size() / 2;
        wanted = current + skip;
        tvxfuzz::Expect(v3ConfigSet(&config, s.name.c_str(), e.key.c_str(), current + skip) == 0,
                        "set to a piece of the old value");
      } else {
        wanted = std::string(current) + std::string(growth, 'x');
        tvxfuzz::Expect(v3ConfigSet(&config, s.name.c_str(), e.key.c_str(), wanted.c_str()) == 0,
                        "set to a longer value");
      }
      const char* now = v3ConfigGet(&config, s.name.c_str(), e.key.c_str());
      tvxfuzz::Expect(now != nullptr && wanted == now, "get returns the value set");
    }
  }
  tvxfuzz::Expect(v3ConfigSet(&config, "fuzz", "added", "value") == 0, "an entry is added");
  const char* added = v3ConfigGet(&config, "fuzz", "added");
  tvxfuzz::Expect(added != nullptr && std::string(added) == "value", "the added entry is found");
  const Snapshot changed = Take(config);
  ExpectGetFindsAll(&config, changed);
  tvxfuzz::Expect(ByName(SaveAndReload(&config)) == ByName(Take(config)), "a changed config saves as it is");
  v3ConfigFree(&config);
  return 0;
}
