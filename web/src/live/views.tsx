// Named grid views on the server: apply, save, delete, make default.
import { useEffect, useState } from 'preact/hooks';
import { ApiClient, isAccountChange, type User } from '../api';
import { hasGlobalConfig, hasPermission } from '../perm';
import type { Cells, Grid } from './layout';
import { ErrorBanner } from '../ui/banner';

export interface View {
  id: string;
  name: string;
  owner_id?: string;
  cols: number;
  rows: number;
  cells: Cells | null;
  is_default: boolean;
}

// The user's own default first, else a shared one.
export function defaultView(views: View[]): View | null {
  return views.find((v) => v.is_default && v.owner_id) ?? views.find((v) => v.is_default && !v.owner_id) ?? null;
}

export function useViews(): { views: View[]; reload: () => Promise<View[]> } {
  const [views, setViews] = useState<View[]>([]);
  const reload = async () => {
    const r = (await ApiClient.views()) as { views?: View[] | null };
    const list = r.views ?? [];
    setViews(list);
    return list;
  };
  return { views, reload };
}

export function ViewsPopup(props: {
  user: User;
  views: View[];
  reload: () => Promise<View[]>;
  grid: Grid;
  cells: Cells;
  onApply: (v: View) => void;
  onClose: () => void;
}) {
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const canEdit = hasPermission(props.user, 'live.layout');
  const global = hasGlobalConfig(props.user);
  const { onClose } = props;

  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [onClose]);

  const run = async (fn: () => Promise<unknown>) => {
    setBusy(true);
    setError('');
    try {
      await fn();
      await props.reload();
    } catch (e) {
      if (!isAccountChange(e)) setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  const save = (shared: boolean) => {
    const n = name.trim();
    if (!n) return;
    void run(async () => {
      await ApiClient.saveView({ name: n, cols: props.grid.cols, rows: props.grid.rows, cells: props.cells, shared });
      setName('');
    });
  };

  return (
    <div class="popup views-popup" onMouseDown={(e) => e.stopPropagation()}>
      <ErrorBanner text={error} />
      {props.views.length === 0 && <div class="muted pad">Видов нет</div>}
      <ul>
        {props.views.map((v) => {
          const mayChange = canEdit && (v.owner_id ? true : global);
          return (
            <li key={v.id} class="views-item">
              <button class="link" disabled={busy} onClick={() => props.onApply(v)}>
                {v.name} {v.cols}×{v.rows}
                {!v.owner_id && ' · общий'}
                {v.is_default && ' · по умолчанию'}
              </button>
              {mayChange && (
                <>
                  <button class="tool" title="Открывать при входе" disabled={busy} onClick={() => run(() => ApiClient.defaultView(v.id))}>
                    ★
                  </button>
                  <button class="tool" title="Удалить" disabled={busy} onClick={() => run(() => ApiClient.deleteView(v.id))}>
                    ×
                  </button>
                </>
              )}
            </li>
          );
        })}
      </ul>
      {canEdit && (
        <div class="row">
          <input
            placeholder="Имя вида"
            value={name}
            onInput={(e) => setName((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') save(false);
            }}
          />
          <button disabled={busy || !name.trim()} onClick={() => save(false)}>
            Сохранить
          </button>
          {global && (
            <button disabled={busy || !name.trim()} title="Виден всем постам" onClick={() => save(true)}>
              Общий
            </button>
          )}
        </div>
      )}
    </div>
  );
}
