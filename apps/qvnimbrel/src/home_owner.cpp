/*
 * Decides whose rights a run uses from the folder HOME names. decide_home opens HOME and reads the
 * owner of that open folder. A caller that is not root gets an empty decision unless someone else
 * owns it. For root, a folder owned by itself goes to roots_own_home, which resolves links and
 * checks the whole path. A folder owned by another user goes to account_of, which builds the
 * account to switch to. Every refusal is one Error sentence, and most of them end in the advice
 * kept in kActFor.
 */
#include "home_owner.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "qvnimbrel/base/own_user.hpp"
#include "qvnimbrel/base/owned_path.hpp"
#include "qvnimbrel/base/unique_fd.hpp"

namespace qvn::cli {
namespace {

constexpr const char* kActFor =
    "set HOME to the home of the user to act for, or run qvnimbrel as that user";

// The account of `uid` from the user database, with all of its groups.
std::optional<HomeOwner> account_of(uid_t uid) {
  // getpwuid_r returns ERANGE while the buffer is too small. The buffer doubles from 16 KiB and
  // stops growing once it reaches 1 MiB (1 << 20).
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  // found stays null when there is no entry, and also when ERANGE persisted at the 1 MiB cap.
  if (found == nullptr) return std::nullopt;
  HomeOwner owner{
      uid, entry.pw_gid, {}, entry.pw_name, entry.pw_shell != nullptr ? entry.pw_shell : ""};
  // getgrouplist returns -1 when the array is too small and may set count to the size it needs.
  // For example, with 40 groups, 32 becomes 40 and the next try fits. If count did not grow, the
  // size doubles instead. After 8 failed tries there is no account.
  int count = 32;
  for (int tries = 0; tries < 8; ++tries) {
    owner.groups.resize(static_cast<std::size_t>(count));
    const int wanted = count;
    if (::getgrouplist(entry.pw_name, entry.pw_gid, owner.groups.data(), &count) >= 0) {
      owner.groups.resize(static_cast<std::size_t>(count));
      return owner;
    }
    if (count <= wanted) count = wanted * 2;
  }
  return std::nullopt;  // a group list that keeps growing: no account to trust
}

// Root's own HOME: the folder and the way to it must be root's alone, or another user could
// put links or files of their own where root is about to write.
Result<HomeDecision> roots_own_home(const std::string& home) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(home, ec);
  if (ec) {
    return Error("HOME " + home + " cannot be resolved (" + os_error_text(ec.value()) +
                 "): " + kActFor);
  }
  // Any refusal from open_owned_path is put into the message as its own text.
  auto held = open_owned_path(real, 0, O_RDONLY | O_DIRECTORY);
  if (!held) {
    return Error("HOME " + home + " is root's, but " + held.error().message +
                 ": set HOME to a folder that only root can change, or run qvnimbrel as the "
                 "user whose home it is");
  }
  // The owner is read again from what open_owned_path opened, since the folder checked in
  // decide_home may have been replaced since.
  if (held->st.st_uid != 0) {
    return Error("HOME " + home + " changed owner while it was looked at: " + kActFor);
  }
  HomeDecision decision;
  // Set only when canonical changed the text. A trailing slash or a "..", and not only a link,
  // makes it differ.
  if (real.string() != home) decision.resolved_home = real.string();
  return decision;
}

}  // namespace

Result<HomeDecision> decide_home(const std::optional<std::string>& home) {
  const uid_t self = ::geteuid();
  const bool root = self == 0;
  // An unset, empty or relative HOME is harmless for a user acting as themselves. Root, though,
  // would have no owner to decide on.
  if (!home || home->empty() || (*home)[0] != '/') {
    if (!root) return HomeDecision{};
    return Error("HOME is not set to an absolute path, so root has no home to act in: " +
                 std::string(kActFor));
  }
  // The owner comes from fstat on the opened descriptor, so it describes the very folder opened
  // rather than whatever the name points to later.
  UniqueFd dir(::open(home->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!dir.valid() || ::fstat(dir.get(), &st) != 0) {
    // errno is saved first: the string building and the return below could overwrite it.
    const int err = errno;
    if (!root) return HomeDecision{};
    return Error("HOME " + *home + " is not a folder that can be opened (" + os_error_text(err) +
                 "): " + kActFor);
  }
  if (is_own_user(st.st_uid)) return root ? roots_own_home(*home) : HomeDecision{};
  const std::string owner_uid = std::to_string(st.st_uid);
  if (!root) {
    return Error("HOME " + *home + " belongs to uid " + owner_uid + ", not to this user (uid " +
                 std::to_string(self) +
                 "): run qvnimbrel as that user, or with HOME set to "
                 "your own home");
  }
  // The overflow id is refused before the account lookup, which could otherwise find a real
  // account with that uid.
  if (st.st_uid == overflow_uid()) {
    return Error("HOME " + *home + " belongs to the overflow id " + owner_uid +
                 ", which stands for a user this namespace does not map, so it cannot be run "
                 "as its owner: " +
                 kActFor);
  }
  auto owner = account_of(st.st_uid);
  if (!owner) {
    return Error("HOME " + *home + " belongs to uid " + owner_uid +
                 ", which has no user account here: run qvnimbrel as that user");
  }
  HomeDecision decision;
  decision.switch_to = std::move(*owner);
  return decision;
}

}  // namespace qvn::cli
