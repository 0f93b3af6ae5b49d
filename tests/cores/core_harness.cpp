// The reference-core harness of core_harness.h.
#include "core_harness.h"

namespace tvxtest {

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Child::Child(const std::string& cwd, const std::vector<std::string>& argv, const std::string& out) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // The output file is opened before chdir, so a relative `out` is resolved in the parent's
    // directory, not in `cwd`. Failures leave through _exit, which skips the exit handlers and
    // stream buffers copied from the test process.
    if (!out.empty()) {
      FILE* f = std::fopen(out.c_str(), "w");
      if (f == nullptr || dup2(fileno(f), 1) < 0) _exit(126);
    }
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
}

Child::~Child() {
  // Once reaped, the pid may come to belong to an unrelated process, so it must not be signalled
  // again. A moved-from child has pid -1 and is skipped too.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int Child::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  // Exit statuses stay within 0 to 255, so the offset keeps signals apart: SIGKILL, number 9,
  // gives 1009.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

std::optional<int> Child::WaitFor(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    // The deadline is tested after the poll, so even a zero timeout looks at the child once.
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Child::Child() : pid_(fork()) {
  if (pid_ == 0) {
    for (;;) pause();
  }
}

tvxcore::UnitRecord Unit(const char* name, uint32_t particles, uint32_t steps) {
  tvxcore::UnitRecord u = tvxcore::DefaultUnit();
  std::strncpy(u.name, name, tvxcore::kNameSize - 1);
  u.particles = particles;
  u.steps = steps;
  // A fixed secret, so that results are the same from run to run.
  for (size_t i = 0; i < tvxcore::kUnitSecretSize; ++i) u.secret[i] = static_cast<unsigned char>(0xA0 + i);
  if (particles <= 32) {
    // The cut-off may be at most half the box, and 2.2 is exactly half of 4.4.
    u.box = 4.4;
    u.cutoff = 2.2;
  }
  return u;
}

tvxcore::UnitBytes CoreSlot::Put(const tvxcore::UnitRecord& unit) const {
  const tvxcore::UnitBytes bytes = tvxcore::EncodeUnit(unit);
  WriteBytes(this->unit(), bytes.data(), bytes.size());
  return bytes;
}

std::optional<tvxcore::ProgressRecord> CoreSlot::Progress() const {
  const Bytes b = ReadBytes(progress());
  if (b.size() < sizeof(tvxcore::ProgressRecord)) return std::nullopt;
  tvxcore::ProgressRecord p;
  std::memcpy(&p, b.data(), sizeof(p));
  return p;
}

Bytes ReferenceResult(const tvxcore::UnitRecord& unit, const std::string& core) {
  CoreSlot slot("04", core);
  slot.Put(unit);
  // ASSERT_EQ needs a function that returns void, so a wrong status is only recorded here. If the
  // core wrote no result, the caller then gets empty bytes.
  EXPECT_EQ(slot.Run(), 100);
  return ReadBytes(slot.result());
}
}  // namespace tvxtest
