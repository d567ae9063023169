// A self-update is offered once the test publishes it, then downloaded; the program then
// ends, which installs it.
export default async function ({ call, report, listen, sleep }) {
  const seen = await listen('update');
  await report({ listening: true, first: await call('update_status') }, false);
  await sleep(1500);
  const checked = await call('check_update');
  await sleep(200);
  await report({ checked, again: await call('check_update'), states: seen.map((s) => s.state) });
}
