// The page's core for the browser side of the idle benchmark: the page tests' stand-in of
// the page interface, answering as a signed-in launcher with the catalogue that
// catalog.js holds (the same 50 games the launcher gets from the stand-in service).
(function () {
  'use strict';
  const games = window.__BENCH_CATALOG__.games;
  const standIn = createQuarvelStandIn({
    convertPath: (path) => '/qvrl/' + encodeURIComponent(path),
  });
  const profile = { uid: 'u-bench', username: 'bench', picture: '' };
  const settings = { library: null, auto_update: true, close_to_tray: true, autostart: false };
  const catalog = { games };
  standIn
    .reply('startup_error', null)
    .reply('account', { state: 'signed_in', profile })
    .reply('sign_in', { state: 'signed_in', profile })
    .reply('me', { profile, devices: [] })
    .reply('catalog', catalog)
    .reply('refresh_catalog', false)
    .reply('statuses', Object.fromEntries(games.map((g) => [g.id, {
      installed: null, latest: '1.0.0', queued: false, progress: null, ready: null, running: false, unverified: null,
    }])))
    .reply('queue', { games: [], paused: false })
    .reply('settings', settings)
    .reply('update_status', { state: 'off', reason: 'this build of Quarvel has no updater key' })
    .reply('check_update', { state: 'off', reason: 'this build of Quarvel has no updater key' })
    .reply('plugin:app|version', '0.1.0');
  Object.defineProperty(window, '__QUARVEL__', { value: standIn.page });
})();
