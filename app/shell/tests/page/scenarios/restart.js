// A downloaded self-update is installed on request and the program starts again.
export default async function ({ call, report }) {
  const checked = await call('check_update');
  await report({ checked }, false);
  const restarted = await call('restart_to_update');
  await report({ answered: restarted });
}
