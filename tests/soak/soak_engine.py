#!/usr/bin/env python3
"""The soak's Engine: the fake Engine of tests/support, with each guard reply chosen by the
fault kind that the prompt names ("soak <id> <kind> ..."), so the soak knows which decision
every request must end in. Loopback only.

    soak_engine.py PORT_FILE LOG_FILE

LOG_FILE gets one line per guard request: "<id> <kind>".
"""
import asyncio
import os
import re
import sys

sys.path.insert(0, os.environ.get("QVN_SUPPORT") or os.path.join(os.path.dirname(__file__), "..", "support"))
import fake_engine  # noqa: E402

MARK = re.compile(r"soak (\d+) ([a-z_]+)")
# Past the Engine client's 30 s total deadline.
LATE = 31

REPLIES = {
    "allow": {"body_json": {"decision": "allow", "event_id": "ev"}},
    "card": {"body_json": {"decision": "allow", "event_id": "ev"}},
    "block": {"body_json": {"decision": "block", "event_id": "ev", "threat_type": "prompt_injection",
                            "threats": [{"type": "prompt_injection"}]}},
    "e_garbage": {"body": "<html>upstream connect error</html>", "type": "text/html"},
    "e_reset": {"drop": True},
    "e_status": {"status": 503, "body": "{}"},
    "e_timeout": {"delay": LATE, "body_json": {"decision": "allow", "event_id": "late"}},
    "e_stall": {"stall_body": LATE, "body_json": {"decision": "allow", "event_id": "late"}},
    "e_mismatch": {"body_json": {"verdict": "allow"}},
}


class ChosenByPrompt:
    """Stands in for the fake Engine's script: the reply follows the last request body."""

    def __init__(self, log):
        self.log = log
        self.body = ""

    def next_reply(self, method, path):
        if method != "POST" or not path.endswith("/guard"):
            return {"status": 404, "body": ""}
        match = MARK.search(self.body)
        kind = match.group(2) if match else "allow"
        self.log.write("%s %s\n" % (match.group(1) if match else "-", kind))
        self.log.flush()
        reply = dict(REPLIES.get(kind, REPLIES["allow"]))
        if "body_json" in reply and match:
            reply["body_json"] = dict(reply["body_json"], event_id="ev-" + match.group(1))
        return reply


class Engine(fake_engine._Engine):
    def __init__(self, log_path):
        self.script = ChosenByPrompt(open(log_path, "a", encoding="utf-8"))

    def write_log(self, entry):
        # Called right before next_reply with no await in between: hand the body over.
        self.script.body = entry["body"]


def main(port_file, log_path):
    engine = Engine(log_path)

    async def run():
        server = await asyncio.start_server(engine.handle, "127.0.0.1", 0, backlog=1024)
        port = server.sockets[0].getsockname()[1]
        with open(port_file + ".tmp", "w") as f:
            f.write(str(port))
        os.rename(port_file + ".tmp", port_file)
        async with server:
            await server.serve_forever()

    asyncio.run(run())


if __name__ == "__main__":
    try:
        main(sys.argv[1], sys.argv[2])
    except KeyboardInterrupt:
        pass
