import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { monthDays, parseClockTime } from './pagerules';

const MONTHS = ['Январь', 'Февраль', 'Март', 'Апрель', 'Май', 'Июнь', 'Июль', 'Август', 'Сентябрь', 'Октябрь', 'Ноябрь', 'Декабрь'];
const WEEK = ['Пн', 'Вт', 'Ср', 'Чт', 'Пт', 'Сб', 'Вс'];
const two = (n: number) => String(n).padStart(2, '0');

// Only one picker is open on the page at a time.
let closeOpen: (() => void) | null = null;

export function DateTimePicker(p: { anchor: HTMLElement | null; value: number; onPick: (t: number) => void; onClose: () => void }) {
  const start = new Date(p.value);
  const [month, setMonth] = useState({ y: start.getFullYear(), m: start.getMonth() });
  const [day, setDay] = useState(new Date(start.getFullYear(), start.getMonth(), start.getDate()));
  const [time, setTime] = useState(`${two(start.getHours())}:${two(start.getMinutes())}`);
  const el = useRef<HTMLDivElement>(null);
  const [place, setPlace] = useState({ left: 8, top: 8 });
  useEffect(() => {
    closeOpen?.();
    closeOpen = p.onClose;
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') p.onClose();
    };
    const down = (e: MouseEvent) => {
      if (el.current && !el.current.contains(e.target as Node) && !p.anchor?.contains(e.target as Node)) p.onClose();
    };
    window.addEventListener('keydown', key);
    window.addEventListener('mousedown', down);
    return () => {
      if (closeOpen === p.onClose) closeOpen = null;
      window.removeEventListener('keydown', key);
      window.removeEventListener('mousedown', down);
    };
  }, []);
  useLayoutEffect(() => {
    const a = p.anchor?.getBoundingClientRect();
    const me = el.current?.getBoundingClientRect();
    if (!a || !me) return;
    let top = a.top - me.height - 4;
    if (top < 8) top = a.bottom + 4;
    top = Math.min(Math.max(8, top), window.innerHeight - me.height - 8);
    const left = Math.min(Math.max(8, a.left), window.innerWidth - me.width - 8);
    setPlace({ left, top });
  }, [p.anchor]);
  const today = new Date().toDateString();
  const parsed = parseClockTime(time);
  const shift = (d: number) => {
    const m = month.m + d;
    setMonth({ y: month.y + Math.floor(m / 12), m: ((m % 12) + 12) % 12 });
  };
  return (
    <div class="picker" ref={el} style={{ left: `${place.left}px`, top: `${place.top}px` }}>
      <div class="row picker-head">
        <button class="small" onClick={() => shift(-1)}>
          ‹
        </button>
        <b class="picker-title">
          {MONTHS[month.m]} {month.y}
        </b>
        <button class="small" onClick={() => shift(1)}>
          ›
        </button>
      </div>
      <div class="picker-grid">
        {WEEK.map((w) => (
          <span key={w} class="picker-week">
            {w}
          </span>
        ))}
        {monthDays(month.y, month.m).map((d) => {
          const cls = ['picker-day'];
          if (d.getMonth() !== month.m) cls.push('other');
          if (d.getTime() === day.getTime()) cls.push('chosen');
          if (d.toDateString() === today) cls.push('today');
          return (
            <button key={d.getTime()} class={cls.join(' ')} onClick={() => setDay(d)}>
              {d.getDate()}
            </button>
          );
        })}
      </div>
      <div class="row">
        <input class="picker-time mono" placeholder="ЧЧ:ММ" value={time} onInput={(e) => setTime((e.target as HTMLInputElement).value)} />
        <button
          onClick={() => {
            p.onPick(Date.now());
            p.onClose();
          }}
        >
          Сейчас
        </button>
        <button
          disabled={!parsed}
          onClick={() => {
            if (!parsed) return;
            p.onPick(new Date(day.getFullYear(), day.getMonth(), day.getDate(), parsed.h, parsed.m, 0).getTime());
            p.onClose();
          }}
        >
          Перейти
        </button>
      </div>
    </div>
  );
}

// A date and time field opening the picker.
export function DateField(p: { label: string; value: number; onChange: (t: number) => void }) {
  const [open, setOpen] = useState(false);
  const btn = useRef<HTMLButtonElement>(null);
  const d = new Date(p.value);
  return (
    <label class="date-field">
      {p.label}
      <button ref={btn} class="mono" onClick={() => setOpen(!open)}>
        {`${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`}
      </button>
      {open && <DateTimePicker anchor={btn.current} value={p.value} onPick={p.onChange} onClose={() => setOpen(false)} />}
    </label>
  );
}
