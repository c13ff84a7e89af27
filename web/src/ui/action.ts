// The busy/error handling every form and table of the settings, users and
// cameras pages wraps its requests in.
import { isAccountChange } from '../api';

export const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

// Runs `fn` with the busy flag up and the error line cleared (and `clear`
// run); a failure shows its message unless it belongs to a previous account.
// `after` runs once the flag is down, whatever the outcome.
export function busyAction(
  setBusy: (b: boolean) => void,
  setError: (m: string) => void,
  opts: { clear?: () => void; after?: () => Promise<void> } = {},
) {
  return async (fn: () => Promise<void>) => {
    setBusy(true);
    setError('');
    opts.clear?.();
    try {
      await fn();
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    } finally {
      setBusy(false);
      if (opts.after) await opts.after();
    }
  };
}
