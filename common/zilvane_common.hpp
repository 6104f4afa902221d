// Values that the daemon and the desktop application must agree on.
#pragma once

namespace zilvane::common {

// The version both programs report (the daemon in "/status" and heartbeats).
inline constexpr const char* kVersion = "0.3.3";

// Where the desktop application always reaches the daemon.
inline constexpr const char* kDaemonAddress = "127.0.0.1:8420";

// A node id with this prefix has not been registered with the backend yet.
inline constexpr const char* kPlaceholderPrefix = "placeholder-";

inline constexpr const char* kHardwareType = "tier1_rtlsdr";

// The origin of the desktop application's web view: the only foreign origin
// whose browser requests the daemon's local interface accepts.
inline constexpr const char* kDesktopWebOrigin = "zilvane-app://localhost";

}  // namespace zilvane::common
