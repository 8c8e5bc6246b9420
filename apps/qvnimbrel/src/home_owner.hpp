// Whose rights a run that works in HOME uses: a run acts as the owner of the home it
// changes, so nothing the owner controls in it (links, profiles.ini paths, files swapped
// between a check and a use) can lead another user's rights, root's above all, out of it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "qvnimbrel/base/result.hpp"

namespace qvn::cli {

// The account a run by root switches to: the owner of HOME.
struct HomeOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the account's groups, its primary group included
  std::string name;
  std::string shell;  // the account's login shell
};

// What a run does about HOME before it touches anything in it.
struct HomeDecision {
  // Set: HOME belongs to this account and the run goes on as it (only when run by root).
  std::optional<HomeOwner> switch_to;
  // Set: root's own HOME, reached through a link; the run uses this path, where every
  // folder is root's alone, instead of the link another user might change.
  std::optional<std::string> resolved_home;
};

// Decides for this process and the HOME of its environment:
// - run by root: HOME must be an absolute path to a folder. When another user owns it, the
//   run goes on as that user (who needs an account here, and is not the overflow id, which
//   stands for any user the namespace does not map). When root owns it, that folder
//   and every folder above it must be root's and writable by no one else (a sticky folder
//   above is fine), or another user could put their own things in root's way.
// - run by anyone else: a HOME that exists and belongs to another user is refused (this
//   process could not act as its owner); an unset or missing HOME is left as it is.
// The error is one sentence that says what to do instead.
Result<HomeDecision> decide_home(const std::optional<std::string>& home);

}  // namespace qvn::cli
