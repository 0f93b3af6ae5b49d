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
#include <cstdio>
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
// Percent-encodes `count` bytes of `text` for a URL's query, as the status
// page's statistics links carry names and the project's pages read them:
// every byte but the unreserved characters (letters, digits, "-._~")
// becomes %XX in upper-case hexadecimal. Writes at most size - 1
// characters and a NUL (nothing when size is 0); returns the length of the
// whole encoding, at most 3 * count, so a return of size or more means
// `out` holds it cut.
uint64_t v3QueryEncode(const char* text, uint64_t count, char* out, uint64_t size);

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

// Scoped ownership of a v3MemAlloc block: released when the scope ends,
// however it ends. get() is null when the allocation failed.
class v3MemBlock {
 public:
  explicit v3MemBlock(uint64_t length, uint32_t kind = kV3MemOrdinary)
      : block_(static_cast<uint8_t*>(v3MemAlloc(length, kind))) {}
  ~v3MemBlock() { v3MemFree(block_); }
  v3MemBlock(const v3MemBlock&) = delete;
  v3MemBlock& operator=(const v3MemBlock&) = delete;

  uint8_t* get() const { return block_; }
  explicit operator bool() const { return block_ != nullptr; }
  // Releases the block before the scope ends.
  void reset() {
    v3MemFree(block_);
    block_ = nullptr;
  }

 private:
  uint8_t* block_;
};
void* v3MemOffset(void* pointer, uint64_t length);
int v3MemInfo(uint64_t* total);

// Fills `length` bytes at `out` from the kernel's cryptographic random
// source: 0, or -1 when it cannot (then make no secret at all).
int v3RandomBytes(void* out, uint64_t length);

uint64_t v3ProcessId();
int v3ProcessSignal(uint64_t pid, int signal);
// v3ProcessExit first runs the one cleanup registered here (the socket layer
// registers the release of its network mutex), then exits through the
// standard library so that buffered streams are flushed.
using v3ExitCleanup = void (*)();
void v3ProcessSetExitCleanup(v3ExitCleanup cleanup);
[[noreturn]] void v3ProcessExit(int status);
// Runs a command through /bin/sh -c and waits for it. Returns the command's
// exit status (0..255), or -1 when it could not be started or did not exit
// normally. The command text must be the caller's own: never pass text
// that came from outside.
int v3ShellRun(const char* command);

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

// Scoped hold of a v3Mutex: the lock's scope shows what it protects. It
// releases only a hold it took itself: a guard whose lock was refused (the
// thread already holds the mutex further out) must not end the outer hold.
class v3MutexGuard {
 public:
  explicit v3MutexGuard(v3Mutex* m) : m_(m), held_(v3MutexLock(m_, kV3MutexWait) == 0) {}
  ~v3MutexGuard() {
    if (held_) v3MutexUnlock(m_);
  }
  v3MutexGuard(const v3MutexGuard&) = delete;
  v3MutexGuard& operator=(const v3MutexGuard&) = delete;

 private:
  v3Mutex* m_;
  bool held_;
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
// Discards whatever was typed but not yet read, and console output not yet
// written. 0, or -1 when standard input is not a terminal.
int v3KeyFlush();

// ---------------------------------------------------------------------------
// Files and directories
// ---------------------------------------------------------------------------

// Paths may carry "|" marks: they are dropped before the path reaches the
// system, and directory creation never goes back past one (the directories
// before a mark must exist already). Every path is at most 255 characters.
constexpr uint64_t kV3PathMax = 256;  // destination size of v3PathConvert and v3CwdGet

// Mode bits of v3FileOpen.
constexpr uint32_t V3_FILE_EXISTS = 1;     // only test that the path exists
constexpr uint32_t V3_FILE_READ = 2;
constexpr uint32_t V3_FILE_WRITE = 4;
constexpr uint32_t V3_FILE_APPEND = 8;     // every write goes to the end; no seeking
constexpr uint32_t V3_FILE_CREATE = 16;    // create when missing, bits 0750
constexpr uint32_t V3_FILE_TRUNCATE = 32;  // cut to 0 once the lock is held
constexpr uint32_t V3_FILE_SYNC = 64;      // synchronous writes, flushed after each

// Whole-file advisory locks between processes, never waited for. Lock mode 3
// is accepted and takes no lock.
constexpr uint32_t V3_LOCK_NONE = 0;
constexpr uint32_t V3_LOCK_SHARED = 1;
constexpr uint32_t V3_LOCK_EXCLUSIVE = 2;

// Modes of v3DirOpen; exactly one is given.
constexpr uint32_t V3_DIR_EXISTS = 1;
constexpr uint32_t V3_DIR_OPEN = 2;
constexpr uint32_t V3_DIR_CREATE = 4;

// Permission bits of files and directories the layer creates.
constexpr uint32_t kV3FileCreateBits = 0750;

// Sizes and offsets of 2^31 or more are refused: the layer works with 32-bit
// file offsets.
constexpr uint64_t kV3FileSizeLimit = uint64_t{1} << 31;

// Results of the file and directory operations. Several meanings share a
// number; the names say which one a call site means.
enum : int {
  kV3FileOk = 0,
  kV3FileFailed = -1,            // other system failure, access denied included
  kV3FileSeekOnAppend = -1,      // seek on a file opened for appending
  kV3PathTooLong = -1,           // v3PathConvert
  kV3FileNotFound = -2,          // no such file or directory
  kV3FileNoRecord = -2,          // missing file or directory record
  kV3FileIoFailed = -2,          // close, read or write failed; bad descriptor when cutting
  kV3FileReadOnlyFs = -4,        // read-only file system on open
  kV3FileBadLength = -4,         // invalid length when cutting
  kV3FileSharedRefused = -5,     // another process holds an exclusive lock
  kV3DirCreateFailed = -5,
  kV3FileExclusiveRefused = -6,  // another process holds a lock
  kV3DirBadMode = -7,
  kV3DirBadState = -8,           // directory record not open, or already open
  kV3DirBadPath = -9,
  kV3FileBadState = -10,         // file record not open, or already open
  kV3CwdNoDestination = -10,
  kV3FileTooLarge = -11,         // size or offset of 2^31 or more
  kV3FileSeekFailed = -11,
  kV3FileBadPath = -12,          // path could not be converted
  kV3FileBadMode = -13,          // invalid mode bits or lock mode
  kV3FileUnlockFailed = -14,
  kV3FilePositionFailed = -15,
  kV3FileLengthFailed = -16,
  kV3FileNoArgument = -18,       // missing record or count in v3FileRead/v3FileWrite
};

// One open file. Hand it to v3FileOpen zero-filled; v3FileClose zeroes it
// again, so a record can be opened, closed and opened again.
struct v3File {
  char path[256];      // as given to v3FileOpen, marks included
  int64_t descriptor;  // the system descriptor, sign-extended
  uint32_t open;       // 1 between a successful v3FileOpen and v3FileClose
  uint32_t mode;       // mode bits as given to v3FileOpen
  uint32_t lock;       // lock held: V3_LOCK_NONE, V3_LOCK_SHARED or V3_LOCK_EXCLUSIVE
};

struct v3FileStat {
  uint64_t size;  // bytes
};

// One directory. Hand it to v3DirOpen zero-filled.
struct v3Dir {
  char path[256];
  void* handle;          // the system directory handle while open
  uint32_t open;
  uint64_t entry_count;
};

int v3PathConvert(char* out, const char* path);

int v3FileOpen(v3File* file, const char* path, uint32_t mode, uint32_t lock);
// One system read or write each; a short count is the caller's to handle.
int v3FileRead(void* buffer, uint64_t* count, v3File* file, uint64_t size);
int v3FileWrite(v3File* file, uint64_t* count, const void* data, uint64_t size);
int v3FileSeek(v3File* file, uint64_t offset);
int v3FileLength(uint64_t* length, v3File* file);
// Zeroes the bytes from length to the end before cutting them off.
int v3FileTruncate(v3File* file, uint64_t length);
int v3FileLock(v3File* file, uint32_t lock);
int v3FileUnlock(v3File* file);
int v3FileClose(v3File* file);
int v3FileWipe(v3File* file, uint64_t offset);
// Overwrites the file with zeros, then removes it; a missing file is no error.
int v3FileDelete(const char* path);
int v3FileInfo(v3FileStat* info, const char* path);
int v3FileRename(const char* from, const char* to);
// Sets the permission bits of an existing path exactly (the umask does not
// apply).
int v3FileSetMode(const char* path, uint32_t permission_bits);

// Replaces the file at path with the given bytes so that a crash at any
// moment leaves either the old file or the new one, complete: the bytes go to
// a fresh file beside it, are flushed to disk, get exactly the permission
// bits asked for and are renamed over the target; then the directory is
// flushed. A crash may leave a stray "<path>.tmp-<pid>-<n>" beside the target.
int v3FileReplace(const char* path, const void* data, uint64_t size, uint32_t permission_bits);
// Whether v3FileReplace could put a file at path: the path is one the file
// layer takes, a fresh file can be made beside it (and is removed again) and
// the path does not name a directory. 0, or the failure as v3FileReplace
// would report it. Lets a caller refuse before doing costly work.
int v3FileReplaceCheck(const char* path);

// The same replacement for content made piece by piece and never held
// whole: Begin makes the fresh file beside path, Write appends to it, Commit
// flushes it, sets the bits and renames it over path. Abort (also after a
// failed step; harmless twice or on a zeroed record) removes the fresh file
// and leaves path as it was. Hand Begin a zeroed record.
struct v3FileReplacement {
  uint32_t open;           // 1 between a successful Begin and Commit or Abort
  int fd;
  uint32_t permission_bits;
  uint64_t size;           // bytes written so far
  char target[kV3PathMax];
  char temp[kV3PathMax + 64];
};
int v3FileReplaceBegin(v3FileReplacement* replacement, const char* path, uint32_t permission_bits);
int v3FileReplaceWrite(v3FileReplacement* replacement, const void* data, uint64_t size);
int v3FileReplaceCommit(v3FileReplacement* replacement);
void v3FileReplaceAbort(v3FileReplacement* replacement);

// Formats with v3FormatCore and writes the text one byte per v3FileWrite.
// Returns the number of characters written; 0 without an open file.
uint64_t v3FilePrintf(v3File* file, const char* format, ...);
uint64_t v3FileVPrintf(v3File* file, const char* format, va_list args);

int v3DirOpen(v3Dir* dir, const char* path, uint32_t mode);
int v3DirClose(v3Dir* dir);
// The next name in a directory opened with V3_DIR_OPEN, "." and ".." left
// out, into name (kV3PathMax bytes): kV3FileOk, kV3FileNotFound after the
// last one, kV3FileIoFailed when the listing failed.
int v3DirNext(v3Dir* dir, char* name);
// Copies the working directory into out (kV3PathMax bytes). When the system
// cannot report it, out holds an empty text and the result is kV3FileFailed.
int v3CwdGet(char* out);

// Scoped ownership of an open v3File: closes it, if still open, at the end
// of the scope.
class v3FileGuard {
 public:
  explicit v3FileGuard(v3File* file) : file_(file) {}
  ~v3FileGuard() {
    if (file_->open) v3FileClose(file_);
  }
  v3FileGuard(const v3FileGuard&) = delete;
  v3FileGuard& operator=(const v3FileGuard&) = delete;

 private:
  v3File* file_;
};

// ---------------------------------------------------------------------------
// Sockets
// ---------------------------------------------------------------------------

// IPv4 stream sockets. Addresses are 32-bit numbers whose most significant
// byte is the first of the dotted form; ports are plain numbers. Both are
// turned into network order only where they meet the system.
enum : int {
  kV3SocketOk = 0,
  kV3SocketConnectFailed = -1,
  kV3SocketAlreadyConnected = -6,
  kV3SocketNotConnected = -7,  // also: send failed, or the peer closed
  kV3SocketTimeout = -8,
  kV3SocketNotStream = -9,
  kV3SocketBadArgument = -10,
  kV3SocketCloseFailed = -11,
  kV3SocketSystemError = -12,
};
enum : uint32_t {
  kV3SocketStateClosed = 0,
  kV3SocketStateConnected = 1,
};
enum : uint32_t {
  kV3SocketKindStream = 85,
  kV3SocketKindDatagram = 153,
};
// Largest piece handed to the system in one send.
constexpr uint64_t kV3SocketSendPiece = 49152;

// A zero record is a closed socket. Errors that leave the connection
// unusable close it, so a caller finds the record closed afterwards.
struct v3Socket {
  int descriptor;  // valid while connected
  uint32_t state;
  uint32_t kind;
  uint32_t remote_address;
  uint32_t local_address;
  uint16_t remote_port;
  uint16_t local_port;
  // When every send and receive must be over, as a steady-clock count of
  // milliseconds; 0 for none. Kept across a close and a new connect, so that
  // one deadline covers a whole exchange.
  int64_t deadline_ms;
};

int v3NetInit();
// Stores up to capacity addresses of the host in the system's order and
// returns how many it stored (0 on any failure).
uint64_t v3HostResolve(uint32_t* addresses, uint64_t capacity, const char* name);
int v3SocketConnect(v3Socket* socket, uint32_t address, uint16_t port);
int v3SocketSend(v3Socket* socket, uint64_t* sent, const void* data, uint64_t length);
// Receives exactly count bytes; the time limit covers the whole call. The
// out-count is valid also when the result is an error.
int v3SocketRecv(void* buffer, uint64_t* received, v3Socket* socket, uint64_t count,
                 uint32_t time_limit_ms);
// The time-limit seam: tests map the limit a receive is given onto the one
// it waits, so that a limit of half an hour can run out in a moment while
// the caller still asks for half an hour. Null (the default) keeps the limit.
using v3SocketTimeLimitHook = uint32_t (*)(uint32_t time_limit_ms);
void v3SocketSetTimeLimitHook(v3SocketTimeLimitHook hook);
// Gives the socket an overall deadline, time_limit_ms from now (passed
// through the time-limit seam like every other limit): from then on no send
// or receive waits past it, whatever limit the call itself has. A send cut
// short by it closes the socket and gives kV3SocketTimeout.
int v3SocketSetDeadline(v3Socket* socket, uint32_t time_limit_ms);
int v3SocketClose(v3Socket* socket);

// ---------------------------------------------------------------------------
// Byte buffers
// ---------------------------------------------------------------------------

// A growable first-in-first-out byte queue. A zero record is not
// initialised. While nothing has been taken, the held bytes are the first
// length bytes of the storage.
enum : int {
  kV3BufferOk = 0,
  kV3BufferNoMemory = -1,
  kV3BufferInUse = -2,  // init on a record already initialised
  kV3BufferFull = -2,   // put beyond a fixed-size buffer
  kV3BufferBadMode = -3,
  kV3BufferNoRecord = -4,
};
enum : uint32_t {
  kV3BufferUnused = 0,
  kV3BufferFifo = 1,
};

struct v3Buffer {
  uint64_t length;     // bytes held
  uint64_t capacity;   // bytes of storage
  uint64_t growth;     // capacity step; 0 = fixed size
  uint64_t write_pos;  // where the next put stores its bytes
  uint64_t read_pos;   // where the next take starts
  uint8_t* storage;    // owned, from v3MemAlloc
  uint32_t mode;
};

int v3BufferInit(v3Buffer* buffer, uint64_t capacity, uint32_t mode, uint64_t growth,
                 const void* initial, uint64_t initial_count);
int v3BufferPut(v3Buffer* buffer, const void* bytes, uint64_t count);
uint64_t v3BufferTake(void* destination, uint64_t count, v3Buffer* buffer);
uint64_t v3BufferLength(const v3Buffer* buffer);
// The held bytes, oldest first, in one piece (none for an empty or unused
// buffer). Valid until the next put, take or free.
const uint8_t* v3BufferData(const v3Buffer* buffer);
void v3BufferFree(v3Buffer* buffer);

// ---------------------------------------------------------------------------
// Configuration file engine
// ---------------------------------------------------------------------------

// Sectioned key=value text files held in memory. The loaded text is split in
// place and stays the backing store of every unchanged name and value, so a
// load costs one allocation for the text plus the record arrays. A
// value-initialised v3Config{} is a valid empty configuration.
enum : uint32_t {
  kV3ConfigInText = 1,      // the bytes lie in the loaded text
  kV3ConfigOwnStorage = 2,  // the bytes have storage of their own
};

// A comment line of a section ("#" or ";" first) is a record too, so that a
// save writes it back where it stood: its key is the whole line and its
// value is none. Lookups and changes never find it.
struct v3ConfigEntry {
  uint32_t size;    // bytes for key and value together when the storage was made
  uint32_t origin;  // kV3ConfigInText or kV3ConfigOwnStorage (key, zero, value)
  char* key;
  char* value;      // none for a comment line
};

struct v3ConfigSection {
  uint32_t size;    // name length + 1
  uint32_t origin;  // kV3ConfigInText or kV3ConfigOwnStorage
  char* name;
  v3ConfigEntry* entries;  // file order, then order of creation
  uint32_t entry_count;
};

inline constexpr uint32_t kV3ConfigNoSection = UINT32_MAX;

// Every operation holds the config's own lock for its whole run, so threads
// may share one config.
//
// What the parse does not take in is still the writer's: the text before
// the first section, and the line the parse stopped at with everything after
// it (the tail). Both stay in the loaded text, untouched, and a save writes
// them back: the lead first, the tail last, after the section it followed,
// so that a save never drops a line it read and the next load stops at the
// same line again.
struct v3Config {
  char* text;                 // the file as loaded, split in place; or none
  v3ConfigSection* sections;  // file order, then order of creation
  uint32_t section_count;
  v3Mutex lock;
  uint64_t lead_length;       // bytes at the start of text before the first section
  const char* tail;           // into text; none when the parse read to the end
  uint64_t tail_length;
  uint32_t tail_section;      // the section the tail followed, or kV3ConfigNoSection
  uint32_t tail_records;      // the records that section had when loaded
  uint32_t stop_line;         // line number (from 1) where the parse stopped; 0 with no tail
};

int v3ConfigLoad(v3Config* config, const char* path);
// The value stays valid until its entry is set again, or the config is
// loaded or freed.
const char* v3ConfigGet(v3Config* config, const char* section, const char* key);
int v3ConfigSet(v3Config* config, const char* section, const char* key, const char* value);
// Writes the config under an exclusive lock on path, refused at once when
// another process holds a lock on it. The new text replaces the file
// crash-safely; it keeps the permission bits of the file it replaces, and a
// new file gets create_bits less the umask.
int v3ConfigSave(v3Config* config, const char* path, uint32_t create_bits = kV3FileCreateBits);
// Releases everything the config holds and leaves it empty.
void v3ConfigFree(v3Config* config);

// ---------------------------------------------------------------------------
// Encoder pipeline and Base64 codec
// ---------------------------------------------------------------------------

// A streaming transformation run on a pipeline object: a codec of six
// callbacks (init, update, final for each direction) fed byte runs; all it
// produces is appended to a v3Buffer that the caller drains.
enum : uint32_t {
  kV3EncoderEncode = 179,
  kV3EncoderDecode = 199,
};
// Status words of the pipeline object (0: never started).
enum : uint32_t {
  kV3EncoderStarted = 42,
  kV3EncoderRunning = 43,
  kV3EncoderEnded = 44,
  kV3EncoderFailed = 45,
};
enum : int {
  kV3EncoderOk = 0,
  kV3EncoderBadArgument = -1,  // a missing pointer, or a bad direction
  kV3EncoderBadState = -2,
  kV3EncoderNoBuffer = -3,
};
// Output buffer of a started pipeline.
constexpr uint64_t kV3EncoderBufferSize = 4096;
constexpr uint64_t kV3EncoderBufferStep = 4096;

struct v3Encoder;
// init stores the codec state (a v3MemAlloc block, freed by the pipeline at
// the end) in the object. update and final append their output with
// v3BufferPut; final also releases any library state the codec holds.
using v3EncoderInitFn = int (*)(v3Encoder* encoder, uint32_t parameter, void* extra);
using v3EncoderUpdateFn = int (*)(v3Buffer* out, v3Encoder* encoder, const void* bytes,
                                  uint64_t length);
using v3EncoderFinalFn = int (*)(v3Buffer* out, v3Encoder* encoder);

// Zeroed (value-initialised) by the caller before first use. Every step
// runs under the object's own lock, so one object may be driven from
// several threads, one step at a time.
struct v3Encoder {
  uint32_t status;
  uint32_t parameter;  // codec parameter given at start
  uint32_t direction;  // kV3EncoderEncode or kV3EncoderDecode
  void* state;         // the codec's state block
  v3EncoderInitFn encode_init;
  v3EncoderUpdateFn encode_update;
  v3EncoderFinalFn encode_final;
  v3EncoderInitFn decode_init;
  v3EncoderUpdateFn decode_update;
  v3EncoderFinalFn decode_final;
  v3Mutex lock;
};

int v3EncoderInit(v3Buffer* out, v3Encoder* encoder, v3EncoderInitFn encode_init,
                  v3EncoderUpdateFn encode_update, v3EncoderFinalFn encode_final,
                  v3EncoderInitFn decode_init, v3EncoderUpdateFn decode_update,
                  v3EncoderFinalFn decode_final, uint32_t direction, uint32_t parameter,
                  void* extra);
int v3EncoderUpdate(v3Buffer* out, v3Encoder* encoder, const void* bytes, uint64_t length);
// A final callback that fails leaves the object failed with its codec state;
// a second v3EncoderEnd then releases it and returns 0.
int v3EncoderEnd(v3Buffer* out, v3Encoder* encoder);

// The Base64 codec: standard alphabet, "=" padding, no line breaks when
// encoding; decoding skips every character outside the alphabet.
enum : int {
  kV3Base64NoMemory = -3,      // encoding: state or output could not be stored
  kV3Base64DecodeNoMemory = -2,
  kV3Base64Incomplete = -4,    // decoding ended inside a group of four
};
int v3Base64EncodeInit(v3Encoder* encoder, uint32_t parameter, void* extra);
int v3Base64EncodeUpdate(v3Buffer* out, v3Encoder* encoder, const void* bytes, uint64_t length);
int v3Base64EncodeFinal(v3Buffer* out, v3Encoder* encoder);
int v3Base64DecodeInit(v3Encoder* encoder, uint32_t parameter, void* extra);
int v3Base64DecodeUpdate(v3Buffer* out, v3Encoder* encoder, const void* bytes, uint64_t length);
int v3Base64DecodeFinal(v3Buffer* out, v3Encoder* encoder);

// ---------------------------------------------------------------------------
// HTTP client
// ---------------------------------------------------------------------------

// One GET or POST at a time over a connection of its own, directly or
// through an HTTP proxy with optional Basic authorization.
enum : int {
  kV3HTTPOk = 0,
  kV3HTTPBadURL = -1,      // also: the host could not be resolved
  kV3HTTPRequestFailed = -2,  // connect or send failed, or no usable response head
  kV3HTTPNoMemory = -3,
  kV3HTTPBadArgument = -4,
  kV3HTTPWrongPhase = -6,
};
enum : uint32_t {
  kV3HTTPPhaseNotOpen = 0,
  kV3HTTPPhaseOpened = 1,
  kV3HTTPPhaseReady = 2,
  kV3HTTPPhaseBody = 3,
};
enum : uint32_t {
  kV3HTTPBodyRaw = 0,  // no HTTP head: everything the server sends is the body
  kV3HTTPBodyLength = 1,
  kV3HTTPBodyChunked = 2,
  kV3HTTPBodyUntilClose = 3,
};
constexpr uint64_t kV3HTTPHostMax = 287;
// A response head longer than this fails the request.
constexpr uint64_t kV3HTTPHeadMax = 65536;

// All zero before v3HTTPOpen, all zero again after v3HTTPClose. The record
// may be moved bytewise between v3HTTPOpen and v3HTTPClose.
struct v3HTTPConnection {
  v3Socket socket;
  char host[kV3HTTPHostMax + 1];  // the URL's host, with ":port" when given
  uint32_t phase;
  uint32_t body_mode;
  uint32_t reusable;   // the next request may use this connection
  uint32_t status;     // of the last response
  uint32_t remaining;  // body bytes (length) or chunk bytes (chunked) left
  uint32_t server_address;  // 0 when a proxy is used
  uint32_t proxy_address;   // 0 without a proxy
  uint16_t server_port;
  uint16_t proxy_port;
  char* proxy_authorization;  // owned "Proxy-Authorization: ..." line, or none
  v3Buffer head;              // the last response head, NUL-terminated
  uint32_t head_present;
};

int v3HTTPOpen(v3HTTPConnection* connection, const char* url, uint32_t proxy_address,
               uint16_t proxy_port, const char* proxy_user, const char* proxy_password);
int v3HTTPGet(v3HTTPConnection* connection, uint32_t* status, const char* path,
              uint32_t time_limit_ms);
int v3HTTPPost(v3HTTPConnection* connection, uint32_t* status, const char* path,
               const void* body, uint64_t body_length, uint32_t time_limit_ms);
// Always 0 in the body phase: a count below the one wanted means the body
// ended or the connection failed.
int v3HTTPRead(void* buffer, uint64_t* delivered, v3HTTPConnection* connection, uint64_t wanted,
               uint32_t time_limit_ms);
int v3HTTPClose(v3HTTPConnection* connection);
// One deadline for everything the connection does from now on (connecting
// aside): sends, the response head and the body. Each call's own time limit
// still bounds each receive. 0, -4 for no record, -6 when not open.
int v3HTTPSetDeadline(v3HTTPConnection* connection, uint32_t time_limit_ms);

// Scoped ownership of an opened connection: closed at the end of the scope
// unless it was handed on with Release.
class v3HTTPGuard {
 public:
  explicit v3HTTPGuard(v3HTTPConnection* connection) : connection_(connection) {}
  ~v3HTTPGuard() {
    if (connection_ != nullptr) v3HTTPClose(connection_);
  }
  v3HTTPGuard(const v3HTTPGuard&) = delete;
  v3HTTPGuard& operator=(const v3HTTPGuard&) = delete;
  void Release() { connection_ = nullptr; }

 private:
  v3HTTPConnection* connection_;
};

// ---------------------------------------------------------------------------
// Child processes and signal hand-over
// ---------------------------------------------------------------------------

// The exit code v3ChildWait gives when it cannot wait for the child; the
// client also uses it for a core that could not be started.
constexpr uint32_t kV3ChildFailed = 99;
// The exit code of a child whose shell could not be executed.
constexpr uint32_t kV3ChildNoShell = 127;

// Starts "/bin/sh" "-c" command as a child process and stores its id. The
// child gets an empty signal mask and the default action for SIGPIPE, so the
// program it runs can be stopped like any other. 0, or -1 when no child
// could be made (no id is stored then).
int v3ChildStart(uint64_t* pid, const char* command);
// Waits for the child to end, retrying when a signal interrupts the wait,
// and returns its exit code (bits 8..15 of the wait status: 0 for a child
// ended by a signal), or kV3ChildFailed. When `running` is given it is
// cleared once the child has ended but before its id is released, so that
// whoever signals the child while the flag is set never hits a reused id.
uint32_t v3ChildWait(uint64_t pid, std::atomic<uint32_t>* running);

// Hands caught signals from a handler to a thread that waits for them. The
// handler does only an async-signal-safe write of one byte; the waiting
// thread can then do what a handler must not (take locks, log, exit).
// Open once before the handler is installed; 0 or -1.
int v3SignalRelayOpen();
// Async-signal-safe; does nothing before v3SignalRelayOpen. A signal posted
// while the relay is full (hundreds pending) is dropped.
void v3SignalRelayPost(int signal);
// Blocks until a posted signal arrives and returns its number; -1 when the
// relay is not open or broken.
int v3SignalRelayWait();

// Whole-file access for files in directories other users can write to:
// none of these follows a symbolic link at the path or touches anything but
// a regular file with one link, so a planted link or a hard link to
// somebody's file is neither read, overwritten nor wiped. They give
// kV3FileOk, kV3FileNotFound, kV3FileBadPath, kV3FileNotOurs (a file that
// another user owns, left alone) or kV3FileFailed (refused).
constexpr int kV3FileNotOurs = -19;
// Reads at most `capacity` bytes from the start; *count says how many came.
int v3FileReadNoFollow(const char* path, void* buffer, uint64_t capacity, uint64_t* count);
// Creates the file or cuts it to nothing, sets exactly the permission bits
// given (no umask), then writes all of `data`.
int v3FileWriteNoFollow(const char* path, const void* data, uint64_t size,
                        uint32_t permission_bits = kV3FileCreateBits);
// Overwrites the file with zeros and removes it; a missing file is no error.
int v3FileDeleteNoFollow(const char* path);

// The files the client creates and writes in its own directory are opened
// without following a link planted at their names: a symbolic link, a hard
// link to a file elsewhere, a FIFO or another user's file at the path is
// refused (kV3FileFailed, nothing opened), before any lock or cut.
int v3FileOpenNoFollow(v3File* file, const char* path, uint32_t mode, uint32_t lock);
// Like v3FileDelete, but only a regular file of ours with one link is wiped:
// for a symbolic link, a hard link or another user's file only the name is
// removed, and the data it leads to stays untouched.
int v3FileDeleteOwn(const char* path);
// A buffered stream on the same terms. `mode` is "w", "a", "w+" or "a+"
// (a "t" or "b" after the letter is accepted and means nothing here):
// created when missing with the layer's bits less the umask, cut to nothing
// for "w", appended to for "a". nullptr when refused or not openable.
std::FILE* v3FileStreamNoFollow(const char* path, const char* mode);

// What a path itself is, its last part not followed when it is a link.
constexpr uint32_t V3_PATH_FILE = 1;
constexpr uint32_t V3_PATH_DIR = 2;
constexpr uint32_t V3_PATH_LINK = 3;
constexpr uint32_t V3_PATH_OTHER = 4;
struct v3PathInfo {
  uint32_t kind;  // one of V3_PATH_*
  uint32_t bits;  // permission bits with set-id and sticky, 07777 at most
  uint64_t owner;
  uint64_t group;
};
// kV3FileOk, kV3FileNotFound, kV3FileBadPath or kV3FileFailed.
int v3PathLinkInfo(v3PathInfo* info, const char* path);
// Sets the bits of a directory exactly; a link at the path is refused.
int v3DirSetMode(const char* path, uint32_t permission_bits);
// The effective user and group of this process.
uint64_t v3ProcessUser();
uint64_t v3ProcessGroup();

#endif  // TVX_LIB_V3_H
