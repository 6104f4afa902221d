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
// whole. One call alone is
// never refused for its size: only when others hold bytes too.
inline constexpr std::size_t kCallBytesInFlight = std::size_t{64} << 20;

// A reply text from this size on is read by the page from its own origin
// rather than copied into the engine, and is tagged: each copy of a text of
// megabytes held the window's loop for seconds.
inline constexpr std::size_t kLongReply = 64 * 1024;

// Long replies kept for the page to read at a time: each holds a call in
// flight of one kind or the other, so none is dropped unread.
inline constexpr std::size_t kParkedReplies = 2 * kCallsInFlight;

// ---- a call's arguments ---------------------------------------------------------------

// The JSON text of a call's arguments: a configuration, a key, a path are
// some kilobytes. 40 calls of 32 MiB each once held most of a gigabyte,
// copied before any bound applied.
inline constexpr std::size_t kArgsBytes = std::size_t{1} << 20;
// Nesting: deeper than any the page sends; a value that refers to itself
// goes no deeper than this either.
inline constexpr int kArgsDepth = 32;
// Items (array items and object members, at any depth): the largest call the
// page makes, a whole configuration, has some two hundred. The shell measures
// a call's arguments on the window's thread, one turn of the engine's API an
// item; an array of 520,000 zeros (under 1 MiB of text) was walked to its end
// before the call was admitted. Now the walk visits at most this many, and
// refuses a longer array or object from its length. (40 such calls still
// hold the window some 15 s: the engine turns each message into values
// before the shell sees it, which no bound here reaches.)
inline constexpr std::size_t kArgsItems = 4096;

// ---- replies ----------------------------------------------------------------------

// A reply body once decoded, for the commands of the desktop application: a
// long-lived account's unpaginated reward list runs to several megabytes.
inline constexpr std::size_t kReplyBodyBytes = std::size_t{64} << 20;

// Values built from JSON text (a tree of objects, arrays, strings and
// numbers) are charged as they are built, for what each takes in memory:
// the value, its place in its container (whose room doubles as it grows)
// and its allocator's header. By shape, 63 MiB of text built: `[{},{},...]`
// 2.1 GiB, about 100 bytes a value; `[[],[],...]` 1.5 GiB, about 70;
// `[0,0,...]` 1.2 GiB, about 35: the tree, not the text, is what a short
// compressed reply makes large (63 KiB of gzip cost +2,143 MiB).
inline constexpr std::size_t kObjectValueBytes = 112;
inline constexpr std::size_t kArrayValueBytes = 80;
inline constexpr std::size_t kScalarValueBytes = 40;  // and a string's bytes
// The most the values built from one text may take, whatever else is in
// flight: a long-lived account's lists take a few megabytes as values.
inline constexpr std::size_t kValueTreeBytes = std::size_t{64} << 20;
// Values are asked of the call's charge this much at a time.
inline constexpr std::size_t kValueChargeStep = std::size_t{1} << 20;

// A reply body for a command whose record is small and fixed in shape: the
// daemon's status (and its receiver's, its serial ports), a node's split,
// the network's statistics. Each is under a kilobyte, a few with every
// optional field filled; built into values, 60 MiB sent to one of them cost
// +563 MiB.
inline constexpr std::size_t kSmallRecordBytes = 256 * 1024;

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
// MiB stayed resident.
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
inline constexpr unsigned kWebProcessMemoryLimitMiB = 100;
inline constexpr unsigned kNetworkProcessMemoryLimitMiB = 64;

}  // namespace zilvane::bounds
