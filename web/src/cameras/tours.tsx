import { useEffect, useState } from 'preact/hooks';
import { ApiClient, isAccountChange } from '../api';

import { message } from '../ui/action';

interface Step {
  preset: string;
  dwell_sec: number;
}
interface Tour {
  id: string;
  name: string;
  steps: Step[] | null;
  running?: boolean;
}
interface Preset {
  token: string;
  name: string;
}

export function TourEditor({ id }: { id: string }) {
  const [tours, setTours] = useState<Tour[] | null>(null);
  const [presets, setPresets] = useState<Preset[]>([]);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [name, setName] = useState('');
  const [steps, setSteps] = useState<Step[]>([]);

  // Tours and presets are read together.
  const read = async () => {
    try {
      const [t, p] = await Promise.all([ApiClient.tours(id), ApiClient.ptzPresets(id)]);
      setTours(((t as { tours?: Tour[] | null }).tours ?? []) as Tour[]);
      setPresets(((p as { presets?: Preset[] | null }).presets ?? []) as Preset[]);
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    }
  };
  useEffect(() => {
    void read();
  }, [id]);

  const act = async (fn: () => Promise<unknown>) => {
    setBusy(true);
    setError('');
    try {
      await fn();
      await read();
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    } finally {
      setBusy(false);
    }
  };
  const presetName = (t: string) => presets.find((p) => p.token === t)?.name ?? t;

  return (
    <div class="card tours">
      <div class="card-title">Обходы</div>
      {error && <div class="banner bad">{error}</div>}
      {(tours ?? []).map((t) => (
        <div key={t.id} class="row wrap">
          <b>{t.name}</b>
          <span class="dim">{(t.steps ?? []).map((s) => `${presetName(s.preset)} ${s.dwell_sec} с`).join(' → ')}</span>
          <button disabled={busy} onClick={() => act(() => ApiClient.runTour(id, t.id, !t.running))}>
            {t.running ? 'Остановить' : 'Пустить'}
          </button>
          <button disabled={busy} onClick={() => act(() => ApiClient.deleteTour(id, t.id))}>
            Удалить
          </button>
        </div>
      ))}
      {tours !== null && presets.length === 0 ? (
        <div class="muted">Сначала сохраните положения камеры</div>
      ) : (
        <div class="row wrap">
          <input placeholder="Имя обхода" aria-label="Имя обхода" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
          <select
            aria-label="Добавить положение"
            value=""
            onChange={(e) => {
              const v = (e.target as HTMLSelectElement).value;
              if (v) setSteps((s) => [...s, { preset: v, dwell_sec: 15 }]);
            }}
          >
            <option value="">Добавить положение</option>
            {presets.map((p) => (
              <option key={p.token} value={p.token}>
                {p.name}
              </option>
            ))}
          </select>
          {steps.map((s, i) => (
            <span key={i} class="chip">
              {presetName(s.preset)} {s.dwell_sec} с{' '}
              <button class="mini" onClick={() => setSteps((old) => old.filter((_, j) => j !== i))}>
                ×
              </button>
            </span>
          ))}
          <button
            disabled={busy || !name.trim() || steps.length === 0}
            onClick={() =>
              act(async () => {
                await ApiClient.saveTour(id, { name: name.trim(), steps });
                setName('');
                setSteps([]);
              })
            }
          >
            Сохранить обход
          </button>
        </div>
      )}
    </div>
  );
}
