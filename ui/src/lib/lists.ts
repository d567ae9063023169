// Lists made from the service's data, where an id may come twice: the first
// entry counts, as it does for the core.

export function firstOfEachId<T extends { id: unknown }>(items: readonly T[]): T[] {
  const seen = new Set<unknown>();
  return items.filter((item) => {
    if (seen.has(item.id)) return false;
    seen.add(item.id);
    return true;
  });
}
