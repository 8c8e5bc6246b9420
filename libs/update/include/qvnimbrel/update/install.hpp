// Installation of a release: the AppImage this shell was started from is replaced by a
// downloaded package whose signature verified.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qvnimbrel/base/result.hpp"
#include "qvnimbrel/update/release.hpp"
#include "qvnimbrel/update/signature.hpp"

namespace qvn::update {

inline constexpr std::uint64_t kPackageCap = std::uint64_t(512) << 20;

// The answer to an install while another one is downloading: installs never wait for each
// other (a download may take up to half an hour), the running one finishes the job.
inline constexpr std::string_view kInstallBusyText =
    "an update is already being downloaded; it is installed when the download completes";

// The answer to an install that waited its while behind the start-up clean-up of partial
// downloads (remove_unfinished_downloads, in this or another copy of Quorvel) and gave up:
// nothing downloads, so trying again is the way on.
inline constexpr std::string_view kInstallSweepText =
    "the update could not start: another Quorvel was cleaning up its unfinished downloads; "
    "try again";

// The AppImage file this process was started from: its real path and the identity (device
// and inode) of the file the AppImage runtime opened and runs. Only that file (or the one an
// install of this run put in its place) is ever replaced: a file put at the same path
// otherwise (a newer manual download, say, or a file swapped in while the image unpacked)
// is the user's, not this run's.
struct StartedAppImage {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Where the runtime leaves that identity for the program it starts, beside APPIMAGE:
// "{st_dev}:{st_ino}", both decimal, of the image file it opened.
inline constexpr std::string_view kAppImageIdentityVariable = "QUORVEL_APPIMAGE_IDENTITY";

// This process's own AppImage in `env` ("NAME=value" entries; own_appimage: never the file
// of another AppImage program whose environment this process inherited), with the identity
// that the runtime gave. None when the variable is missing or malformed: the file the
// runtime ran is then unknown, and no file at the path is taken for it, so the copy does
// not update itself.
std::optional<StartedAppImage> started_appimage_in(const std::vector<std::string>& env);

// Records started_appimage_in(this process's environment). Called once, at the very start.
void remember_started_appimage();
// Records `started` instead (tests); none: not started from an AppImage.
void remember_started_appimage(std::optional<StartedAppImage> started);
// What was recorded; none when nothing was, or when this process has no AppImage.
std::optional<StartedAppImage> started_appimage();

// The recorded AppImage when it can be replaced now: still the file this run started
// from, in a folder this user may write, and not another user's file in a sticky folder.
// Otherwise one of "this copy of Quorvel can't update itself: it was not started from its
// AppImage", "the AppImage file {path} no longer exists", "the AppImage at {path} was
// replaced since Quorvel started; start the new file to update it", "Quorvel can't update
// itself: the folder {dir} is not writable by you" and "Quorvel can't update itself: {path}
// belongs to another user".
Result<StartedAppImage> installable_appimage();
Result<void> check_installable(const StartedAppImage& appimage);

struct InstallOutcome {
  enum class Kind {
    installed,
    download_failed,
    install_failed,
    // Nothing was downloaded: the AppImage cannot be replaced (check_installable's texts).
    refused,
    // Another install holds the lock; the error is kInstallBusyText.
    busy,
    // The start-up clean-up held the lock for longer than an install waits for it; the error
    // is kInstallSweepText.
    sweep_running
  };
  Kind kind = Kind::installed;
  std::string error;
};

// Under the install lock, taken without waiting (busy when another install holds it; behind
// the start-up clean-up's hold, a folder listing, it waits up to 10 s, then sweep_running):
// checks that `appimage` can be replaced, streams the package into a private temporary
// file beside it, verifies its signature with `key`, checks again that the file at the
// path is still the one this run started from, gives the new file the old file's mode and
// renames it over the path; the recorded AppImage is then the new file. Every failure
// removes the temporary file and leaves the file at the path as it was. `lock_path` is
// the install lock's file (update.lock in the state directory).
InstallOutcome download_and_install(const Release& release, const MinisignKey& key,
                                    const StartedAppImage& appimage,
                                    const std::filesystem::path& lock_path);

// Whether an install holds the lock at this moment, in this process or another. Asked
// without taking the lock: an install that starts meanwhile is never made to look busy.
bool install_running(const std::filesystem::path& lock_path);

// The partial downloads that an earlier run left beside the recorded AppImage
// (".{name}.update-" and six characters, this user's regular files), removed unless an
// install holds the lock now. An install that starts during the removal waits for it (a
// folder listing) instead of being answered busy. Called once at the start of the shell.
void remove_unfinished_downloads(const std::filesystem::path& lock_path);

// Makes SIGTERM, SIGINT and SIGHUP remove the partial file of a download in progress before
// the process ends by the signal as before; a signal the process ignores stays ignored.
// Called once at the start of the shell.
void remove_unfinished_download_on_signals();
// Removes the partial file of a download in progress now: the process is ending.
void remove_unfinished_download();

}  // namespace qvn::update
