// The test twin's hooks into the page: ops that run script in the page and send events
// to it, and the test-only command __sleep.
#pragma once

namespace qvn::shell {

struct Shell;
class TestHookOps;

// eval {"js": BODY}: BODY runs as the body of an async function in the page, once the
// page has finished loading (at most 10 s); the answer is its JSON value or the
// exception's text. emit {"name","payload","target"}: an event through the host, as the
// shell sends them ("main" or null for every window). __sleep {"ms": N}: a page command
// on the blocking pool that sleeps N ms and answers null. click {"x","y"}: a left click at
// that point of the page (CSS pixels), as from the user. clipboard {"set": TEXT} fills the
// clipboard; clipboard {} answers its text (null when none).
void register_page_test_hooks(Shell& shell, TestHookOps& ops);

}  // namespace qvn::shell
