// Whether a file, a folder, a process or a socket belongs to this process's user. In a user
// namespace every user the namespace does not map reads as the overflow id
// (/proc/sys/kernel/overflowuid, 65534), whoever it really is, and a process whose own user
// the namespace does not map has that id too: there, another user's file or connection would
// read as this user's. So the overflow id is never taken for this user: what it owns may be
// anyone's.
#pragma once

#include <sys/types.h>

namespace qvn {

// The overflow id, read once; 65534 when it cannot be read.
uid_t overflow_uid();

// True when `owner` is this process's effective user and not the overflow id.
bool is_own_user(uid_t owner);

}  // namespace qvn
