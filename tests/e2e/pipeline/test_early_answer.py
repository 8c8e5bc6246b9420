"""An answer that the real `qvnimbrel proxy` gives before it has read a prompt's body reaches a
client that sends its body whole before it reads anything: a 24 MiB prompt that finds the body
memory budget held gets its 503 and Retry-After, not a connection reset under its upload."""

import os
import sys
import threading

sys.path.insert(0, os.environ["QVN_SUPPORT"])
from proxy_client import read_response  # noqa: E402
from proxy_harness import VHOST, Harness, chat, check, finish, header, wait_for  # noqa: E402


def upload_whole(h, body):
    """Sends one POST with `body` whole, then reads its response; the response or the OSError."""
    sock = h.tls()
    try:
        sock.settimeout(60)
        head = ("POST /v1/chat/completions HTTP/1.1\r\nHost: %s\r\ncontent-type: application/json\r\n"
                "Content-Length: %d\r\n\r\n" % (VHOST, len(body))).encode()
        sock.sendall(head + body)
        return read_response(sock)
    except OSError as e:
        return e
    finally:
        sock.close()


def refused_while_uploading():
    # A 1 MiB budget held by a prompt that waits for its verdict, and a short wait for room: the
    # 24 MiB prompt behind it is refused after its first 256 KiB, while its client still sends.
    slow = {"POST /api/v1/guard": [{"status": 200, "delay": 3,
                                    "body_json": {"decision": "allow", "event_id": "e1"}}]}
    env = {"QVNIMBREL_TEST_INSPECTION_LIMIT": str(4 << 20), "QVNIMBREL_BODY_MEMORY_MIB": "1",
           "QVNIMBREL_TEST_BODY_MEMORY_WAIT_MS": "300"}
    with Harness(engine_script=slow, env=env, test_agent=True) as h:
        holder = []
        held = threading.Thread(target=lambda: holder.append(
            upload_whole(h, chat("x" * (700 * 1024)))))
        held.start()
        check(wait_for(lambda: h.guard_requests(), 10), "the first prompt waits for its verdict")
        status = upload_whole(h, chat("y" * (24 << 20)))
        held.join(30)
        check(isinstance(status, tuple), "the large prompt's client met %r, not the answer" % (status,))
        if isinstance(status, tuple):
            code, headers, _ = status
            check(code == 503 and header(headers, "retry-after") == "5",
                  "the large prompt's answer %r" % (status[:2],))
        check(holder and isinstance(holder[0], tuple) and holder[0][0] == 200,
              "the prompt that held the budget %r" % holder)
        check(len(h.upstream.requests) == 1 and len(h.rows()) == 1,
              "only the prompt that held the budget went on and was recorded")


def main():
    refused_while_uploading()
    finish()


if __name__ == "__main__":
    main()
