import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiClient, isAccountChange } from '../api';
import { Poller, everyPeriod } from '../poller';
import type { SectionProps } from './page';
import { settingsMap, type Resolved } from './model';

import { message } from '../ui/action';
const KEYS = ['recording.audio_enabled', 'recording.audio_mode', 'recording.audio_threshold_db'];

interface Level {
  camera: string;
  receiving?: boolean;
  level_db?: number | null;
  loud?: boolean;
  failure?: string;
}

export function audioState(on: boolean, levelMode: boolean, cameraEnabled: boolean, l: Level | undefined, threshold: number): string {
  if (!on) return 'Выключен';
  if (!l) return cameraEnabled ? 'Нет данных' : 'Камера выключена';
  if (l.failure) return l.failure;
  if (l.receiving) {
    if (!levelMode) return 'Пишется';
    return typeof l.level_db === 'number' && l.level_db >= threshold ? 'Выше порога · пишется' : 'Ниже порога';
  }
  return 'Камера не передаёт звук';
}

export function AudioSection(p: SectionProps) {
  const [perCamera, setPerCamera] = useState<Record<string, Record<string, Resolved>>>({});
  const [error, setError] = useState('');
  const [levels, setLevels] = useState<Record<string, Level>>({});
  const [levelError, setLevelError] = useState('');
  const [busy, setBusy] = useState('');
  const [drafts, setDrafts] = useState<Record<string, number>>({});
  const poll = useRef<Poller<unknown> | null>(null);
  const ids = p.cameras.map((c) => c.id).join(',');

  // Every camera's settings together, rebuilt when the camera list changes.
  useEffect(() => {
    const list = p.cameras.map((c) => c.id);
    const q = new Poller<unknown>(
      async (s) => {
        const out: Record<string, Record<string, Resolved>> = {};
        await Promise.all(
          list.map(async (id) => {
            const m = settingsMap(await ApiClient.settings(id, s));
            out[id] = Object.fromEntries(KEYS.filter((k) => m[k]).map((k) => [k, m[k]]));
          }),
        );
        return out;
      },
      (r) => {
        setPerCamera(r as Record<string, Record<string, Resolved>>);
        setError('');
      },
      (e) => {
        if (!isAccountChange(e)) setError(message(e));
      },
    );
    poll.current = q;
    return everyPeriod(q, 15000);
  }, [ids]);
  useEffect(() => {
    const q = new Poller<unknown>(
      (s) => ApiClient.audioLevels(s),
      (r) => {
        // A plain list of meters, one per running camera.
        const list = (Array.isArray(r) ? r : []) as Level[];
        setLevels(Object.fromEntries(list.map((l) => [l.camera, l])));
        setLevelError('');
      },
      (e) => {
        if (!isAccountChange(e)) setLevelError(message(e));
      },
    );
    return everyPeriod(q, 500);
  }, []);

  const write = async (camera: string, key: string, body: { value?: unknown; clear?: boolean }) => {
    setBusy(camera);
    setError('');
    try {
      await ApiClient.putSetting({ scope: 'camera', id: camera, key, ...body });
      poll.current?.refresh();
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    } finally {
      setBusy('');
    }
  };
  const reset = (camera: string, key: string, v: Resolved | undefined) =>
    v && !v.inherited && p.editable ? (
      <button class="mini" title="Как в общих настройках" disabled={busy === camera} onClick={() => write(camera, key, { clear: true })}>
        ↺
      </button>
    ) : null;

  return (
    <div>
      <div class="toolbar section-bar">
        <b>Звук</b>
      </div>
      {error && <div class="banner bad">{error}</div>}
      {levelError && <div class="banner bad">Уровень звука: {levelError}</div>}
      {p.cameras.length === 0 ? (
        <div class="pad muted">Камер нет</div>
      ) : (
        <table class="grid">
          <thead>
            <tr>
              <th>Камера</th>
              <th>Звук</th>
              <th>Запись</th>
              <th>Уровень и порог</th>
              <th>Состояние</th>
            </tr>
          </thead>
          <tbody>
            {p.cameras.map((c) => {
              const s = perCamera[c.id] ?? {};
              const on = s['recording.audio_enabled']?.value === true;
              const levelMode = s['recording.audio_mode']?.value === 'level';
              const threshold = drafts[c.id] ?? Number(s['recording.audio_threshold_db']?.value ?? -35);
              const l = levels[c.id];
              const db = typeof l?.level_db === 'number' ? l.level_db : undefined;
              const fill = db === undefined ? 0 : Math.max(0, Math.min(100, ((db + 90) / 90) * 100));
              const loud = levelMode && db !== undefined && db >= threshold;
              const off = !p.editable || busy === c.id || !perCamera[c.id];
              const send = () => {
                const v = drafts[c.id];
                if (v === undefined) return;
                void write(c.id, 'recording.audio_threshold_db', { value: v }).then(() =>
                  setDrafts((o) => {
                    const n = { ...o };
                    delete n[c.id];
                    return n;
                  }),
                );
              };
              return (
                <tr key={c.id} class={on ? '' : 'dimmed'}>
                  <td>{c.name}</td>
                  <td>
                    <label class="check">
                      <input type="checkbox" checked={on} disabled={off} onChange={(e) => write(c.id, 'recording.audio_enabled', { value: (e.target as HTMLInputElement).checked })} />
                      {on ? 'Включён' : 'Выключен'}
                    </label>
                    {reset(c.id, 'recording.audio_enabled', s['recording.audio_enabled'])}
                  </td>
                  <td>
                    <select
                      disabled={off || !on}
                      value={levelMode ? 'level' : 'always'}
                      onChange={(e) => write(c.id, 'recording.audio_mode', { value: (e.target as HTMLSelectElement).value })}
                    >
                      <option value="always">Постоянно</option>
                      <option value="level">По уровню</option>
                    </select>
                    {reset(c.id, 'recording.audio_mode', s['recording.audio_mode'])}
                  </td>
                  <td>
                    <div class="meter">
                      <span class="meter-fill" style={{ width: `${fill}%`, background: loud ? 'var(--bad)' : undefined }} />
                      {levelMode && <span class="meter-mark" style={{ left: `${((threshold + 90) / 90) * 100}%` }} />}
                    </div>
                    {levelMode && (
                      <input
                        type="range"
                        min={-90}
                        max={0}
                        step={1}
                        value={threshold}
                        disabled={off}
                        onInput={(e) => setDrafts((o) => ({ ...o, [c.id]: Number((e.target as HTMLInputElement).value) }))}
                        onPointerUp={send}
                        onKeyUp={send}
                        onBlur={send}
                      />
                    )}
                    <span class="hint">
                      {db === undefined ? '—' : `${Math.round(db)} дБ`}
                      {levelMode && ` · порог ${threshold} дБ`}
                    </span>
                    {reset(c.id, 'recording.audio_threshold_db', s['recording.audio_threshold_db'])}
                  </td>
                  <td>{audioState(on, levelMode, c.enabled, l, threshold)}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}
