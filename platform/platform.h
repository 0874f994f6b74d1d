// The platform contract: every operating-system service the library relies on,
// with exactly the behaviour it relies on.  Only files in platform/ include
// system headers; the rest of the library speaks in these terms.
//
// Conventions: functions that create something return nullptr (or 0) on
// failure and never throw.  Time-outs are in milliseconds; a negative time-out
// waits without limit.  Nothing here polls in a loop: every wait sleeps in
// one poll(2) over descriptors or a futex/condition wait, after at most a
// short bounded spin (see "Spinning before sleeping").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tvx::plat {

// ---------------------------------------------------------------------------
// Fault injection.  A test makes a chosen kind of call fail: after `skip`
// calls that succeed, the next `count` calls fail (count < 0: every call until
// cleared).  When nothing is injected the check is one relaxed atomic load.
enum class Fault : int {
  kSocketCreate,     // TcpSocket
  kEventCreate,      // EventCreate
  kSemaphoreCreate,  // SemaphoreCreate
  kHeapCreate,       // HeapCreate
  kThreadCreate,     // ThreadCreate
  kSocketsVersion1,  // SocketsStartup reports version 1.1
  kModuleLoad,       // ModuleLoad
  kWindowPost,       // WindowPost
  kIcmpOpen,         // IcmpOpen
  kNetEventCreate,   // NetEventCreate
  kWindowWatch,      // a taker's watch (it sleeps without watching)
  kCount
};
void InjectFault(Fault f, int count, int skip = 0);
void ClearFaults();
bool FaultHit(Fault f);  // consumes one injected failure when armed

// ---------------------------------------------------------------------------
// Time.  ScaledMs applies the time scale to a fixed constant of the library;
// the scale is 100 (percent, real time) unless a test lowered it.  Negative
// values (no limit) stay negative; a positive value never scales to 0; the
// result is clamped to what one wait takes.
void SetTimeScale(int percent);
int TimeScale();
int32_t ScaledMs(int64_t ms);
uint64_t MonotonicMs();
uint64_t MonotonicNs();  // the same clock, finer: for gaps of microseconds, never scaled
struct LocalTime {  // the layout of the host system's broken-down local time
  uint16_t year, month, dayOfWeek, day, hour, minute, second, milliseconds;
};
LocalTime GetLocalTime();

// ---------------------------------------------------------------------------
// Critical section: a plain non-recursive mutex.
class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void Enter();
  bool TryEnter();  // true when entered; never waits
  void Leave();

 private:
  alignas(8) unsigned char storage_[64];
};

class Lock {  // scope guard
 public:
  explicit Lock(CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
  ~Lock() { cs_.Leave(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  CriticalSection& cs_;
};

// ---------------------------------------------------------------------------
// Events: manual reset, backed by an eventfd so that a wait on an event and a
// socket is one poll.  Setting an event costs no system call unless a waiter
// sleeps on it.  Kernel objects are private to their creator: the label
// is only a name for diagnostics, never a way to share the object.
// Events, semaphores and threads are reference counted: Create gives one
// reference, Retain adds one, Close drops one; the object goes with the last.
struct Event;
Event* EventCreate(bool initiallySet, const char* label);
void EventSet(Event* e);
// EventSet without a write when the event is set already: for a caller
// whose waiter, after each reset, reads what the caller wrote under a lock
// the caller wrote it under.  That lock orders the two; a set that finds
// the event set and writes nothing orders nothing itself.
void EventSetUnlessSet(Event* e);
void EventReset(Event* e);
bool EventIsSet(Event* e);
void EventRetain(Event* e);
void EventClose(Event* e);

// Semaphores with an initial and a maximum count.  A release that would pass
// the maximum fails without effect.  A successful wait takes one count.
struct Semaphore;
Semaphore* SemaphoreCreate(int32_t initial, int32_t maximum, const char* label);
bool SemaphoreRelease(Semaphore* s);
void SemaphoreRetain(Semaphore* s);
void SemaphoreClose(Semaphore* s);

// ---------------------------------------------------------------------------
// Threads.  There is no safe way to kill a thread here: a thread that does not
// end in time is abandoned (its record lives until it ends by itself).
struct Thread;
using ThreadProc = uint32_t (*)(void* arg);
// Stores the handle in *handleOut before the thread begins to run, so that a
// record filled with it is complete for the thread.  nullptr on failure.
Thread* ThreadCreate(ThreadProc proc, void* arg, Thread** handleOut);
bool ThreadExitCode(Thread* t, uint32_t* code);  // false while it runs
bool ThreadRaisePriority(Thread* t);             // best effort
bool ThreadIsCurrent(Thread* t);
void ThreadAbandon(Thread* t);  // counted by AbandonedThreadsRunning
int AbandonedThreadsRunning();
void ThreadRetain(Thread* t);
void ThreadClose(Thread* t);
// Handlers around every fork of the process, as pthread_atfork runs them:
// `before` in the parent as it forks, then `parent` there and `child` in the
// new process, which has only the thread that forked.  False when they could
// not be registered.
bool WatchForks(void (*before)(), void (*parent)(), void (*child)());

// ---------------------------------------------------------------------------
// Waits on one or two objects.  Returns the index of the object that fired
// (the first when both are ready), kWaitTimeout, or kWaitFailed.  An event
// fires while set (waiting does not reset it); a semaphore fires by taking one
// count; a thread fires once it has ended; a network event fires when one of
// the socket's armed network events is pending (see EventSelect).
enum : int { kWaitTimeout = 258, kWaitFailed = -1 };
struct NetEvent;
struct WaitObject {
  enum Kind : int { kEvent, kSemaphore, kThread, kNetEvent, kNetWritable } kind;
  void* object;
};
inline WaitObject On(Event* e) { return {WaitObject::kEvent, e}; }
inline WaitObject On(Semaphore* s) { return {WaitObject::kSemaphore, s}; }
inline WaitObject On(Thread* t) { return {WaitObject::kThread, t}; }
inline WaitObject On(NetEvent* n) { return {WaitObject::kNetEvent, n}; }
// Fires only for FD_WRITE of the network event (a refused or short send met
// room again, or the socket failed), and takes it as enumerating would;
// every other event stays pending for the next enumeration.  A worker that
// reads nothing for now waits on this to resume a stalled send.
inline WaitObject OnWritable(NetEvent* n) { return {WaitObject::kNetWritable, n}; }
int WaitAny(const WaitObject* objects, int count, int32_t timeoutMs);
inline int WaitOne(WaitObject o, int32_t timeoutMs) { return WaitAny(&o, 1, timeoutMs); }

// ---------------------------------------------------------------------------
// Spinning before sleeping.  WaitAny and WindowGet spin for 50 µs (never
// longer than their time-out, never with a time-out of 0) before they sleep,
// and only on a thread whose last three waits each ended within 500 µs, the
// last less than 500 µs ago; a time-out or a wait that took longer stops it
// until quick waits come again.  Spins that just miss waits which still end
// within 500 µs let the thread's next spins grow up to 500 µs.  What a
// thread spins in vain, or past 50 µs, comes out of a tenth of its time, so
// a thread whose waits are long by nature spins through few of them.  At
// most half the CPUs this process may run on spin at once, and none with
// fewer than four CPUs or with the environment variable TAMVEX_NO_SPIN set
// to anything but 0.
int SpinMaxThreads();   // how many threads may spin at once (0: never)
uint64_t SpinsStarted();  // spins begun in this process, for tests
void SetSpinAllowed(bool allowed);  // tests: false makes every wait sleep at once

// ---------------------------------------------------------------------------
// Bounded private heaps.  Every block and its bookkeeping (kHeapBlockOverhead
// bytes) count against the maximum (0: no maximum), so allocations fail once
// it is reached and succeed again after frees.  Destroying the heap releases
// every block at once.  Safe for concurrent use unless created with
// kHeapNoSerialize, for use under the caller's own lock.
struct Heap;
enum : uint32_t { kHeapNoSerialize = 1 };
constexpr size_t kHeapBlockOverhead = 32;
Heap* HeapCreate(uint32_t flags, size_t initialSize, size_t maximumSize);
void* HeapAlloc(Heap* h, size_t bytes, bool zero);
// Up to `count` blocks of `bytes` each, not zeroed, into blocks[]: as many
// as that many HeapAlloc calls would give (how many is the answer).  Where
// they all fit they are counted in one step: a run of small blocks changes
// the heap's count, which every give-back changes too, once.
int HeapAllocMany(Heap* h, size_t bytes, int count, void** blocks);
bool HeapFree(Heap* h, void* block);  // false: not a live block of the heap
void HeapDestroy(Heap* h);
size_t HeapBytesInUse(Heap* h);  // blocks plus bookkeeping
// HeapFree of a block that is not live in the heap (given back already, or
// never the heap's) changes nothing and answers false.  Neither call takes
// a lock shared by the whole heap, and a zeroed block of 64 KiB or more
// costs no clearing beyond the pages that its earlier users wrote.  Blocks
// below 64 KiB with their bookkeeping, given back by another thread than
// the one that took them, cost no lock at all.
//
// HeapAllocCopy: a block of `bytes` whose first `copied` bytes are a copy
// of `source` and whose rest reads as zero; given back with HeapFree.  It
// counts against the maximum the memory it really uses: the whole pages
// that hold the copy, the pages earlier users left in memory, and as many
// of the zero rest's pages as the blocks given back lately had written;
// pages never written cost nothing and are not counted.  (In a heap under
// its caller's lock, where the page map cannot be read, and for blocks
// above 512 KiB, the block counts as a zeroed HeapAlloc block does.)
// HeapBytesInUse counts such a block by those pages; what freed ones keep
// in memory counts against the maximum but not in HeapBytesInUse.
void* HeapAllocCopy(Heap* h, size_t bytes, const void* source, size_t copied);

// ---------------------------------------------------------------------------
// Modules.  ModuleLoad looks in the directory of the library's own file first,
// then along the dynamic loader's usual search.
struct Module;
Module* ModuleLoad(const char* fileName);
void* ModuleSymbol(Module* m, const char* name);  // nullptr when missing
void ModuleFree(Module* m);

// ---------------------------------------------------------------------------
// Sockets.  Errors are reported with the Winsock codes; one table maps errno.
enum : int {
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEMSGSIZE = 10040,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAESHUTDOWN = 10058,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAEHOSTUNREACH = 10065,
};
int WsaFromErrno(int err);
int LastSocketError();  // of the calling thread's last failed socket call

struct SocketsInfo {
  uint8_t majorVersion, minorVersion;
};
// Negotiates the version: 0 on success with the version that will be used.
int SocketsStartup(uint8_t major, uint8_t minor, SocketsInfo* out);
void SocketsCleanup();

// Network event bits and their indexes in NetworkEvents::errorCode.
enum : uint32_t {
  FD_READ = 1,
  FD_WRITE = 2,
  FD_OOB = 4,
  FD_ACCEPT = 8,
  FD_CONNECT = 16,
  FD_CLOSE = 32
};
enum : int { FD_READ_BIT, FD_WRITE_BIT, FD_OOB_BIT, FD_ACCEPT_BIT, FD_CONNECT_BIT, FD_CLOSE_BIT, FD_MAX_EVENTS };
struct NetworkEvents {
  uint32_t events;
  int errorCode[FD_MAX_EVENTS];
};

struct Socket;
Socket* TcpSocket();  // IPv4 stream socket, blocking
void SocketClose(Socket* s);
int SocketSetNonBlocking(Socket* s);  // 0 or -1
int SocketSetNoDelay(Socket* s);
// At most about `bytes` not yet sent wait in the kernel: a send beyond that
// is refused (WSAEWOULDBLOCK), and FD_WRITE comes once half of it went out.
int SocketLimitUnsent(Socket* s, int bytes);
int SocketSetReuseAddr(Socket* s);
// Addresses are in network byte order, ports in host byte order.
int SocketBind(Socket* s, uint32_t address, uint16_t port);
int SocketListen(Socket* s, int backlog);  // backlog < 0: the system's maximum
int SocketConnect(Socket* s, uint32_t address, uint16_t port);
Socket* SocketAccept(Socket* s, uint32_t* peerAddress, uint16_t* peerPort);
int SocketLocalPort(Socket* s);
int SocketRecv(Socket* s, void* buffer, int length);      // >0, 0 at end, -1
int SocketSend(Socket* s, const void* data, int length);  // never raises SIGPIPE
// One send call for several pieces: sends and reports exactly as SocketSend
// would for their concatenation (at most kMaxSendPieces pieces).
struct SendPiece {
  const void* data;
  int length;
};
constexpr int kMaxSendPieces = 64;
int SocketSendPieces(Socket* s, const SendPiece* pieces, int count);
// As SocketSendPieces, for a thread other than the one that waits on the
// socket's network event: it never blocks and leaves the event selection as
// it is (a short or refused send arms no FD_WRITE), so the caller must hand
// what is left to that thread.  The caller orders it with that thread's sends.
int SocketSendAside(Socket* s, const SendPiece* pieces, int count);
// Makes the socket's close abortive (a reset at once, unsent bytes dropped),
// so that a peer which reads nothing still sees the connection end.  0 or -1.
int SocketAbortOnClose(Socket* s);
// As SocketRecv, for a thread other than the one that waits on the socket's
// network event: it never blocks and leaves the event selection as it is.
// >0 bytes, or -1: nothing now, or (with *ended set) the end of the stream
// or an error, which that thread learns of from its own event.
int SocketRecvAside(Socket* s, void* buffer, int length, bool* ended);
int SocketWatchFd(const Socket* s);  // the descriptor, for poll(2) only
// The thread that waits on the socket's network event took FD_READ and
// chose not to receive now: FD_READ may be reported again, as after a receive.
void SocketReadDeferred(Socket* s);

// Network event selection, as the channel code relies on it:
// - FD_CONNECT once, when a non-blocking connect completes, with its error.
// - FD_ACCEPT while a connection waits; again only after an accept call.
// - FD_READ while data waits; again only after a receive call.
// - FD_WRITE when the connect completes, and again only after a send that was
//   refused with WSAEWOULDBLOCK; never continuously.
// - FD_CLOSE once, when the peer has closed or reset the connection; after a
//   graceful close only once the data still readable has been read.
// Enumerating reports and clears what is pending.
NetEvent* NetEventCreate();
void NetEventClose(NetEvent* n);
void NetEventReset(NetEvent* n);
int EventSelect(Socket* s, NetEvent* n, uint32_t mask);  // 0 or -1
int EnumNetworkEvents(Socket* s, NetEvent* n, NetworkEvents* out);  // 0 or -1

// Resolver (thread-safe forms).
int ResolveIPv4(const char* host, uint32_t* addresses, int capacity);  // count
int ServicePort(const char* name);  // host order, -1 when unknown
uint32_t ParseIPv4(const char* text);  // 0xFFFFFFFF when not dotted IPv4
std::string FormatIPv4(uint32_t address);

// ---------------------------------------------------------------------------
// The ICMP echo socket: raw where the process may open one, otherwise an ICMP
// datagram ("ping") socket where the kernel allows it for the process's
// group.  The difference is hidden: what is sent and received is the ICMP
// message without the IPv4 header, and IcmpIdentifier tells the identifier
// under which replies arrive (the low 16 bits of the process id on a raw
// socket, the one the kernel assigned on a datagram socket).
struct IcmpSocket;
IcmpSocket* IcmpOpen();
bool IcmpIsRaw(IcmpSocket* s);
int IcmpSetReceiveBuffer(IcmpSocket* s, int bytes);
int IcmpBindAny(IcmpSocket* s);
uint16_t IcmpIdentifier(IcmpSocket* s);
int IcmpSendTo(IcmpSocket* s, const void* message, int length, uint32_t address);
// Receives one datagram: the ICMP message's length (it may be 0 or short),
// kIcmpRecvError for a failed or oversized receive (the caller skips it), or
// kIcmpStopped once IcmpStop was called.
enum : int { kIcmpRecvError = -1, kIcmpStopped = -2 };
int IcmpReceive(IcmpSocket* s, void* buffer, int capacity, uint32_t* source);
void IcmpStop(IcmpSocket* s);  // wakes and ends every IcmpReceive
void IcmpClose(IcmpSocket* s);

// ---------------------------------------------------------------------------
// Host windows: queues of posted messages.  A handle names its window's slot
// and that slot's generation, so a stale handle is refused and never reaches
// a newer window (one slot gives a handle again only after 2^32 windows);
// looking a handle up takes no lock shared with other windows.  A post
// fails when the window does not exist or already holds kWindowQueueLimit
// messages; it never waits.  WindowFd is readable while a message waits.
// Several threads may take from one window; messages come out in posting
// order.  A post wakes a taker only when one sleeps.
using WindowHandle = uintptr_t;
constexpr int kWindowQueueLimit = 10000;
struct WindowMessage {
  uint32_t message;
  uint32_t wParam;
  uintptr_t lParam;
  uint64_t tag;  // the poster's own mark, handed to the releaser
};
WindowHandle WindowCreate();
void WindowDestroy(WindowHandle w);
bool WindowPost(WindowHandle w, const WindowMessage& m);
// Posts the first of the messages that the window has room for, in order,
// as one operation (one wake-up at most): how many were posted, or -1 when
// the window does not exist.  Those left out were not posted, exactly as a
// WindowPost of each would have been refused.
int WindowPostBatch(WindowHandle w, const WindowMessage* messages, int count);
int WindowGet(WindowHandle w, WindowMessage* out, int32_t timeoutMs);  // 1, 0, -1
int WindowFd(WindowHandle w);
int WindowPending(WindowHandle w);  // -1 when no such window
// Called by WindowDestroy, outside any window lock, for each message still
// waiting whose lParam is not 0.
using WindowReleaser = void (*)(const WindowMessage& m);
void WindowSetReleaser(WindowReleaser r);
// The window's room signal, for a poster held by a full window.
// WindowWatchRoom asks for the signal and answers whether the window already
// has room (holds at most kWindowRoomMark messages) or is gone; once asked,
// the hook is called for the window, outside any window lock, by the take
// that brings it down to kWindowRoomMark, or by its destroy.  Asked and
// looked at in that order, a signal is never missed: either that take sees
// the request or this look sees the take.
constexpr int kWindowRoomMark = kWindowQueueLimit * 3 / 4;
bool WindowWatchRoom(WindowHandle w);
using WindowRoomHook = void (*)(WindowHandle w);
void WindowSetRoomHook(WindowRoomHook hook);
// Watching for the window's posters.  A poster that reads a descriptor and
// posts what it read may let a taker that is about to sleep on the empty
// window watch that descriptor too, and read it on the taker's own thread:
// the message then reaches the host without a second thread's wake-up.
// A poster names itself with WindowWatchAdd (a source number of its own);
// a taker watches only where no thread spins (SpinMaxThreads() is 0), only
// while the window has 1 to kWindowWatchMax sources,
// only one taker of a window at a time, and only while the host has not
// asked for WindowFd.  The collect hook says whether a source may be watched
// now and fills in its descriptor; it is called under the window's post
// lock, so it takes no lock itself.  The serve hook is called, with no
// window lock held, for each one that poll found ready; it answers false
// when it read nothing (another thread was reading, or the watch was stale),
// and the taker then sleeps without watching until its call ends.
// WindowWatchRemove, called before the poster closes the descriptor, wakes
// a taker that watches it; one that collects afterwards no longer finds it.
constexpr int kWindowWatchMax = 4;
struct WindowWatch {
  int fd;
  uint32_t source;
  uint32_t serial;  // the poster's own mark, handed back to serve
};
using WindowWatchCollect = bool (*)(uint32_t source, WindowWatch* out);
using WindowWatchServe = bool (*)(const WindowWatch& watch);
void WindowSetWatchHooks(WindowWatchCollect collect, WindowWatchServe serve);
void WindowWatchAdd(WindowHandle w, uint32_t source);
void WindowWatchRemove(WindowHandle w, uint32_t source);
void SetWindowWatchAllowed(bool allowed);  // tests and the bench: false, takers never watch
uint64_t WindowWatchServes(WindowHandle w);  // its takers' serves that read something
bool WindowWatched(WindowHandle w);  // a taker sleeps watching its sources now

// ---------------------------------------------------------------------------
// Profile (INI) files.  A file name without '/' lives in ProfileDirectory():
// $TAMVEX_PROFILE_DIR, else $XDG_STATE_HOME/tamvex, else ~/.local/state/tamvex,
// created when first needed.  Sections and keys match without regard to case;
// a write keeps everything else in the file as it was and is atomic.  Values
// are stored as given, with no escapes (a backslash is an ordinary character),
// on their key's one line: a write of a value holding a line feed or a
// carriage return is refused; a value with blanks at an end is quoted.
// A profile file is a regular file of at most kProfileFileMaxBytes: anything
// else at its path (a symbolic link, a FIFO, a device, a larger file) reads as
// no file and is never written nor replaced; no call waits on such a file.
constexpr size_t kProfileFileMaxBytes = 1 << 20;
std::string ProfileDirectory();
std::string ProfilePath(const char* fileName);
int ProfileGetInt(const char* section, const char* key, int defaultValue, const char* fileName);
bool ProfileGetString(const char* section, const char* key, std::string* value, const char* fileName);
bool ProfileWriteString(const char* section, const char* key, const char* value, const char* fileName);
// Several keys in one atomic replacement, in order; nothing is written when
// any of them would be refused.  Given the file's lock, held, the new content
// is synced to disk only once that lock is let go, so that other processes
// do not wait on the disk (a crash in that moment can lose the file where
// the file system does not keep a rename behind the data it names).
struct ProfileValue {
  const char* section;
  const char* key;
  const char* value;
};
class ProfileFileLock;
bool ProfileWriteStrings(const ProfileValue* values, size_t count, const char* fileName,
                         ProfileFileLock* heldLock = nullptr);
// Advisory lock across processes on a profile file (a separate lock file, so
// that atomic replacement of the file itself does not lose it).  Waits at
// most waitMs for another holder (negative: without limit); held() says
// whether the lock was taken.
class ProfileFileLock {
 public:
  explicit ProfileFileLock(const char* fileName, int32_t waitMs = -1);
  ~ProfileFileLock();
  ProfileFileLock(const ProfileFileLock&) = delete;
  ProfileFileLock& operator=(const ProfileFileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  friend bool ProfileWriteStrings(const ProfileValue*, size_t, const char*, ProfileFileLock*);
  int fd_;
  int syncFile_ = -1;  // syncs put off until the lock is let go
  int syncDirectory_ = -1;
};

}  // namespace tvx::plat
