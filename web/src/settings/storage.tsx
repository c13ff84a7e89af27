import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiClient, isAccountChange } from '../api';
import { Poller, everyPeriod } from '../poller';
import { canOnCamera } from '../perm';
import type { SectionProps } from './page';

import { message } from '../ui/action';
import { ErrorBanner } from '../ui/banner';

interface Pool {
  id: string;
  name: string;
  path: string;
  default?: boolean;
  priority: number;
  volume_id?: string;
  used_pct: number;
  free_gb: number;
  bytes: number;
  cameras: number;
  problem?: string;
}

// From 1000 GB in TB, else GB with one decimal below 10.
export function gbText(gb: number): string {
  if (gb >= 1000) return `${(gb / 1000).toFixed(1)} ТБ`;
  return gb < 10 ? `${gb.toFixed(1)} ГБ` : `${Math.round(gb)} ГБ`;
}

export function priorityOf(text: string): number | null {
  const t = text.trim();
  return /^-?\d+$/.test(t) ? Number(t) : null;
}

export function StorageSection(p: SectionProps) {
  const [pools, setPools] = useState<Pool[] | null>(null);
  const [listError, setListError] = useState('');
  const [error, setError] = useState('');
  const [done, setDone] = useState('');
  const [busy, setBusy] = useState(false);
  const [adding, setAdding] = useState(false);
  const [form, setForm] = useState({ name: '', path: '', priority: '50' });
  const [moved, setMoved] = useState<Record<string, string>>({});
  const poll = useRef<Poller<unknown> | null>(null);

  useEffect(() => {
    const q = new Poller<unknown>(
      (s) => ApiClient.pools(s),
      (r) => {
        setPools(((r as { pools?: Pool[] | null }).pools ?? []) as Pool[]);
        setListError('');
      },
      (e) => {
        if (!isAccountChange(e)) setListError(message(e));
      },
    );
    poll.current = q;
    return everyPeriod(q, 15000);
  }, []);

  // One action at a time; every button waits for it.
  const act = async (fn: () => Promise<string>) => {
    if (busy) return;
    setBusy(true);
    setError('');
    setDone('');
    try {
      setDone(await fn());
      poll.current?.refresh();
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    } finally {
      setBusy(false);
    }
  };
  const off = busy || !p.editable;

  return (
    <div>
      <div class="toolbar section-bar">
        <b>Хранилище</b>
        <span class="spacer" />
        {p.editable && (
          <button disabled={busy} onClick={() => setAdding(true)}>
            + добавить место
          </button>
        )}
      </div>
      <ErrorBanner text={error} />
      {listError && <div class="banner bad">{listError}</div>}
      {done && <div class="banner good">{done}</div>}
      {adding && (
        <div class="card row wrap">
          <label>
            Название
            <input placeholder="Диск 2" value={form.name} onInput={(e) => setForm({ ...form, name: (e.target as HTMLInputElement).value })} />
          </label>
          <label>
            Путь
            <input placeholder="/mnt/archive2" value={form.path} onInput={(e) => setForm({ ...form, path: (e.target as HTMLInputElement).value })} />
          </label>
          <label>
            Приоритет
            <input value={form.priority} onInput={(e) => setForm({ ...form, priority: (e.target as HTMLInputElement).value })} />
          </label>
          <button
            class="primary"
            disabled={off || !form.name.trim() || !form.path.trim()}
            onClick={() =>
              act(async () => {
                await ApiClient.createPool({ name: form.name.trim(), path: form.path.trim(), priority: priorityOf(form.priority) ?? 50 });
                setAdding(false);
                setForm({ name: '', path: '', priority: '50' });
                return 'Место добавлено';
              })
            }
          >
            Добавить
          </button>
          <button onClick={() => setAdding(false)}>Отмена</button>
        </div>
      )}
      {pools === null ? (
        <div class="pad muted">Загрузка…</div>
      ) : (
        <table class="grid">
          <thead>
            <tr>
              <th>Место</th>
              <th>Заполнение</th>
              <th>Свободно</th>
              <th>Архив</th>
              <th>Камер</th>
              <th>Приоритет</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {pools.map((pool) => (
              <tr key={pool.id}>
                <td>
                  <b>{pool.name}</b>{' '}
                  {pool.default ? (
                    <span class="chip good" title="Сюда пишут камеры без явной привязки">
                      Основное
                    </span>
                  ) : (
                    p.editable && (
                      <button
                        class="mini"
                        disabled={off}
                        onClick={() =>
                          act(async () => {
                            await ApiClient.updatePool(pool.id, { default: true });
                            return `Основным местом стало «${pool.name}»`;
                          })
                        }
                      >
                        Сделать основным
                      </button>
                    )
                  )}
                  <div class="hint">{pool.path}</div>
                  {pool.problem && <div class="bad-text">{pool.problem}</div>}
                </td>
                <td>
                  <div class="bar">
                    <span class="bar-fill" style={{ width: `${Math.min(100, pool.used_pct)}%`, background: pool.used_pct > 90 ? 'var(--bad)' : undefined }} />
                  </div>
                  <span class="hint">{Math.round(pool.used_pct)} % занято</span>
                </td>
                <td class="mono">{gbText(pool.free_gb)}</td>
                <td class="mono">{gbText(pool.bytes / 1e9)}</td>
                <td class="mono">{pool.cameras}</td>
                <td>
                  {p.editable ? (
                    <input
                      class="port"
                      disabled={off}
                      value={String(pool.priority)}
                      onBlur={(e) => {
                        const t = (e.target as HTMLInputElement).value;
                        const n = priorityOf(t);
                        if (n === null) {
                          setError('Приоритет должен быть целым числом');
                          return;
                        }
                        if (n !== pool.priority)
                          void act(async () => {
                            await ApiClient.updatePool(pool.id, { priority: n });
                            return 'Приоритет изменён';
                          });
                      }}
                    />
                  ) : (
                    pool.priority
                  )}
                </td>
                <td class="user-actions">
                  {!pool.volume_id && p.editable && (
                    <button
                      disabled={off}
                      title="После проверки, что по указанному пути смонтирован нужный диск"
                      onClick={() =>
                        act(async () => {
                          await ApiClient.bindPool(pool.id);
                          return 'Каталог хранилища подтверждён';
                        })
                      }
                    >
                      Подтвердить каталог
                    </button>
                  )}
                  {p.editable && (
                    <button
                      disabled={off}
                      onClick={() =>
                        act(async () => {
                          await ApiClient.deletePool(pool.id);
                          return 'Место хранения удалено';
                        })
                      }
                    >
                      Удалить
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <div class="card">
        <div class="card-title">
          Куда пишут камеры <span class="hint">Записанное остаётся на месте</span>
        </div>
        {p.cameras.map((c) => {
          const known = typeof c.pool_id === 'string';
          // The chosen pool stays shown until the camera list shows the change.
          const shown = moved[c.id] !== undefined && moved[c.id] !== (c.pool_id ?? '') ? moved[c.id] : (c.pool_id ?? '');
          return (
            <div key={c.id} class="row">
              <span class="pool-camera">{c.name}</span>
              {known ? (
                <select
                  value={shown}
                  disabled={busy || !canOnCamera(p.user, 'camera.manage', c.id)}
                  onChange={(e) => {
                    const v = (e.target as HTMLSelectElement).value;
                    void act(async () => {
                      await ApiClient.setCameraPool(c.id, v);
                      setMoved((o) => ({ ...o, [c.id]: v }));
                      p.refreshCameras();
                      return 'Камера переведена';
                    });
                  }}
                >
                  <option value="">Основное место</option>
                  {(pools ?? []).map((pool) => (
                    <option key={pool.id} value={pool.id}>
                      {pool.name}
                    </option>
                  ))}
                </select>
              ) : (
                <select disabled>
                  <option>Назначение неизвестно — обновите сервер</option>
                </select>
              )}
            </div>
          );
        })}
      </div>
    </div>
  );
}
