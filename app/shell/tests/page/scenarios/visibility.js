// Whether the window is shown once the page has loaded.
export default async function ({ report, sleep }) {
  await sleep(1500);
  await report({ visibility: document.visibilityState });
}
