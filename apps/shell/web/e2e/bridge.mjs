// The mocked shell: a reply table per command, a call log, and gates that hold a reply until
// the test releases it. The page's own bridge code runs unchanged on top of it.

/** Runs inside the page before its script. */
function installMock(replies) {
  const mock = { replies, calls: [], gates: {} };
  const envelope = (reply) =>
    JSON.stringify('error' in reply ? { ok: false, error: reply.error } : { ok: true, value: reply.value ?? null });
  mock.release = (cmd) => {
    const waiting = mock.gates[cmd] ?? [];
    mock.gates[cmd] = [];
    for (const resolve of waiting) resolve();
  };
  mock.count = (cmd) => mock.calls.filter((c) => c.cmd === cmd).length;
  window.__mock = mock;
  window.webkit = {
    messageHandlers: {
      qv: {
        postMessage(text) {
          const { cmd, args } = JSON.parse(text);
          mock.calls.push({ cmd, args });
          const reply = mock.replies[cmd];
          if (reply === undefined) return Promise.resolve(envelope({ error: `no reply for ${cmd}` }));
          if (reply.hang) return new Promise(() => {});
          if (reply.gate) {
            return new Promise((resolve) => {
              (mock.gates[cmd] ??= []).push(() => resolve(envelope(mock.replies[cmd])));
            });
          }
          return Promise.resolve(envelope(reply));
        },
      },
    },
  };
}

export async function installBridge(page, replies) {
  await page.addInitScript(installMock, replies);
}
