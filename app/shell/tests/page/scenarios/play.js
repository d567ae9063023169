// Installs the game "tetra" and plays it until it ends.
export default async function ({ call, report, listen, waitFor }) {
  const core = await listen('core');
  const out = {};
  out.sign_in = await call('sign_in');
  out.refresh_catalog = await call('refresh_catalog');
  out.install = await call('install', { game: 'tetra' });
  out.installed = await waitFor(async () => (await call('statuses')).ok?.tetra?.installed != null, 30000);
  out.play = await call('play', { game: 'tetra' });
  out.exited = await waitFor(async () => core.some((e) => e.event === 'exited'), 20000);
  await report(out);
}
