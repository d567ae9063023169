// Reports that the page loaded, then stays until the test ends the program.
export default async function ({ report, listen, sleep }) {
  const seen = await listen('core');
  await report({ loaded: true, visibility: document.visibilityState }, false);
  for (;;) {
    await sleep(200);
    if (seen.length) await report({ events: seen.splice(0).map((e) => e.event) }, false);
  }
}
