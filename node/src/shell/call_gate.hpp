// The page's one way to the shell: a script of the shell's own, run in a
// script world of its own that the page's scripts cannot reach, posts the
// page's calls to the shell's message handler, which exists in that world
// only (BRIDGE.md).
//
// The web engine carries every string posted to the handler into this
// process before the handler can read its length, so a page script that
// posted long strings in a loop once queued gigabytes here. The gate
// refuses what the shell would refuse from its length, and holds back what
// would crowd the shell, before anything is posted.
#pragma once

#include <string>

namespace zilvane::node::shell {

// The script world the gate runs in and the handler lives in.
inline constexpr const char* kGateWorld = "zilvane-gate";

// The gate's script, its bounds written in from common/bounds.hpp and the
// shell's refusals in the shell's own words.
const std::string& call_gate_script();

}  // namespace zilvane::node::shell
