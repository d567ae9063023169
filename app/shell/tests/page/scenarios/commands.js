// Every command through the bridge against the stand-in, with argument errors.

// A PNG of one red pixel.
const PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC';
export default async function ({ call, report, listen, waitFor }) {
  const core = await listen('core');
  const out = {};
  out.startup_error = await call('startup_error');
  out.unknown = await call('Install', { game: 'tetra' });
  out.install_without_game = await call('install');
  out.install_bad_type = await call('install', { game: 5 });
  out.settings = await call('settings');
  out.account_first = await call('account');
  out.sign_in = await call('sign_in');
  out.refresh_catalog = await call('refresh_catalog');
  out.catalog_games = ((await call('catalog')).ok?.games ?? []).map((g) => g.id);
  out.statuses_keys = Object.keys((await call('statuses')).ok ?? {});
  out.queue = await call('queue', { ignored: true });
  out.pause = await call('pause', { any: 1 });
  out.queue_paused = await call('queue');
  out.resume = await call('resume');
  out.check_username = await call('check_username', { name: 'somebody', invite: null });
  out.check_username_no_invite = await call('check_username', { name: 'somebody' });
  out.check_code = await call('check_code', { code: 'QVR-AAAA-BBBB' });
  out.me = await call('me');
  out.rename = await call('rename', { username: 'alice2' });
  out.rename_device = await call('rename_device', { name: 'desk' });
  out.link_code = await call('link_code');
  out.set_picture = await call('set_picture', { image: [...atob(PNG)].map((c) => c.charCodeAt(0)) });
  out.clear_picture = await call('clear_picture');
  out.remove_device_missing = await call('remove_device', { id: 999999 });
  out.redeem = await call('redeem', { code: 'LNK-AAAA-BBBB' });
  out.register = await call('register', { invite: 'QVR-AAAA-BBBB', username: 'bob' });
  out.remove_device_bad = await call('remove_device', { id: 'x' });
  out.set_picture_bad = await call('set_picture', { image: [1, 300] });
  out.set_settings_relative = await call('set_settings', {
    settings: { library: 'games', auto_update: true, close_to_tray: true, autostart: false },
  });
  out.set_settings_autostart = await call('set_settings', {
    settings: { library: null, auto_update: true, close_to_tray: true, autostart: true },
  });
  out.settings_after = await call('settings');
  out.open_folder_missing = await call('open_folder', { game: 'tetra' });
  out.stop = await call('stop', { game: 'tetra' });
  out.latest_notes = await call('latest_notes', { game: 'tetra' });
  out.install = await call('install', { game: 'tetra' });
  out.installed = await waitFor(async () => (await call('statuses')).ok?.tetra?.installed != null, 30000);
  out.verify = await call('verify', { game: 'tetra' });
  out.play = await call('play', { game: 'tetra' });
  out.play_again = await call('play', { game: 'tetra' });
  out.exited = await waitFor(async () => core.some((e) => e.event === 'exited'), 20000);
  out.open_folder = await call('open_folder', { game: 'tetra' });
  out.uninstall = await call('uninstall', { game: 'tetra' });
  // Events travel apart from answers: the uninstall's event may reach the page after its answer.
  await waitFor(async () => core.some((e) => e.event === 'uninstalled'), 20000);
  out.update_status = await call('update_status');
  out.restart_to_update = await call('restart_to_update');
  out.core_events = [...new Set(core.map((e) => e.event))].sort();
  await report(out);
}
