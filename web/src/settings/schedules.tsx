import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiClient, isAccountChange } from '../api';
import type { SectionProps } from './page';
import { normalGrid, paint, slotTime } from './schedule_model';

import { busyAction, message } from '../ui/action';
import { ErrorBanner } from '../ui/banner';

interface Schedule {
  id: string;
  name: string;
  grid: string;
}
interface Reply {
  schedules: Schedule[] | null;
  modes: { code: string; title: string }[] | null;
  days: string[] | null;
  slots_a_day: number;
}

const TONES: Record<string, string> = { '-': 'off', c: 'cont', m: 'motion', e: 'event' };

export function SchedulesSection(p: SectionProps) {
  const [reply, setReply] = useState<Reply | null>(null);
  const [selected, setSelected] = useState('');
  const [grid, setGrid] = useState('');
  const [mode, setMode] = useState('c');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const drag = useRef<{ day: number } | null>(null);
  const slots = reply?.slots_a_day || 96;
  const list = reply?.schedules ?? [];
  const current = list.find((s) => s.id === selected);
  const stored = current ? normalGrid(current.grid, slots) : '';

  // A reread keeps the chosen schedule, else takes the first.
  const load = async (keep?: string) => {
    try {
      const r = (await ApiClient.schedules()) as unknown as Reply;
      setReply(r);
      const all = r.schedules ?? [];
      const want = keep ?? selected;
      const pick = all.find((s) => s.id === want) ?? all[0];
      setSelected(pick ? pick.id : '');
      setGrid(pick ? normalGrid(pick.grid, r.slots_a_day || 96) : '');
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    }
  };
  useEffect(() => {
    void load();
  }, []);
  useEffect(() => {
    const up = () => (drag.current = null);
    window.addEventListener('pointerup', up);
    return () => window.removeEventListener('pointerup', up);
  }, []);

  const run = busyAction(setBusy, setError, { clear: () => setNote('') });
  const create = () => {
    const name = window.prompt('Название нового расписания');
    if (!name) return;
    void run(async () => {
      const r = (await ApiClient.saveSchedule({ name, grid: '-'.repeat(7 * slots) })) as { id?: string };
      await load(r.id);
    });
  };
  const save = () =>
    run(async () => {
      if (!current) return;
      await ApiClient.saveSchedule({ id: current.id, name: current.name, grid });
      setNote('Расписание сохранено');
      await load(current.id);
    });

  const canPaint = p.editable && !busy && !!current;
  const hit = (day: number, slot: number) => {
    if (!canPaint) return;
    setGrid((g) => paint(g, slots, day, slot, slot, mode));
  };
  const days = reply?.days ?? ['Пн', 'Вт', 'Ср', 'Чт', 'Пт', 'Сб', 'Вс'];
  const changed = !!current && grid !== stored;

  return (
    <div>
      <div class="toolbar section-bar">
        <b>Расписание</b>
        <select aria-label="Расписание" value={selected} onChange={(e) => void load((e.target as HTMLSelectElement).value)}>
          {list.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </select>
        {p.editable && (
          <button disabled={busy} onClick={create}>
            + новое
          </button>
        )}
        {(reply?.modes ?? []).map((m) => (
          <button key={m.code} class={m.code === mode ? 'primary' : ''} onClick={() => setMode(m.code)}>
            {m.title}
          </button>
        ))}
        <button disabled={!changed || !p.editable || busy} onClick={save}>
          {changed ? 'Сохранить' : 'Сохранено'}
        </button>
        <span class="hint">{note || 'Щелчок по дню заполняет сутки'}</span>
      </div>
      <ErrorBanner text={error} />
      {reply === null ? (
        <div class="pad muted">Загрузка…</div>
      ) : (
        current && (
          <div class="pad sched">
            <div class="sched-ruler">
              <span class="sched-day-head" />
              {Array.from({ length: 9 }, (_, i) => (
                <span key={i} class="sched-hour" style={{ left: `${(i * 3 * 100) / 24}%` }}>
                  {i * 3 === 24 ? '24' : String(i * 3).padStart(2, '0')}
                </span>
              ))}
            </div>
            {days.map((d, day) => (
              <div key={d} class="sched-row" data-day={day} onPointerLeave={() => (drag.current = null)}>
                <button
                  class="sched-day"
                  title="Заполнить сутки"
                  disabled={!canPaint}
                  onClick={() => setGrid((g) => paint(g, slots, day, 0, slots - 1, mode))}
                >
                  {d}
                </button>
                <div class="sched-cells">
                  {Array.from({ length: slots }, (_, slot) => (
                    <span
                      key={slot}
                      class={`sched-cell ${TONES[grid[day * slots + slot]] ?? 'off'}`}
                      title={`${d} ${slotTime(slot, slots)}`}
                      onPointerDown={(e) => {
                        e.preventDefault();
                        (e.target as HTMLElement).releasePointerCapture?.(e.pointerId);
                        drag.current = { day };
                        hit(day, slot);
                      }}
                      onPointerEnter={() => {
                        if (drag.current && drag.current.day === day) hit(day, slot);
                      }}
                    />
                  ))}
                </div>
              </div>
            ))}
            <div class="row sched-legend">
              {(reply.modes ?? []).map((m) => (
                <span key={m.code} class="row">
                  <span class={`sched-cell ${TONES[m.code] ?? 'off'}`} /> {m.title}
                </span>
              ))}
            </div>
            <div class="hint">Назначается камере на вкладке «Запись».</div>
          </div>
        )
      )}
    </div>
  );
}
