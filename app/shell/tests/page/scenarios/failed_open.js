// The core did not open: only the shell's own commands work.
export default async function ({ call, report }) {
  await report({
    visibility: document.visibilityState,
    startup_error: await call('startup_error'),
    account: await call('account'),
    statuses: await call('statuses'),
    install: await call('install', { game: 'demo' }),
    update_status: await call('update_status'),
    check_update: await call('check_update'),
    restart_to_update: await call('restart_to_update'),
    unknown: await call('Install', { game: 'demo' }),
  });
}
