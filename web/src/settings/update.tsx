import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiClient, isAccountChange } from '../api';

import { busyAction, message } from '../ui/action';
import { ErrorBanner } from '../ui/banner';

export interface UpdateState {
  current?: string;
  available?: string;
  released_at?: string;
  notes?: string;
  critical?: boolean;
  checked_at?: string;
  problem?: string;
  downloaded?: string;
  downloading?: boolean;
  bytes_done?: number;
  bytes_total?: number;
  auto_install?: boolean;
  auto_critical?: boolean;
}

const MB = 1048576;

export function progressText(s: UpdateState): { percent: number | null; text: string } {
  const total = s.bytes_total ?? 0;
  if (total <= 0) return { percent: null, text: 'подключение к серверу обновлений…' };
  const done = s.bytes_done ?? 0;
  const percent = Math.min(100, Math.round((done * 100) / total));
  return { percent, text: `${(done / MB).toFixed(1)} из ${(total / MB).toFixed(1)} МБ · ${percent}%` };
}

export function elapsedText(ms: number): string {
  const s = Math.floor(ms / 1000);
  return `Прошло ${Math.floor(s / 60)} мин ${String(s % 60).padStart(2, '0')} с`;
}

type Watch = { version: string; started: number; answer: 'none' | 'up' | 'down'; seen?: string; done: boolean; gaveUp: boolean };

export function UpdateCard(props: { editable: boolean; write: (c: [string, unknown][]) => Promise<void>; formatWhen: (s: string) => string }) {
  const [state, setState] = useState<UpdateState | null>(null);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [watch, setWatch] = useState<Watch | null>(null);
  const [, tick] = useState(0);
  const watchRef = useRef<Watch | null>(null);

  const read = async () => {
    try {
      const s = (await ApiClient.updateState()) as UpdateState;
      setState(s);
      setError('');
      return s;
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
      return null;
    }
  };
  useEffect(() => {
    void read();
  }, []);

  // A running download is followed every second.
  useEffect(() => {
    if (!state?.downloading) return;
    const t = setInterval(async () => {
      const s = await read();
      if (s && !s.downloading && s.problem) setError(s.problem);
    }, 1000);
    return () => clearInterval(t);
  }, [state?.downloading]);

  // The installation watcher: every 2 s until the awaited version answers or 30 minutes pass.
  useEffect(() => {
    if (!watch || watch.done || watch.gaveUp) return;
    const t = setInterval(async () => {
      const w = watchRef.current;
      if (!w) return;
      let next: Watch;
      try {
        const s = (await ApiClient.updateState()) as UpdateState;
        next = { ...w, answer: 'up', seen: s.current, done: s.current === w.version };
      } catch {
        next = { ...w, answer: 'down' };
      }
      if (!next.done && Date.now() - next.started > 30 * 60000) next.gaveUp = true;
      watchRef.current = next;
      setWatch(next);
      tick((n) => n + 1);
    }, 2000);
    return () => clearInterval(t);
  }, [watch?.done, watch?.gaveUp, watch?.started]);

  const startWatch = (version: string) => {
    const w: Watch = { version, started: Date.now(), answer: 'none', done: false, gaveUp: false };
    watchRef.current = w;
    setWatch(w);
  };

  const act = busyAction(setBusy, setError);
  const check = () =>
    act(async () => {
      const s = (await ApiClient.checkUpdate()) as UpdateState;
      setState(s);
      if (s.problem) setError(s.problem);
    });
  const download = () =>
    act(async () => {
      await ApiClient.downloadUpdate();
      await read();
    });
  const install = async () => {
    if (!state?.available) return;
    const ok = window.confirm(
      `Установить выпуск сервера ${state.available}? Запись прервётся на время установки и перезапуска сервера. Windows-клиент обновляется отдельно.`,
    );
    if (!ok) return;
    setSubmitting(true);
    setError('');
    try {
      await ApiClient.applyUpdate();
      startWatch(state.available);
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    } finally {
      setSubmitting(false);
    }
  };

  if (!state) {
    return (
      <div class="card">
        <div class="card-title">Версия и обновление сервера</div>
        {error ? <div class="banner bad">{error}</div> : <div class="muted">Загрузка…</div>}
      </div>
    );
  }
  const newer = !!state.available && state.available !== state.current;
  const installing = submitting || (!!watch && !watch.done && !watch.gaveUp);
  const showSteps = submitting || !!watch || (newer && (!!state.downloading || !!state.downloaded));
  const prog = progressText(state);
  return (
    <div class="card">
      <div class="card-title">Версия и обновление сервера</div>
      <div>Установленная версия: {state.current}</div>
      <div class="hint">
        Обновляется сервер и его веб-интерфейс. Windows-клиент обновляется отдельно — в настройках самого приложения или новым установщиком.
      </div>
      <table class="facts">
        <tbody>
          <tr>
            <th>Новый выпуск</th>
            <td>
              {newer ? (
                <>
                  <b>{state.available}</b>
                  {state.critical && ' · важный'}
                  {state.released_at && ` от ${state.released_at}`}
                </>
              ) : state.checked_at ? (
                'нет, версия последняя'
              ) : (
                'не проверялось'
              )}
            </td>
          </tr>
          <tr>
            <th>Проверено</th>
            <td>{state.checked_at ? props.formatWhen(state.checked_at) : '—'}</td>
          </tr>
        </tbody>
      </table>
      {newer && state.notes && <div class="update-notes">{state.notes}</div>}
      {props.editable && state.auto_install !== false && (
        <label class="check">
          <input
            type="checkbox"
            checked={!!state.auto_critical}
            onChange={async (e) => {
              await props.write([['update.auto_critical', (e.target as HTMLInputElement).checked]]);
              await read();
            }}
          />
          Ставить важные выпуски автоматически, ночью (3:00–5:00)
        </label>
      )}
      {newer && state.downloaded && state.auto_install === false && (
        <div class="banner warn">
          Пакет скачан на сервере: {state.downloaded}. Автоматическая установка в этой среде недоступна — сервер запущен не пакетом с systemd. Установите
          пакет вручную менеджером пакетов системы (например, apt install с путём к пакету).
        </div>
      )}
      {showSteps && (
        <div class="update-steps row">
          <span class={state.checked_at ? 'step done' : 'step'}>Проверка</span>
          <span class={state.downloaded ? 'step done' : state.downloading ? 'step active' : 'step'}>Скачивание</span>
          <span class={watch?.done ? 'step done' : installing ? 'step active' : 'step'}>Установка</span>
        </div>
      )}
      {state.downloading && (
        <div>
          <div class="bar">{prog.percent === null ? <span class="bar-fill indeterminate" /> : <span class="bar-fill" style={{ width: `${prog.percent}%` }} />}</div>
          <div class="hint">{prog.text}</div>
        </div>
      )}
      <ErrorBanner text={error} />
      <div class="row">
        <button disabled={!props.editable || busy || !!state.downloading || installing} onClick={check}>
          {busy ? 'Проверка…' : 'Проверить'}
        </button>
        {newer && !state.downloaded && !state.downloading && (
          <button disabled={!props.editable || busy} onClick={download}>
            Скачать
          </button>
        )}
        {newer && state.downloaded && state.auto_install !== false && !installing && (
          <button class="primary" disabled={!props.editable || busy} onClick={install}>
            Установить
          </button>
        )}
      </div>
      {submitting && <div>Передаётся заявка на установку…</div>}
      {watch && <WatchView watch={watch} restart={() => startWatch(watch.version)} />}
    </div>
  );
}

function WatchView({ watch, restart }: { watch: Watch; restart: () => void }) {
  if (watch.done) {
    return (
      <div class="banner good">
        Установлен выпуск {watch.version}.{' '}
        <a href="#" onClick={() => window.location.reload()}>
          Обновить страницу
        </a>
      </div>
    );
  }
  if (watch.gaveUp) {
    return (
      <div class="banner warn">
        За 30 минут запуск версии {watch.version} не подтверждён. Это не означает, что установка завершилась ошибкой. Можно продолжить проверку или
        посмотреть журнал службы на сервере:
        <pre class="mono">systemctl status korvanta-update.path{'\n'}journalctl -u korvanta-update.service -n 50</pre>
        <button onClick={restart}>Продолжить проверку</button>
      </div>
    );
  }
  const answer =
    watch.answer === 'up'
      ? `Сервер отвечает, пока версия ${watch.seen ?? ''}.`
      : watch.answer === 'down'
        ? 'Пока не удалось получить версию сервера. Проверка продолжится автоматически.'
        : 'Проверяется установленная версия…';
  return (
    <div>
      <div>Заявка принята. Ожидается запуск версии {watch.version}.</div>
      <div>
        {elapsedText(Date.now() - watch.started)}. {answer}
      </div>
      <div class="hint">
        Установка пакета может занять несколько минут. Во время перезапуска видео и запись ненадолго прервутся. Повторно нажимать «Установить» не требуется.
      </div>
    </div>
  );
}
