import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiClient, isAccountChange } from '../api';
import { Poller, everyPeriod } from '../poller';
import { canOnCamera, hasPermission } from '../perm';
import { formatDate, formatDateTime, formatTime } from '../format';
import type { PageProps } from '../pages';
import { EVENT_TYPES, PAGE_SIZE, PERIODS, SEVERITIES, eventTypeName, pageCount, payloadFigure, severityOf } from './names';
import './events.css';

export interface JournalEvent {
  id: number;
  ts: string;
  type: string;
  camera?: string;
  camera_id?: string;
  severity: string;
  payload?: Record<string, unknown>;
  ack_at?: string;
}

interface EventsReply {
  events: JournalEvent[] | null;
  total: number;
  by_type: Record<string, number>;
  by_severity: Record<string, number>;
}

interface Filters {
  hours: number;
  camera: string;
  type: string;
  severity: string;
  unacked: boolean;
}

import { message } from '../ui/action';
import { ErrorBanner } from '../ui/banner';

// Type entries for the selector: the table's order first, then unknown codes.
function typeChoices(byType: Record<string, number>): [string, number][] {
  const known = EVENT_TYPES.map((t) => t.type).filter((t) => t in byType);
  const other = Object.keys(byType).filter((t) => !known.includes(t)).sort();
  return [...known, ...other].map((t) => [t, byType[t]]);
}

export function EventsPage(props: PageProps) {
  const { user, cameras, setTree, openArchiveAt } = props;
  const [filters, setFilters] = useState<Filters>({ hours: 6, camera: '', type: '', severity: '', unacked: false });
  const [page, setPage] = useState(0);
  const [reply, setReply] = useState<EventsReply | null>(null);
  const [error, setError] = useState('');
  const [acking, setAcking] = useState(false);
  const poller = useRef<Poller<EventsReply> | null>(null);

  // Any filter change returns to the first page. The old reply goes in the
  // same render: the new page's label must not stand over the old rows.
  const change = (f: Partial<Filters>) => {
    setFilters((old) => ({ ...old, ...f }));
    setPage(0);
    setReply(null);
  };

  // The camera filter is shared with the camera tree.
  useEffect(() => {
    setTree({
      onClick: (id) => change({ camera: filters.camera === id ? '' : id }),
      selected: (id) => id === filters.camera,
      onAll: () => change({ camera: '' }),
      onNone: () => change({ camera: '' }),
      noneLabel: 'Сбросить',
    });
  }, [filters.camera]);
  useEffect(() => () => setTree(null), []);

  // change and go drop the old reply in the render that changes the query.
  useEffect(() => {
    setError('');
    const p = new Poller<EventsReply>(
      (s) => {
        const to = new Date();
        const from = new Date(to.getTime() - filters.hours * 3600000);
        return ApiClient.events(
          {
            from: from.toISOString(),
            to: to.toISOString(),
            camera: filters.camera || undefined,
            type: filters.type || undefined,
            severity: filters.severity || undefined,
            unacked: filters.unacked,
            offset: page * PAGE_SIZE,
            limit: PAGE_SIZE,
          },
          s,
        ) as Promise<unknown> as Promise<EventsReply>;
      },
      (r) => {
        setReply(r);
        setError('');
      },
      (e) => {
        if (!isAccountChange(e)) setError(message(e));
      },
    );
    poller.current = p;
    const stop = everyPeriod(p, 5000);
    return () => {
      poller.current = null;
      stop();
    };
  }, [filters, page]);

  const ack = async (ev: JournalEvent) => {
    setAcking(true);
    try {
      await ApiClient.ackEvent(ev.id, ev.ts, '');
      poller.current?.refresh();
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    } finally {
      setAcking(false);
    }
  };

  const total = reply?.total ?? 0;
  const pages = pageCount(total);
  const bySev = reply?.by_severity ?? {};
  const alarms = (bySev.alarm ?? 0) + (bySev.critical ?? 0);
  const events = reply?.events ?? [];
  const mayAck = hasPermission(user, 'events.ack');

  const rows: preact.JSX.Element[] = [];
  let lastDate = '';
  for (const ev of events) {
    const at = new Date(ev.ts);
    const day = formatDate(at);
    if (day !== lastDate) {
      lastDate = day;
      rows.push(
        <tr key={`d${day}`} class="ev-date">
          <td colSpan={7}>{day}</td>
        </tr>,
      );
    }
    const sev = severityOf(ev.severity);
    const archive = ev.camera_id && canOnCamera(user, 'archive.view', ev.camera_id);
    rows.push(
      <tr key={ev.id} class={ev.ack_at ? 'ev-row acked' : 'ev-row'} data-event={ev.id}>
        <td class="mono">{formatTime(at)}</td>
        <td>
          <span class={`chip ${sev.tone}`} title={sev.name}>
            {eventTypeName(ev.type)}
          </span>
        </td>
        <td>{ev.camera || '—'}</td>
        <td class="mono">{payloadFigure(ev.payload, 'duration_sec', 'с')}</td>
        <td class="mono">{payloadFigure(ev.payload, 'peak_percent', '%')}</td>
        <td>{ev.ack_at ? `разобрано ${formatDateTime(new Date(ev.ack_at))}` : 'Новое'}</td>
        <td class="ev-actions">
          {archive && <button onClick={() => openArchiveAt(ev.camera_id!, new Date(at.getTime() - 3000))}>К записи</button>}
          {!ev.ack_at && mayAck && (
            <button disabled={acking} onClick={() => ack(ev)}>
              Разобрался
            </button>
          )}
        </td>
      </tr>,
    );
  }

  const go = (p: number) => {
    const to = Math.min(Math.max(0, p), pages - 1);
    if (to === page) return;
    setPage(to);
    setReply(null);
  };

  return (
    <div class="events-page">
      <div class="toolbar ev-bar">
        {PERIODS.map((p) => (
          <button key={p.hours} class={p.hours === filters.hours ? 'primary' : ''} onClick={() => change({ hours: p.hours })}>
            {p.title}
          </button>
        ))}
        <select aria-label="Камера" value={filters.camera} onChange={(e) => change({ camera: (e.target as HTMLSelectElement).value })}>
          <option value="">Все камеры</option>
          {cameras.map((c) => (
            <option key={c.id} value={c.id}>
              {c.name}
            </option>
          ))}
        </select>
        <select aria-label="Событие" value={filters.type} onChange={(e) => change({ type: (e.target as HTMLSelectElement).value })}>
          <option value="">Все события</option>
          {typeChoices(reply?.by_type ?? {}).map(([t, n]) => (
            <option key={t} value={t}>
              {eventTypeName(t)} ({n})
            </option>
          ))}
          {filters.type && !(reply?.by_type ?? {})[filters.type] && <option value={filters.type}>{eventTypeName(filters.type)}</option>}
        </select>
        <select
          aria-label="Важность"
          value={filters.severity}
          onChange={(e) => change({ severity: (e.target as HTMLSelectElement).value })}
        >
          <option value="">Любая важность</option>
          {SEVERITIES.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </select>
        <label class="ev-check">
          <input type="checkbox" checked={filters.unacked} onChange={(e) => change({ unacked: (e.target as HTMLInputElement).checked })} />
          Только неразобранные
        </label>
        <span class="spacer" />
        {reply && <span class="ev-total">найдено {total}</span>}
        {alarms > 0 && <span class="chip bad">тревог {alarms}</span>}
      </div>
      <ErrorBanner text={error} />
      {!reply ? (
        <div class="pad muted">Загрузка…</div>
      ) : events.length === 0 ? (
        <div class="pad muted">За выбранный период событий нет</div>
      ) : (
        <table class="grid ev-table">
          <thead>
            <tr>
              <th>Время</th>
              <th>Событие</th>
              <th>Камера</th>
              <th>Длительность</th>
              <th>Пик кадра</th>
              <th>Состояние</th>
              <th />
            </tr>
          </thead>
          <tbody>{rows}</tbody>
        </table>
      )}
      {reply && (
        <div class="row ev-pager">
          <button disabled={page === 0} onClick={() => go(0)} title="В начало">
            ⟪
          </button>
          <button disabled={page === 0} onClick={() => go(page - 1)}>
            Назад
          </button>
          <span class="ev-pages">
            страница {page + 1} из {pages} · показано {events.length} из {total}
          </span>
          <button disabled={page >= pages - 1} onClick={() => go(page + 1)}>
            Вперёд
          </button>
          <button disabled={page >= pages - 1} onClick={() => go(pages - 1)} title="В конец">
            ⟫
          </button>
        </div>
      )}
    </div>
  );
}
