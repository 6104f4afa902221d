// What the programs' calls, replies and arguments may hold: every bound on
// memory and on calls in flight, in one place, each with what was measured
// when it was set. Change one here; the code that applies it names it.
//
// Figures are for the desktop application's window process over its start
// unless said otherwise.
#pragma once

#include <cstddef>

namespace zilvane::bounds {

// ---- calls in flight ------------------------------------------------------------------

// Calls of each kind (to the service; local) the page may have in flight.
// The page's own screens and polls have a handful out at a time; a page
// script's burst of a thousand calls of a reward list of megabytes each once
// held a gigabyte and a half.
inline constexpr std::size_t kCallsInFlight = 16;

// Bytes the calls of each kind may hold between them: their replies as they
// arrive (bodies and decoders), and long replies kept for the page. Room
// for a long-lived account's list from two screens at once; sixteen
// downloads of long lists once held a gigabyte and a half before any was
// whole. One call alone may pass it, up to kCallBytes.
inline constexpr std::size_t kCallBytesInFlight = std::size_t{64} << 20;

// The most one call may hold, alone or not: its reply as it arrives and
// everything made from it (its values, their texts, the escapes of the
// page's copy), all charged together until the call answers. A long-lived
// account's lists, 100,000 items each, took 34 MiB (16 MiB of rewards,
// and the text written from them) and 45 MiB (points history of 5 MiB, and
// its values); a reward list at the body's cap (kReplyBodyBytes) takes
// twice that cap with its text. Without a ceiling, one call alone made
// what it liked: the daemon's 60 MiB of 0x01 made into the page's text cost
// +720 MiB, a points history of 50 MiB of U+1F600 +268 MiB (its escapes
// alone take 150 MiB).
inline constexpr std::size_t kCallBytes = std::size_t{128} << 20;

// A reply text from this size on is read by the page from its own origin
// rather than copied into the engine, and is tagged: each copy of a text of
// megabytes held the window's loop for seconds.
inline constexpr std::size_t kLongReply = 64 * 1024;

// Long replies kept for the page to read at a time: each holds a call in
// flight of one kind or the other, so none is dropped unread.
inline constexpr std::size_t kParkedReplies = 2 * kCallsInFlight;

// Calls the page's gate (a script of the shell's, in a world of its own)
// has posted to the shell and not yet seen answered: the calls in flight of
// both kinds, and some for those the shell refuses or answers at once. The
// gate refuses more with the shell's `too many calls in flight` before it
// posts them: the web engine carries each posted string into the window's
// process before the shell can read its length, and a page script's loop
// of a thousand posts of a megabyte each once queued gigabytes there.
inline constexpr std::size_t kCallsPosted = 2 * kCallsInFlight + 8;

// ---- a call's arguments ---------------------------------------------------------------

// A call crosses from the page as one JSON text, its arguments within it:
// the shell takes only a string, whose length it knows before it copies
// it. A value of any other kind is refused at once, but the engine has
// already turned it into values of its own, item by item, before the shell
// sees it: what that costs is out of the shell's reach, and no bound here
// applies to it. When calls came as values, 40 calls of an array of
// 520,000 zeros held the window's loop up to 2.7 s at a time, and 1,000
// calls of a string of a million U+1E01 cost +1,575 MiB and held it 35 s.
// A string too is carried whole into this process by the engine before its
// length can be read: when the page's scripts posted to the shell's handler
// themselves, 1,000 posts of a text of a million U+1E01 cost +1,098 MiB
// and held the loop 9 s, refused at once as most were; of a million 0x01
// or lone surrogates (six million characters each once escaped as JSON
// text), +2,516 and +4,905 MiB, the loop held 16 and 38 s. So the page
// hands its calls to the gate (call_gate.hpp), which refuses a text over
// this bound, and holds back calls over kCallsPosted or kArgsUnitsPosted,
// before it posts them: the same posts then cost at most +15 MiB.
//
// The call's text: a configuration, a key, a path are some kilobytes. 40
// calls of 32 MiB each once held most of a gigabyte, copied before any
// bound applied. A text of more UTF-16 units (the page's characters) than
// this is refused from its length, before it is copied; its UTF-8 copy
// (up to three bytes a unit) is charged to the call.
inline constexpr std::size_t kArgsBytes = std::size_t{1} << 20;
// UTF-16 units of the calls the gate has posted and not yet seen answered:
// two of the longest at a time. The page's own calls are some kilobytes.
// Each text the window takes in holds its loop for tens of milliseconds:
// with four at a time, 1,000 posts of a million U+1E01 held it 106-108 ms;
// with two, 79-91 ms (posting none, the page script alone held it up to
// 95 ms).
inline constexpr std::size_t kArgsUnitsPosted = 2 * kArgsBytes;
// Nesting: deeper than any the page sends.
inline constexpr int kArgsDepth = 32;
// Items (array items and object members, at any depth): the largest call the
// page makes, a whole configuration, has some two hundred. The text is read
// once, and the reading stops at the first item past the bound.
inline constexpr std::size_t kArgsItems = 4096;

// ---- replies ----------------------------------------------------------------------

// A reply body once decoded, for the commands of the desktop application: a
// long-lived account's unpaginated reward list runs to several megabytes.
inline constexpr std::size_t kReplyBodyBytes = std::size_t{64} << 20;

// Values built from JSON text (a tree of objects, arrays, strings and
// numbers, or records, lists and maps) are charged before they are built,
// for what each takes on the heap (json::heap): its own block, its place in
// its container (whose room doubles as it grows), a map node and its key.
// By shape, 63 MiB of text built: `[{},{},...]` 2.1 GiB; `[[],[],...]` 1.5
// GiB; `[0,0,...]` 1.2 GiB: the tree, not the text, is what a short
// compressed reply makes large (63 KiB of gzip cost +2,143 MiB).
// The most the values built from one text may take, whatever else is in
// flight: a long-lived account's lists take a few megabytes as values.
inline constexpr std::size_t kValueTreeBytes = std::size_t{64} << 20;
// Values are asked of the call's charge this much at a time.
inline constexpr std::size_t kValueChargeStep = std::size_t{1} << 20;

// A reply body for a command whose record is small and fixed in shape: the
// daemon's status (and its receiver's, its serial ports), a node's split,
// the network's statistics, and what the daemon answers the page's posts
// (a message of a line, a caster test's outcome quoting the caster's status
// line of at most 256 bytes, a configuration write's outcome or a refusal
// naming what was wrong). Each is under a kilobyte, a few with every
// optional field filled; built into values, 60 MiB sent to one of them cost
// +563 MiB, and made into the page's text (0x01 escaped, six bytes a byte)
// +720 MiB.
inline constexpr std::size_t kSmallRecordBytes = 256 * 1024;

// How much of a reply's body the text of a failure quotes: what the service
// says of a refusal fits. A 500 with 60 MiB of 0xFF was once quoted whole,
// as 180 MiB of replacement characters and then their escapes: +540 MiB.
inline constexpr std::size_t kQuotedBodyBytes = 1024;

// What the decoder of one layer of a compressed reply holds: zlib's state
// with its 32 KiB window, and the buffer its output passes through.
inline constexpr std::size_t kDecoderBytes = 64 * 1024;
// Layers of compression a reply may stack, each with a decoder: this bounds
// what one header line can make a transfer hold. Servers send one.
inline constexpr std::size_t kCodingLayers = 4;

// ---- memory given back ----------------------------------------------------------------

// Blocks of this size and more are mapped each on its own and go back to the
// system as soon as they are freed, on whatever thread (M_MMAP_THRESHOLD).
// Left to itself, the C library raises the threshold to 32 MiB after the
// first such block is freed, and with it what it keeps unreturned at the top
// of each thread's arena: after a burst of downloads of long lists, some 175
// MiB stayed resident in the window; in the daemon, sixteen 2 MiB
// configuration writes at once left +84 MiB (config_write_bench), +3 with
// the threshold set.
inline constexpr std::size_t kMapEachBlockFrom = std::size_t{1} << 20;

// A call that held this much (its reply, or what its transfers read) asks
// for the free memory of every arena to be given back once it is let go:
// after a burst of calls of reward lists of megabytes, more than half a
// gigabyte stayed resident otherwise. The trim takes some 9 ms after 64
// replies of 16 MiB, so smaller calls do not ask.
inline constexpr std::size_t kGiveBackAfter = std::size_t{1} << 20;

// ---- the shell's own calls -------------------------------------------------------------

// Calls of plugin:updater|check waiting for the one check that runs, which
// share its place among the calls to the service: as many as there may be
// calls of a kind. A feed that never answered once held a place for each of
// sixteen checks, and a thread for each of thousands of them.
inline constexpr std::size_t kUpdateChecksWaiting = kCallsInFlight;

// ---- events ------------------------------------------------------------------------------

// Events held per name for a page that has not listened yet (or that has
// not yet taken those before them), before the oldest are dropped: a page
// that never listens cannot make the shell grow without bound. The count
// is some ten times the daemon's lines the page shows; the bytes hold
// those lines many times over (a line is some hundred bytes), and the five
// newest of the longest a side program's line can be (process.hpp's 64 KiB
// of 0x01, escaped to 390 KB). Held by count alone, a side program that
// printed such lines to a page that did not listen cost the window +357 to
// +382 MiB.
inline constexpr std::size_t kEventsHeldPerName = 1000;
inline constexpr std::size_t kEventBytesHeldPerName = std::size_t{2} << 20;
// Bytes of events handed to the page that it has not yet taken: the rest
// wait for it among the held ones, and go out as it takes these. When the
// page listened to the name of those long lines, handed over all at once
// they held the window's loop 3.2 to 4.8 s and cost a further +878 to
// +1,005 MiB in the engine's copies on their way.
inline constexpr std::size_t kEventBytesToPage = std::size_t{1} << 20;
// Records of the daemon's events kept for the test hook to take: some half
// an hour of a scanning daemon's output, and by bytes some hundred of the
// longest lines a side program can print (as records, 64 KiB of 0x01
// escaped is 390 KB): by count alone 2,000 of those held 780 MB.
inline constexpr std::size_t kTappedEventsKept = 2000;
inline constexpr std::size_t kTappedEventBytesKept = std::size_t{32} << 20;

// ---- the application's updates ---------------------------------------------------------

// The update feed: a few hundred bytes of JSON, read whole within its time
// limit. A feed that sent a byte now and then was once read for as long as
// it liked.
inline constexpr std::size_t kUpdateFeedBytes = std::size_t{1} << 20;
inline constexpr unsigned kUpdateFeedSeconds = 30;
// The package: the application folder, some tens of megabytes compressed.
// It goes to a file beside the folder as it arrives, never into memory:
// the feed is not signed, and a feed that paired a genuine signature with
// the address of another 500 MiB made the window hold them all (+511 MiB)
// before the signature was checked. This bounds the file.
inline constexpr std::size_t kUpdatePackageBytes = std::size_t{512} << 20;
inline constexpr unsigned kUpdatePackageSeconds = 30 * 60;
// The feed and the package alike end when no byte of them has come for this
// long (libcurl judges the rate over its last five seconds, so a stall is
// seen up to five seconds later). A package address that sent 2 MiB and
// then held the connection kept the download, its file beside the folder
// and its place among the service calls for the package's whole time limit;
// a feed, for its own. A server that sends anything at all within this time
// is still waited for, up to those limits.
inline constexpr unsigned kUpdateStallSeconds = 15;

// ---- the keyring ------------------------------------------------------------------------

// How long one call to the keyring may take, the owner's time at an unlock
// prompt not included. A
// keyring answers in milliseconds; one whose process had stopped held each
// call for the session bus's own limit (25 s), twice for a sign-out.
inline constexpr unsigned kKeyringCallSeconds = 10;
// A keyring call that has waited this long says the keyring is not
// answering: calls made meanwhile fail at once rather than join it. Twenty
// Sign-out clicks at a stopped keyring held every place of the local calls
// for a minute: the configuration could not be read, and Settings took
// 11.8 s to appear.
inline constexpr unsigned kKeyringStuckAfterSeconds = 2;
// Keyring calls that may wait for it at once: half of the local calls in
// flight, whatever the keyring does. A call beyond them waits this long for
// a place (a keyring that answers frees one within milliseconds), then
// fails.
inline constexpr std::size_t kKeyringCallsAtOnce = kCallsInFlight / 2;
inline constexpr unsigned kKeyringPlaceWaitMs = 100;

// ---- files -------------------------------------------------------------------------------

// The most a configuration or identity file may hold, read or written, in
// either program; real ones hold a few kilobytes.
inline constexpr std::size_t kConfigFileBytes = std::size_t{1} << 20;

// ---- the daemon --------------------------------------------------------------------------

// A reply of the service to the daemon's own calls (its node's records, a
// few kilobytes).
inline constexpr std::size_t kDaemonServiceReplyBytes = std::size_t{1} << 20;
// A node id, whether the service names it at registration or
// node-identity.json or config.toml holds it at start. The daemon's own
// placeholder is 48 bytes ("placeholder-" and a UUID) and the ids the
// service hands out are shorter. A 300 KiB id taken once went into both
// files and into every /status reply (307,872 bytes), past what the
// window reads of a status record (kSmallRecordBytes), so that every poll
// failed.
inline constexpr std::size_t kNodeIdBytes = 128;
// A JSON request body of the local HTTP interface: settings and a
// configuration are some kilobytes.
inline constexpr std::size_t kDaemonRequestBodyBytes = std::size_t{2} << 20;
// The local HTTP interface's connections: a request's head (its request
// line and header lines) and how many lines it may have, the connections
// open at once, the bodies being read between them, and the threads that
// run handlers. A connection's memory pool holds its head and 8 KiB more;
// libmicrohttpd (0.9.75) maps a pool of more than 32 KiB afresh for each
// connection and unmaps it when it ends (one mmap and one munmap per
// connection, seen with strace). With a 64-KiB head, 8 processes of
// another user that connect, send a GET and close made each connection
// cost the event thread 0.45-0.6 ms, 43 % of it in page faults and
// clearing and 34 % in munmap's cross-CPU TLB flushes, and held the
// owner's "/status" to p50 1,018 ms; a pool of 32 KiB comes from the
// allocator's free lists. The desktop's and a browser's heads are well
// under a kilobyte.
inline constexpr std::size_t kDaemonRequestHeadBytes = 24 * 1024;
inline constexpr std::size_t kDaemonRequestHeaderLines = 100;
inline constexpr unsigned kDaemonConnections = 2048;
// Connections the kernel keeps for the local interface before the daemon
// takes them (listen's backlog; the kernel caps it at net.core.somaxconn,
// 4,096 here). Past it the kernel drops a caller's SYN, and the caller
// tries again only a second later, the owner too. Under 8 processes of
// another user that connect without waiting, on a machine loaded 16-37,
// the owner's "/status" in open loop (p50/p99 ms, answered of 750):
//   backlog   connect+GET+close   connect+GET+reset   connects never read
//   4,096     112 / 1,009          46 / 313            931 / 4,847, 746
//   1,024     3.4 / 198            5.0 / 1,027         2,172 / 5,411, 577
//     512     2.6 / 357            9.7 / 1,048         2,034 / 5,000, 620
// A shorter queue is waited on for less but drops more of the owner's
// SYNs, and a storm of connects never read drops most of them.
inline constexpr unsigned kDaemonListenBacklog = 4096;
// Threads that accept and answer the local interface's connections. Under
// 8 processes of another user that connect without waiting, each of the
// daemon's connections costs its accept, the lookup of its caller and its
// close however early it is refused, and the kernel shares the CPU out by
// thread: the daemon's share decides whether the listen queue fills and the
// owner's SYNs are dropped (each one a second's wait). The owner's
// "/status" in open loop under non-blocking connects never read, p99 ms,
// the kernel's listen overflows and the daemon's CPU in cores, with the
// machine loaded 4-11 by builds (two or three runs each):
//   threads   p99                    overflows                 CPU
//   2         1,369 / 2,091 / 2,190  65,742 / 67,752 / 68,172  0.91 / 0.77 / 0.90
//   4         1,076 / 1,087 / 1,109  64,123 / 64,418 / 65,902  1.32 / 1.27 / 1.16
//   8         82 / 83 / 90           22,588 / 6,752 / 5,407    2.20 / 1.97 / 1.87
// Storms of connect, GET and close (or reset) gave p99 37-74 ms with 4 (five
// runs each), 47-64 with 2 and 39-195 with 8. The threads stay for the
// daemon's life, and an idle daemon keeps under 10 threads: 8 would make it
// 13, so 4, and helpers join them only while the queue is crowded.
inline constexpr unsigned kDaemonEventThreads = 4;
// Helpers that take connections off the listen queue while more than
// kDaemonCrowdedQueue wait in it at a sweep (a quarter second apart; an
// owner's connection waits behind each of them), and end once no sweep has
// found it crowded for kDaemonAcceptHelpersCalmMs. A helper refuses the
// connections whose caller has gone or whose share is full at the cost of
// the accept, the lookup and the close, and hands the rest to the event
// threads. The owner's "/status" p99 ms in open loop under the three
// storms above (close, reset, never read; overflows of the last), on a
// quiet machine, two runs each:
//   helpers   close          reset          never read
//   none      32.7 / 29.3    28.9 / 29.1    1,072 / 1,054 (69,266 / 68,237)
//   4         40.6 / 38.1    39.3 / 37.4    57.8 / 65.9   (11,825 / 10,940)
// (8 event threads and no helpers: 49.3 / 51.0 under connects never read,
// with 13 threads at rest.)
inline constexpr unsigned kDaemonAcceptHelpers = 4;
inline constexpr unsigned kDaemonCrowdedQueue = 64;
inline constexpr unsigned kDaemonAcceptHelpersCalmMs = 10'000;
// Connections a looker takes at once to look their callers up together,
// where each lookup reads the kernel's text tables whole (netlink
// refused): one read serves them all. Then an acceptor takes every
// connection and never waits for a lookup; lookers (one for the server's
// life, kDaemonAcceptHelpers in all while many connections wait) take
// what it accepted, and connections worth kDaemonAcceptHelpers batches at
// most wait for their lookup or are looked up at once (their descriptors
// are reserved beside the server's). Under 8 processes of another user
// storming the port (connect, GET, close / reset / never read), a table of
// some 36,000 rows took 60-160 ms a read; the owner's "/status" p99 ms,
// quiet machine:
//   event threads looked up their own, batches of 256 on helpers:
//                                    186 / 166 / 6,944 (732 of 750 answered)
//   acceptors alone, batches of 1,024, looking up their own, two reads at
//   once:                            1,086 / 39 / 163
//   an acceptor apart from lookers, two reads at once, batches of
//     1,024:                         1,048 / 40 / 229
//     2,048:                         82 / 38 / 164, 55 / 44 / 112, 1,020 / 25 / 136
//     4,096:                         169 / 42 / 144, 305 / 81 / 194, 165 / 37 / 140
//   the same, three reads at once:   196 / 27 / 122, 148 / 49 / 125, 237 / 46 / 187,
//                                    166 / 23 / 112
// A p99 of a second is the owner's SYN dropped on a full listen queue:
// another user's blocking connects stall together for a second when the
// queue drops them, then come back together, and the room for what waits
// for a lookup has to take in such a burst.
// Where netlink answers each lookup on its own, the event threads accept
// and a helper hands each connection over as it looks it up: batches
// there only made each connection wait for the others' lookups.
inline constexpr unsigned kDaemonTextLookupBatch = 4096;
inline constexpr std::size_t kDaemonBodyBytesInFlight = std::size_t{32} << 20;
inline constexpr unsigned kDaemonHandlerThreads = 16;
// What the handlers build from their requests, all of them at once
// (HandlerBudget): the values of a body, the kept keys' texts, a
// configuration file's text and the trees read back from it. A real
// configuration write takes well under a megabyte. Before the budget,
// sixteen 2 MiB configuration writes at once (`frequencies:[0,...]`) took
// the daemon +1,107 MiB at their peak and kept +495 MiB; an unknown key
// holding arrays 100 deep, +1,042.
inline constexpr std::size_t kDaemonHandlerBytes = std::size_t{128} << 20;
// How long a connection may take at each step: the rest of a request's
// head once its request line came, its body once the head came, and the
// wait for a request on a connection new or kept alive. A reply the client
// does not read, or any other stall these do not cover, ends the connection
// after kDaemonStallSeconds without progress. Slow senders hold a place
// each, and a place of the connections, for no longer than this.
inline constexpr unsigned kDaemonHeadMs = 5000;
inline constexpr unsigned kDaemonBodyMs = 10000;
inline constexpr unsigned kDaemonIdleMs = 5000;
inline constexpr unsigned kDaemonStallSeconds = 10;
// How long a reply may wait for a caller that keeps its receive window shut
// before the kernel drops the connection (with a reset), open or already
// closed by the daemon. Counted from when the window shut, not from the
// caller's last read: the kernel does not count a window opened too little
// for what is left as progress, so a caller that reads a page by dribs
// within this time still gets it whole (9.4 KB through a 1 KiB window at
// 2.5 KB/s was cut at 4.6 KB with 2 s). Closed ends that never were read
// otherwise sat in FIN-WAIT-1 for minutes with their bytes: 28,232 of one
// stranger's held about 670 MiB of the kernel's memory.
inline constexpr unsigned kDaemonUnreadReplySeconds = 30;
// How long an answer that takes time to make (the serial-port listing,
// which reads the whole device tree) is given again to readers who come
// after it was made; readers who come while it is made wait for it. One
// other user's keep-alive flood of "/serial/ports" once kept the handler
// threads listing ports (7 of 8 cores) and held the owner's own listing
// to p99 139 ms (p50 1.5 ms). A port plugged in shows within this time.
inline constexpr unsigned kDaemonSharedAnswerMs = 1000;
// Times the daemon asks the kernel's socket diagnostics who is at the other
// end of a connection before it reads the text tables instead. With every
// second lookup failing and a failed one counted as nobody's, a stranger
// once held its own share and that of the callers nobody vouches for, the
// owner's connections were shut and 62 of 69 of its writes refused. A
// lookup takes some microseconds.
inline constexpr unsigned kSocketTableTries = 3;

// ---- the web engine's processes -------------------------------------------------------

// What the page may cost a node left running for months. WebKit checks the
// web process every 30 s against shares of this limit: past a third of it
// the process trims its caches, past half it also collects and gives memory
// back. At rest, on any screen, it sits just below the first, so the checks
// find nothing to do; whatever makes it grow (once a style changed at each
// step of the status dots' pulse, a megabyte or more a minute) is given back
// some twenty megabytes on. Checking every 60 s let it grow several times
// as fast between releases. The network process (one origin, no browsing)
// is held low too.
// What the limit does not reach: memory the C library's allocator keeps in
// the web process once the engine's collections have freed it (WebKit
// collects past the limit, but trims nothing). Each reading of a long
// history builds every reward anew, and nearly all the web process's growth
// is in the allocator's main pool. With 100,000 rewards, 60 reloads on the
// dashboard, signals and rewards screens in turn grew it by 597 MiB; every
// other kind of mapping (machine code, stacks, memory shared with the UI
// process, GPU buffers, fonts, libraries) grew by 15 MiB together.
// Once the allocator had given its free pages back (malloc_trim through
// gdb), 300 MiB above the start still stayed. That was memory in use (324
// MiB, against 41 before): the page's own list, and old pages' rewards
// still in the script engine's heap, which only a full collection frees;
// with the engine's young-generation collections one came only once the
// heap held some 290 MB. In-use memory rose and fell with the collector
// (92 to 470 MiB over the reloads), so what the pool keeps follows the
// highest it was ever filled. Below that mark its free pages go back only
// through a trim, which holds the allocator for its whole run (up to a
// second's stall of the page after each long reading), and the pool
// shrinks only from its top, which whatever is alive there holds in place.
// Making every collection a full one (JSC_useGenerationalGC=false) left
// +258/+432/+481 MiB at 20/40/60 reloads against +451/+630/+613, but
// doubled the web process's CPU at rest on the rewards screen (4 % of a
// core against 2 %) for a node that sits there for weeks, and sixty
// reloads of a long history are not what an owner does: the engine keeps
// its own collections (long_history.sh -- --parts reloads --rewards 100000
// --reloads 60 --trim).
inline constexpr unsigned kWebProcessMemoryLimitMiB = 100;
inline constexpr unsigned kNetworkProcessMemoryLimitMiB = 64;

}  // namespace zilvane::bounds
