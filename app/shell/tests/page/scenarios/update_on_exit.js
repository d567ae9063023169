// A self-update is offered and downloaded; the program then ends, which installs it.
export default async function ({ call, report, listen, sleep }) {
  const seen = await listen('update');
  const checked = await call('check_update');
  await sleep(200);
  await report({ checked, again: await call('check_update'), states: seen.map((s) => s.state) });
}
