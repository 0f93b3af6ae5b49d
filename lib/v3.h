// The portability library: every operating-system service the client uses,
// behind one header. Everything above lib/ includes only this file for
// files, text, memory, processes, threads, time, sockets, buffers,
// configuration files, HTTP and fixed-width integers; no code above lib/
// calls the system directly.
//
// Conventions: operations return 0 for success and a small negative code
// for failure (each section names its codes); sizes, counts and lengths are
// unsigned 64-bit; texts are zero-terminated 8-bit strings. Records are
// owned by the caller, handed over zero-filled and zeroed again when freed.
#ifndef TVX_LIB_V3_H
#define TVX_LIB_V3_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

// ---------------------------------------------------------------------------
// Fixed-width integers and byte order
// ---------------------------------------------------------------------------

// 128-bit integers: the high 64-bit half first, then the low half, each in
// host byte order. v3S128 is the same bytes read as two's complement.
struct v3U128 {
  uint64_t hi;
  uint64_t lo;
};
struct v3S128 {
  int64_t hi;
  uint64_t lo;
};
static_assert(sizeof(v3U128) == 16 && offsetof(v3U128, lo) == 8);
static_assert(sizeof(v3S128) == 16 && offsetof(v3S128, lo) == 8);

// Big-endian loads and stores. Each does nothing when a pointer is missing;
// destination and source may be the same place (conversion in place).
void v3LoadBE16(uint16_t* out, const void* src);
void v3StoreBE16(void* out, const uint16_t* in);
void v3LoadBE32(uint32_t* out, const void* src);
void v3StoreBE32(void* out, const uint32_t* in);
void v3LoadBE64(uint64_t* out, const void* src);
void v3StoreBE64(void* out, const uint64_t* in);

// Reinterpretations between the two 128-bit views (same bits).
inline v3S128 v3AsS128(v3U128 x) { return v3S128{static_cast<int64_t>(x.hi), x.lo}; }
inline v3U128 v3AsU128(v3S128 x) { return v3U128{static_cast<uint64_t>(x.hi), x.lo}; }

v3U128 v3U128FromU32(uint32_t v);
v3U128 v3U128FromU64(uint64_t v);
v3S128 v3S128FromS32(int32_t v);
v3S128 v3S128FromS64(int64_t v);
// Add, Sub and Mul are modulo 2^128 and serve signed values too.
v3U128 v3U128Add(v3U128 x, v3U128 y);
v3U128 v3U128Sub(v3U128 x, v3U128 y);
v3U128 v3U128Mul(v3U128 x, v3U128 y);
v3S128 v3U128Add(v3S128 x, v3S128 y);
v3S128 v3U128Sub(v3S128 x, v3S128 y);
v3S128 v3U128Mul(v3S128 x, v3S128 y);
// Division by zero gives 0 for quotient and remainder.
v3U128 v3U128Div(v3U128 x, v3U128 y);
v3U128 v3U128Mod(v3U128 x, v3U128 y);
v3S128 v3S128Div(v3S128 x, v3S128 y);  // truncated toward zero
v3S128 v3S128Mod(v3S128 x, v3S128 y);  // never negative, see v3S64Mod
v3U128 v3U128Inc(v3U128* x);           // returns the old value, stores x + 1
v3U128 v3U128And(v3U128 x, v3U128 y);
v3U128 v3U128Not(v3U128 x);
v3U128 v3U128Shl(v3U128 x, uint32_t n);  // n >= 128 gives 0
v3U128 v3U128Shr(v3U128 x, uint32_t n);  // logical
int v3U128Eq(v3U128 x, v3U128 y);
int v3U128Eq(v3S128 x, v3S128 y);
int v3U128Gt(v3U128 x, v3U128 y);
int v3U128Lt(v3U128 x, v3U128 y);
int v3S128Gt(v3S128 x, v3S128 y);
int v3S128Lt(v3S128 x, v3S128 y);
// r = |x| mod |y|; when r != 0 and the signs differ the result is |y| - r.
int64_t v3S64Mod(int64_t x, int64_t y);
int v3DoubleIsNaN(double d);
int v3DoubleIsInf(double d);  // 1 for +inf, -1 for -inf, else 0

// ---------------------------------------------------------------------------
// Strings and formatted output
// ---------------------------------------------------------------------------

// Character classes of v3CharClass: digit values 0..35 for 0-9, A-Z, a-z.
enum : int {
  kV3CharSign = -1,
  kV3CharOther = -2,
  kV3CharSpace = -3,
  kV3CharPoint = -4,
};
int v3CharClass(unsigned char c);

uint64_t v3StrLen(const char* text);
int v3StrCopy(char* dst, const char* src, uint64_t size);
int v3StrCompare(const char* a, const char* b, uint64_t count);
const char* v3StrChar(const char* text, int ch, uint64_t count);
const char* v3StrFind(const char* text, const char* pattern, uint64_t size);

// The formatted-output engine. Its conversions are its own: "%s" (a text)
// and "%b" (a byte buffer) print only with a precision, there is no "%d",
// "%u"/"%i"/"%X"/"%p"/"%c" take 32-bit values, "%v"/"%j"/"%Y" 64-bit ones
// ("%Y" is upper-case hexadecimal), "%w"/"%k"/"%Z" a v3U128/v3S128 by value,
// "%f"/"%F" a double; "f" cuts fraction digits rather than rounding them.
// The sink receives each produced character; the limit is the largest number
// of characters to produce. Returns the number produced.
using v3CharSink = void (*)(void* context, char c);
constexpr uint64_t kV3Unlimited = ~uint64_t{0};
uint64_t v3FormatCore(v3CharSink sink, void* context, uint64_t limit, const char* format,
                      va_list args);
uint64_t v3Printf(const char* format, ...);
uint64_t v3VPrintf(const char* format, va_list args);
uint64_t v3Snprintf(char* buffer, uint64_t size, const char* format, ...);
uint64_t v3VSnprintf(char* buffer, uint64_t size, const char* format, va_list args);

// Reads an unsigned number (width 4 or 8 bytes, base 10 or 16) from text into
// *value; stores the first unused position in *end when one is asked for.
int v3TextToInt(void* value, uint32_t width, const char** end, const char* text, uint32_t base);

// ---------------------------------------------------------------------------
// Memory, processes, threads and time
// ---------------------------------------------------------------------------

enum : uint32_t {
  kV3MemOrdinary = 41,
  kV3MemSecure = 42,  // never available
};
void* v3MemAlloc(uint64_t length, uint32_t kind);
void* v3MemRealloc(void* block, uint64_t length, uint32_t kind);
void v3MemFree(void* block);
int v3MemCopy(void* dst, const void* src, uint64_t length);
int v3MemSet(void* block, uint64_t length, uint8_t byte);
int v3MemCompare(const void* a, const void* b, uint64_t length);
void* v3MemOffset(void* pointer, uint64_t length);
int v3MemInfo(uint64_t* total);

uint64_t v3ProcessId();
int v3ProcessSignal(uint64_t pid, int signal);
// v3ProcessExit first runs the one cleanup registered here (the socket layer
// registers the release of its network mutex), then exits through the
// standard library so that buffered streams are flushed.
using v3ExitCleanup = void (*)();
void v3ProcessSetExitCleanup(v3ExitCleanup cleanup);
[[noreturn]] void v3ProcessExit(int status);

using v3Thread = uint64_t;
using v3ThreadProc = void (*)(void* argument);
int v3ThreadBegin(v3Thread* handle, v3ThreadProc start, void* argument, uint64_t stack_size);

// A marker word followed by the platform mutex. The marker is kV3MutexReady
// from the first lock until v3MutexFree; a zero record is an unused mutex.
// The owner is the thread holding the mutex (none when it is free), so that
// an unlock by any other thread fails instead of corrupting the mutex.
enum : uint32_t {
  kV3MutexReady = 42,
  kV3MutexTry = 13,
  kV3MutexWait = 14,
};
struct v3Mutex {
  std::atomic<uint32_t> marker{0};
  std::mutex mutex;
  std::atomic<std::thread::id> owner{};
};
int v3MutexLock(v3Mutex* m, uint32_t mode);
int v3MutexUnlock(v3Mutex* m);
int v3MutexFree(v3Mutex* m);

// Scoped hold of a v3Mutex: the lock's scope shows what it protects.
class v3MutexGuard {
 public:
  explicit v3MutexGuard(v3Mutex* m) : m_(m) { v3MutexLock(m_, kV3MutexWait); }
  ~v3MutexGuard() { v3MutexUnlock(m_); }
  v3MutexGuard(const v3MutexGuard&) = delete;
  v3MutexGuard& operator=(const v3MutexGuard&) = delete;

 private:
  v3Mutex* m_;
};

int v3Sleep(uint32_t milliseconds);
// How v3Sleep divides a wait: whole seconds first, then the rest of the
// milliseconds as microseconds (always below one million).
struct v3SleepParts {
  uint32_t seconds;
  uint32_t microseconds;
};
v3SleepParts v3SleepSplit(uint32_t milliseconds);
// The sleep seam: tests replace every v3Sleep with their own routine so that
// waits of hours or days take no time. Null restores real sleeping.
using v3SleepHook = void (*)(uint32_t milliseconds);
void v3SleepSetHook(v3SleepHook hook);

using v3SignalHandler = void (*)(int signal);
// Only SIGINT and SIGTERM can be caught; a null handler restores the default.
int v3SignalCatch(int signal, v3SignalHandler handler);
// Makes writes to a closed connection fail with an error instead of ending
// the process. The socket layer calls it before its first connection.
int v3SignalIgnorePipe();

// Seconds since 2000-01-01 00:00:00 UTC as signed 128-bit fixed point:
// whole seconds in the high half, a binary fraction (2^-64 s) in the low half.
struct v3Time {
  int64_t seconds;
  uint64_t fraction;
};
static_assert(sizeof(v3Time) == 16 && offsetof(v3Time, fraction) == 8);
inline v3S128 v3TimeToS128(v3Time t) { return v3S128{t.seconds, t.fraction}; }
inline v3Time v3TimeFromS128(v3S128 x) { return v3Time{x.hi, x.lo}; }

struct v3Date {
  int64_t year;
  uint32_t month;   // 0..11
  uint32_t day;     // 0..30, day of the month counted from 0
  uint32_t hour;
  uint32_t minute;
  uint32_t second;
  uint64_t fraction;
};
int v3TimeNow(v3Time* now);
int v3TimeToDate(v3Date* date, const v3Time* time);
uint64_t v3Benchmark();

// ---------------------------------------------------------------------------
// Console keyboard input
// ---------------------------------------------------------------------------

constexpr uint64_t kV3InputEnded = ~uint64_t{0};
enum : uint32_t {
  kV3EchoOn = 0,
  kV3EchoOff = 1,
};
uint64_t v3KeyRead(char* buffer, uint64_t count, uint32_t echo);
uint64_t v3LineRead(char* buffer, uint64_t size, uint32_t echo);

// ---------------------------------------------------------------------------
// Files and directories
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Sockets
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Byte buffers
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Configuration file engine
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// Encoder pipeline and Base64 codec
// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------
// HTTP client
// ---------------------------------------------------------------------------

#endif  // TVX_LIB_V3_H
