// Stand-in programs for the desktop application's tests: copies of
// stand_in_program placed under the names they play (see its header for the
// instructions a copy reads from "<path>.conf").
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zilvane::node::test {

// Copies the stand-in to `path` (folders created, mode 0755) with these
// instructions.
void install_stand_in(const std::filesystem::path& path, const std::vector<std::string>& conf = {});

// The starts recorded by the copy at `path`, oldest first.
std::vector<nlohmann::json> stand_in_calls(const std::filesystem::path& path);

// Waits until the copy at `path` has recorded `n` starts.
bool wait_for_calls(const std::filesystem::path& path, std::size_t n,
                    std::chrono::milliseconds limit = std::chrono::seconds(30));

// Whether a process with this pid exists and has not ended (a zombie counts
// as ended).
bool process_alive(int pid);

}  // namespace zilvane::node::test
