// A small core for page tests of the views, played on top of the stand-in page
// interface: it keeps the catalogue, statuses, queue, settings and account,
// answers the program's commands from them and publishes the events the real
// core would. A classic script run after the stand-in is in place and before
// the page's own; a test's set-up calls core.load(state) with the starting
// state, then may hold, fail or answer commands itself. Tests drive it from
// page.evaluate through the globals `core` and `standIn`.
(function (root) {
  'use strict';

  const json = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  function notInstalled(latest) {
    return {
      installed: null,
      latest: latest === undefined ? null : latest,
      queued: false,
      progress: null,
      ready: null,
      running: false,
      unverified: null,
    };
  }

  function createFakeCore(standIn) {
    const defaults = () => ({
        startupError: null,
        account: { state: 'signed_in', profile: { uid: 'u1', username: 'mira', picture: '' } },
        catalog: { games: [] },
        statuses: {},
        queue: { games: [], paused: false },
        settings: { library: null, auto_update: true, close_to_tray: true, autostart: false },
        me: null,
        update: { state: 'idle' },
        version: '0.1.0',
        notes: {},
        offline: false,
        verifyRepairs: 0,
      });
    let s = defaults();

    const emit = (payload) => standIn.emit('core', payload);
    const failure = (code, message) => ({ code: code, message: message });
    const status = (game) => {
      if (!s.statuses[game]) s.statuses[game] = notInstalled(null);
      return s.statuses[game];
    };
    const dequeue = (game) => {
      s.queue.games = s.queue.games.filter((id) => id !== game);
      status(game).queued = false;
      status(game).progress = null;
    };

    standIn
      .on('startup_error', () => json(s.startupError))
      .on('account', () => json(s.account))
      .on('catalog', () => json(s.catalog))
      .on('refresh_catalog', () => {
        if (s.offline) {
          emit({ event: 'offline' });
          throw failure('offline', 'the service cannot be reached');
        }
        return false;
      })
      .on('statuses', () => json(s.statuses))
      .on('queue', () => json(s.queue))
      .on('install', (args) => {
        const st = status(args.game);
        if (st.latest === null) throw failure('unavailable', 'no build for this computer');
        st.unverified = null;
        if (!s.queue.games.includes(args.game)) s.queue.games.push(args.game);
        st.queued = true;
        emit({ event: 'queue' });
        return null;
      })
      .on('pause', () => {
        s.queue.paused = true;
        const head = s.queue.games[0];
        if (head) status(head).progress = null;
        emit({ event: 'queue' });
        return null;
      })
      .on('resume', () => {
        s.queue.paused = false;
        emit({ event: 'queue' });
        return null;
      })
      .on('play', (args) => {
        const st = status(args.game);
        if (!st.installed) throw failure('not_installed', 'the game is not installed');
        if (st.running) throw failure('running', 'the game is running');
        st.running = true;
        emit({ event: 'started', game: args.game });
        return null;
      })
      .on('stop', (args) => {
        const st = status(args.game);
        if (st.running) {
          st.running = false;
          st.installed.playtime += 600;
          st.installed.last_played = Math.floor(Date.now() / 1000);
          emit({ event: 'exited', game: args.game, played: 600 });
        }
        return null;
      })
      .on('verify', (args) => {
        const st = status(args.game);
        if (!st.installed) throw failure('not_installed', 'the game is not installed');
        return s.verifyRepairs;
      })
      .on('uninstall', (args) => {
        const st = status(args.game);
        if (!st.installed && !st.queued) throw failure('not_installed', 'the game is not installed');
        dequeue(args.game);
        st.installed = null;
        st.unverified = null;
        emit({ event: 'uninstalled', game: args.game });
        emit({ event: 'queue' });
        return null;
      })
      .on('latest_notes', (args) => {
        if (!(args.game in s.notes)) throw failure('unavailable', 'no build');
        return s.notes[args.game];
      })
      .on('open_folder', () => null)
      .on('settings', () => json(s.settings))
      .on('set_settings', (args) => {
        s.settings = json(args.settings);
        return null;
      })
      .on('update_status', () => json(s.update))
      .on('check_update', () => json(s.update))
      .on('restart_to_update', () => null)
      .on('plugin:app|version', () => s.version)
      .on('plugin:dialog|open', () => s.dialogAnswer === undefined ? null : s.dialogAnswer)
      .on('me', () => json(s.me))
      // linkCodes: the answers in turn, {code, in: seconds to expiry} or {fail: a failure}.
      .on('link_code', () => {
        const next = (s.linkCodes || []).shift() || { code: 'LNK-7Q2M-K4XD', in: 600 };
        if (next.fail) throw next.fail;
        return { code: next.code, expires_at: Math.floor(Date.now() / 1000) + next.in };
      });

    return {
      get state() {
        return s;
      },
      /** Replaces the state: the defaults with the keys of init. */
      load: function (init) {
        s = Object.assign(defaults(), json(init || {}));
      },
      emit: emit,
      /** A download step of the queue's head, recorded and published as the core does. */
      progress: function (game, done, total) {
        status(game).progress = [done, total];
        emit({ event: 'progress', game: game, done: done, total: total });
      },
      /** The head download applied: installed at version, out of the queue. */
      finish: function (game, version, extra) {
        dequeue(game);
        status(game).installed = Object.assign(
          {
            version: version,
            size: 2000000000,
            installed_at: Math.floor(Date.now() / 1000),
            playtime: 0,
            last_played: null,
            folder: '/home/mira/Games/' + game,
            notes: '',
          },
          extra || {},
        );
        emit({ event: 'installed', game: game, version: version });
        emit({ event: 'queue' });
      },
      /** Sets the account and announces it, as the core does on a change. */
      setAccount: function (account) {
        s.account = json(account);
        emit({ event: 'account' });
      },
      notInstalled: notInstalled,
    };
  }

  root.standIn = root.__standIn;
  root.core = createFakeCore(root.standIn);
})(globalThis);
