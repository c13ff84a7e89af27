import { useEffect, useState } from 'preact/hooks';
import { ApiClient, isAccountChange } from '../api';
import { Poller, everyPeriod } from '../poller';
import { formatDateTime, stateWord } from '../format';
import { eventTypeName } from '../events/names';
import { depthText, jumpText, resourceRow, streamingBanner, uptimeText } from './status_model';

import { message } from '../ui/action';

interface CamRow {
  id: string;
  name: string;
  state: string;
  fps: number;
  kbps: number;
  silent_sec: number;
  depth_hours: number;
  reconnects: number;
  pts_jumps: number;
  recording: boolean;
  record_mode: string;
  recording_status?: string;
  buffer_pressure?: number;
  recording_queue?: { dropped?: number; committed_at?: string };
}
interface Pool {
  name: string;
  path: string;
  free_gb: number;
  total_gb: number;
  used_pct: number;
  problem?: string;
}
interface Doc {
  version?: string;
  uptime_sec?: number;
  time?: string;
  host?: string;
  memory_mb?: number;
  database?: { ok?: boolean; latency_ms?: number; error?: string };
  panics?: number;
  channels?: { total?: number; streaming?: number; recording?: number };
  cameras?: CamRow[] | null;
  pools?: Pool[] | null;
  events?: Record<string, number> | null;
  resources?: Record<string, { bytes?: number; limit?: number; rejected?: number }> | null;
  catalog?: { pending?: number; rejected?: number; problem?: string } | null;
  clock?: { now?: string; zone?: string; sync?: string; last_jump_at?: string; last_jump_sec?: number } | null;
  disks?:
    | { device: string; pools?: string[]; problem?: string; health?: string; temp_c?: number; hours?: number; reallocated?: number; pending?: number; wear_pct?: number }[]
    | null;
  net?: { name: string; loopback?: boolean; rx_mbits: number; tx_mbits: number }[] | null;
}

const ZERO_TIME = /^0001-01-01/;

export function StatusSection() {
  const [doc, setDoc] = useState<Doc | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    const p = new Poller<unknown>(
      (s) => ApiClient.status(s),
      (r) => {
        setDoc(r as Doc);
        setError('');
      },
      (e) => {
        if (!isAccountChange(e)) setError(message(e));
      },
    );
    return everyPeriod(p, 5000);
  }, []);

  if (!doc) return error ? <div class="banner bad">{error}</div> : <div class="pad muted">Загрузка…</div>;
  const cams = doc.cameras ?? [];
  const silent = cams.filter((c) => c.silent_sec > 10);
  const ch = doc.channels ?? {};
  const pools = doc.pools ?? [];
  const full = pools.filter((p) => p.used_pct > 90);
  const events = Object.entries(doc.events ?? {}).sort((a, b) => b[1] - a[1]);
  const clock = doc.clock;
  const serverTime = doc.time ? new Date(doc.time).getTime() : NaN;
  const skew = Number.isFinite(serverTime) ? Math.round((serverTime - Date.now()) / 1000) : 0;
  const net = (doc.net ?? []).filter((n) => n.rx_mbits + n.tx_mbits > 0.01).slice(0, 5);
  const bad = (d: NonNullable<Doc['disks']>[number]) =>
    d.health === 'отказ' || (d.reallocated ?? 0) > 0 || (d.pending ?? 0) > 0 || (d.wear_pct ?? 0) >= 90;
  return (
    <div class="pad status">
      {error && <div class="banner bad">{error}</div>}
      {silent.length > 0 ? (
        <div class="banner bad">Нет видео: {silent.map((c) => `${c.name} (${c.silent_sec} с)`).join(', ')}</div>
      ) : (
        (ch.total ?? 0) > 0 &&
        ch.streaming === ch.total && <div class="banner good">{streamingBanner(ch.total ?? 0, ch.recording ?? 0)}</div>
      )}
      {doc.catalog?.problem && (
        <div class="banner bad">
          {doc.catalog.problem}. Ожидают публикации: {doc.catalog.pending ?? 0}.
        </div>
      )}
      {(doc.catalog?.rejected ?? 0) > 0 && <div class="banner bad">Отказов очереди каталога с запуска сервера: {doc.catalog?.rejected}.</div>}
      {full.length > 0 && (
        <div class="banner bad">
          Заканчивается место: {full.map((p) => `${p.name} — ${p.free_gb.toFixed(1)} ГБ`).join(', ')} · идёт вытеснение записей
        </div>
      )}
      <details class="card">
        <summary>Использование буферов сервера</summary>
        <div class="hint">
          Это объём данных в буферах, а не вся память процесса. При снижении лимита занятые очереди освобождаются по мере обработки.
        </div>
        <table class="facts">
          <tbody>
            {Object.entries(doc.resources ?? {}).map(([k, s]) => {
              const r = resourceRow(k, s);
              return (
                <tr key={k}>
                  <th>{r.name}</th>
                  <td class="mono">{r.figure}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </details>
      <div class="cards">
        <div class="card">
          <div class="card-title">Служба</div>
          <table class="facts">
            <tbody>
              <tr>
                <th>Версия</th>
                <td>{doc.version}</td>
              </tr>
              <tr>
                <th>Работает</th>
                <td>{uptimeText(doc.uptime_sec ?? 0)}</td>
              </tr>
              <tr>
                <th>Сервер</th>
                <td>{doc.host}</td>
              </tr>
              <tr>
                <th>База данных</th>
                <td>{doc.database?.ok ? `отвечает за ${doc.database.latency_ms ?? 0} мс` : `недоступна: ${doc.database?.error ?? ''}`}</td>
              </tr>
              <tr>
                <th>Память</th>
                <td>{Math.round(doc.memory_mb ?? 0)} МБ</td>
              </tr>
              <tr>
                <th>Часы</th>
                <td>
                  {doc.time ? formatDateTime(new Date(doc.time)) : ''} {clock?.zone}
                  {clock?.sync === 'нет' && ' · служба времени не синхронизирована'}
                  {Math.abs(skew) > 60 && ` · расходятся с этим компьютером на ${uptimeText(Math.abs(skew))}`}
                </td>
              </tr>
              {clock?.last_jump_at && (
                <tr>
                  <th>Сдвиг часов</th>
                  <td>
                    {formatDateTime(new Date(clock.last_jump_at))} · {jumpText(clock.last_jump_sec ?? 0)}
                  </td>
                </tr>
              )}
              {(doc.panics ?? 0) > 0 && (
                <tr>
                  <th>Сбои обработки</th>
                  <td class="bad-text">{doc.panics} · подробности в журнале службы</td>
                </tr>
              )}
            </tbody>
          </table>
        </div>
        <div class="card">
          <div class="card-title">Место</div>
          {pools.map((p) => (
            <div key={p.path} class="pool-fill">
              <div>
                <b>{p.name}</b> {p.problem && <span class="bad-text">{p.problem}</span>}
              </div>
              <div class="hint">{p.path}</div>
              <div>
                {p.free_gb.toFixed(1)} / {Math.round(p.total_gb)} ГБ
              </div>
              <div class="bar">
                <span class="bar-fill" style={{ width: `${Math.min(100, p.used_pct)}%`, background: p.used_pct > 90 ? 'var(--bad)' : undefined }} />
              </div>
            </div>
          ))}
        </div>
        <div class="card">
          <div class="card-title">Диски</div>
          {(doc.disks ?? []).length === 0 ? (
            <div class="muted">Сведений нет</div>
          ) : (
            (doc.disks ?? []).map((d) => (
              <div key={d.device} title={(d.pools ?? []).join(', ')}>
                <b>{d.device}</b>{' '}
                {d.problem ? (
                  <span class="bad-text">{d.problem}</span>
                ) : (
                  <span class={bad(d) ? 'bad-text' : ''}>
                    {d.health}
                    {d.temp_c ? ` · ${d.temp_c} °C` : ''}
                    {d.hours ? ` · ${(d.hours / 8760).toFixed(1)} года` : ''}
                    {d.reallocated ? ` · переназначено секторов: ${d.reallocated}` : ''}
                    {d.pending ? ` · ожидают: ${d.pending}` : ''}
                    {d.wear_pct ? ` · · износ ${d.wear_pct}%` : ''}
                  </span>
                )}
              </div>
            ))
          )}
        </div>
        <div class="card">
          <div class="card-title">Сеть, Мбит/с</div>
          {net.length === 0 ? (
            <div class="muted">Трафика нет</div>
          ) : (
            net.map((n) => (
              <div key={n.name}>
                {n.name}
                {n.loopback && ' (петля)'} ↓ {n.rx_mbits.toFixed(1)} · ↑ {n.tx_mbits.toFixed(1)}
              </div>
            ))
          )}
        </div>
        <div class="card">
          <div class="card-title">События за сутки</div>
          {events.length === 0 ? (
            <div class="muted">Событий не было</div>
          ) : (
            events.map(([t, n]) => (
              <div key={t}>
                {eventTypeName(t)}: {n}
              </div>
            ))
          )}
          <div class="hint">
            Метрики: <span class="mono">/metrics</span> (Prometheus)
          </div>
        </div>
      </div>
      <table class="grid">
        <thead>
          <tr>
            <th>Камера</th>
            <th>Состояние</th>
            <th>К/с</th>
            <th>Кбит/с</th>
            <th>Молчит</th>
            <th>Глубина архива</th>
            <th>Переподкл.</th>
            <th>Скачков меток</th>
            <th>Запись</th>
          </tr>
        </thead>
        <tbody>
          {cams.map((c) => (
            <tr key={c.id}>
              <td>{c.name}</td>
              <td>
                <span class="chip">{stateWord(c.state)}</span>
              </td>
              <td class="mono">{c.fps.toFixed(1)}</td>
              <td class="mono">{c.kbps}</td>
              <td class="mono">{c.silent_sec > 3 ? `${c.silent_sec} с` : '—'}</td>
              <td class="mono">{depthText(c.depth_hours)}</td>
              <td class="mono">{c.reconnects}</td>
              <td class="mono">{c.pts_jumps}</td>
              <td>
                {c.recording_status || (c.recording ? 'Идёт' : c.record_mode || 'Нет')}
                {c.recording_queue?.committed_at && !ZERO_TIME.test(c.recording_queue.committed_at) && (
                  <div class="hint">Зафиксировано: {formatDateTime(new Date(c.recording_queue.committed_at))}</div>
                )}
                {(c.buffer_pressure ?? 0) > 0 && <div class="hint">Сокращений буфера: {c.buffer_pressure}</div>}
                {(c.recording_queue?.dropped ?? 0) > 0 && <div class="bad-text">Пропущено при записи: {c.recording_queue?.dropped}</div>}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
