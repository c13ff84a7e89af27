// Listeners told when the signed-in account changes (the live socket resets).
const listeners = new Set<() => void>();

export function onAccountChange(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function accountChangedNotify(): void {
  for (const fn of [...listeners]) {
    try {
      fn();
    } catch (e) {
      console.error(e);
    }
  }
}
