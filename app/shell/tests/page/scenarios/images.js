// Pictures and artwork through the qvrl scheme, as the page shows them.
function load(src) {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve({ loaded: true, width: img.naturalWidth });
    img.onerror = () => resolve({ loaded: false });
    img.src = src;
  });
}
export default async function ({ q, call, report }) {
  const catalog = (await call('catalog')).ok ?? (await call('refresh_catalog'), (await call('catalog')).ok);
  const game = catalog.games.find((g) => g.cover);
  const cover = q.convertPath('asset/' + game.cover, 'qvrl');
  const missing = q.convertPath('asset/' + '0'.repeat(64) + '.png', 'qvrl');
  const bad = q.convertPath('asset/' + game.cover.toUpperCase(), 'qvrl');
  const me = (await call('me')).ok;
  const picture = me?.profile?.picture ? q.convertPath('picture/' + me.profile.picture, 'qvrl') : null;
  await report({
    cover_url: cover,
    cover: await load(cover),
    cover_again: await load(cover + '?again'),
    missing: await load(missing),
    bad: await load(bad),
    picture: picture ? await load(picture) : null,
  });
}
