import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiClient, isAccountChange } from '../api';
import { decodeMask, encodeMask, validMaskSize } from './model';

import { message } from '../ui/action';
import { ErrorBanner } from '../ui/banner';

export function ZonesTab({ id, editable, live }: { id: string; editable: boolean; live: boolean }) {
  const [size, setSize] = useState({ cols: 20, rows: 15 });
  const [cells, setCells] = useState<boolean[] | null>(null);
  const [stored, setStored] = useState('');
  const [bad, setBad] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const paintValue = useRef<boolean | null>(null);
  // The snapshot is taken once, when the tab opens.
  const [shot] = useState(() => `/api/v1/cameras/${encodeURIComponent(id)}/snapshot.jpg?t=${Date.now()}`);

  const read = async () => {
    try {
      const r = (await ApiClient.zones(id)) as { cols?: unknown; rows?: unknown; mask?: string };
      if (!validMaskSize(r.cols, r.rows)) {
        setBad(true);
        return;
      }
      const cols = r.cols as number;
      const rows = r.rows as number;
      const c = decodeMask(r.mask ?? '', cols * rows);
      setSize({ cols, rows });
      setCells(c);
      setStored(encodeMask(c));
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    }
  };
  useEffect(() => {
    void read();
    const up = () => (paintValue.current = null);
    window.addEventListener('pointerup', up);
    return () => window.removeEventListener('pointerup', up);
  }, [id]);

  const save = async () => {
    if (!cells) return;
    setBusy(true);
    setError('');
    try {
      await ApiClient.setZones(id, encodeMask(cells));
      await read();
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    } finally {
      setBusy(false);
    }
  };

  if (bad) return <div class="banner bad">Некорректный размер маски</div>;
  const set = (k: number, v: boolean) =>
    setCells((old) => {
      if (!old || old[k] === v) return old;
      const n = old.slice();
      n[k] = v;
      return n;
    });
  const count = cells ? cells.filter(Boolean).length : 0;
  const total = size.cols * size.rows;
  const changed = cells !== null && encodeMask(cells) !== stored;
  return (
    <div>
      <ErrorBanner text={error} />
      <div class="row">
        <span class="hint">Закрасьте, где движение не считать</span>
        <span class="spacer" />
        {count > 0 && editable && (
          <button disabled={busy} onClick={() => setCells((old) => (old ? old.map(() => false) : old))}>
            Очистить
          </button>
        )}
        <button class="primary" disabled={!editable || busy || !changed} onClick={save}>
          {cells === null ? 'Загрузка…' : changed ? 'Сохранить' : 'Сохранено'}
        </button>
      </div>
      <div class="zones">
        {live ? <img class="zones-shot" src={shot} alt="" /> : <div class="zones-shot muted pad">Нет права на живой предпросмотр</div>}
        <div
          class="zones-grid"
          style={{ gridTemplateColumns: `repeat(${size.cols}, 1fr)`, gridTemplateRows: `repeat(${size.rows}, 1fr)` }}
          onPointerLeave={() => (paintValue.current = null)}
        >
          {(cells ?? new Array<boolean>(total).fill(false)).map((on, k) => (
            <span
              key={k}
              class={on ? 'zone-cell on' : 'zone-cell'}
              data-cell={k}
              onPointerDown={(e) => {
                if (!editable || !cells) return;
                e.preventDefault();
                (e.target as HTMLElement).releasePointerCapture?.(e.pointerId);
                paintValue.current = !on;
                set(k, !on);
              }}
              onPointerEnter={() => {
                if (paintValue.current !== null) set(k, paintValue.current);
              }}
            />
          ))}
        </div>
      </div>
      <div class="hint">
        {count === 0 ? 'Учитывается весь кадр.' : `Исключено ${count} из ${total}.`}
        {changed && ' Не сохранено.'}
      </div>
    </div>
  );
}
