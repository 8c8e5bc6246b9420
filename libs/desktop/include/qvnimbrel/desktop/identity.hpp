// Who the desktop shell is: product name, version, application and tray identifiers,
// and where the agent program it runs lives.
#pragma once

#include <filesystem>
#include <string_view>

#include "qvnimbrel/base/version.hpp"

namespace qvn::desktop {

inline constexpr std::string_view kProductName = "Quorvel Nimbrel";
// The project version, the same as the agent program's.
inline constexpr const std::string_view& kVersion = kProductVersion;
// The application identifier: the single-instance name on the session bus.
inline constexpr std::string_view kAppId = "com.quorvel.Nimbrel";
inline constexpr std::string_view kPackageName = "qvnimbrel-shell";
inline constexpr std::string_view kTrayId = "qvnimbrel";
inline constexpr std::string_view kMainWindowLabel = "main";
// The agent program's file name; it lives beside the running shell executable.
inline constexpr std::string_view kAgentProgramName = "qvnimbrel";

// The directory of the running executable (links in /proc/self/exe resolved) joined
// with "qvnimbrel". When /proc/self/exe cannot be read: the bare "qvnimbrel".
std::filesystem::path agent_program_path();

}  // namespace qvn::desktop
