// Runs the scenario that the test names, through the real bridge, and reports its findings.
const q = window.__QUARVEL__;

// What a call gave: {ok: value}, {err: {code, message}} or {refused: text}.
async function call(cmd, args = {}) {
  try {
    return { ok: await q.invoke(cmd, args) };
  } catch (e) {
    return typeof e === 'string' ? { refused: e } : { err: e };
  }
}
const report = (value, exit = true) => q.invoke('report', { value, exit });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Listens to an event through the framework's event plugin; gives what arrived so far.
async function listen(event) {
  const seen = [];
  const handler = q.registerCallback((message) => seen.push(message.payload), false);
  await q.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler });
  return seen;
}

async function waitFor(test, ms = 20000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await test()) return true;
    await sleep(100);
  }
  return false;
}

const kit = { q, call, report, sleep, listen, waitFor };
const name = await q.invoke('scenario');
try {
  const scenario = await import(`/scenarios/${name}.js`);
  await scenario.default(kit);
} catch (e) {
  await report({ crashed: String(e && e.stack ? e.stack : e) });
}
