// Memory the C library keeps for reuse after a large reply, given back to
// the system a moment after the reply has been let go, once the engine has
// let go of its own pieces of it too. The C library keeps what is freed in
// the arena it came from, and the commands' threads spread over many: after
// a burst of calls of reward lists of megabytes, more than half a gigabyte
// stayed resident in the window.
//
// The trim walks every arena and hands their free pages back one by one:
// after a burst of 64 replies of 16 MiB it took some 9 ms, with the web
// engine's own heap beside them more (node/bench/give_back_bench.cpp), too
// long to hold the window's loop for on each large reply. It runs on a
// thread of its own.
#pragma once

#include <chrono>
#include <functional>

namespace zilvane::node::shell {

// What the memory is given back with: the C library's trim.
void trim_free_memory();

// A request to give memory back: the first one starts a wait of `after`,
// then `trim` runs on a thread of its own; the requests made within that
// wait share its trim. The thread belongs to the request function and its
// copies, whoever holds the last of them and however long after whatever
// made it is gone: a trim still waiting when that copy goes is dropped.
std::function<void()> give_back_later(std::chrono::milliseconds after = std::chrono::seconds(1),
                                      std::function<void()> trim = trim_free_memory);

}  // namespace zilvane::node::shell
