import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiClient, isAccountChange } from '../api';
import { Poller, everyPeriod } from '../poller';
import { formatDate, formatDateTime } from '../format';
import type { SectionProps } from './page';
import { SectionBar } from './bar';
import { UpdateCard } from './update';

import { message } from '../ui/action';
import { ErrorBanner } from '../ui/banner';

interface TLSState {
  mode?: string;
  subject?: string;
  issuer?: string;
  self_signed?: boolean;
  not_after?: string;
  hosts?: string[] | null;
  fingerprint?: string;
  problem?: string;
}

export interface RestoreReport {
  cameras?: number;
  settings?: number;
  pools?: number;
  reactions?: number;
  schedules?: number;
  started?: number;
  failed?: string[] | null;
  problems?: string[] | null;
}

export function restoreSummary(r: RestoreReport): string {
  let s =
    `Камер ${r.cameras ?? 0}, настроек ${r.settings ?? 0}, мест ${r.pools ?? 0}, реакций ${r.reactions ?? 0}` +
    `, расписаний ${r.schedules ?? 0}. Запущено камер ${r.started ?? 0}`;
  const failed = r.failed ?? [];
  if (failed.length) s += ` · не запустились: ${failed.join(', ')}`;
  return s;
}

// Less than 30 days of validity left.
export function expiresSoon(notAfter: string | undefined, now: Date): boolean {
  if (!notAfter) return false;
  const t = new Date(notAfter).getTime();
  return Number.isFinite(t) && t - now.getTime() < 30 * 86400000;
}

export function hostsText(hosts: string[]): string {
  const shown = hosts.slice(0, 6).join(', ');
  return hosts.length > 6 ? `${shown} и ещё ${hosts.length - 6}` : shown;
}

const TLS_MODES = [
  { id: 'off', title: 'Выключено', hint: 'Только в изолированной сети' },
  { id: 'self', title: 'Самоподписанный сертификат', hint: 'Браузер предупредит' },
  { id: 'own', title: 'Сертификат заказчика', hint: 'PEM-файлы ниже' },
  { id: 'letsencrypt', title: "Let's Encrypt", hint: 'Нужны домен и доступ извне' },
];

const AUDIT_DAYS = [
  { title: 'Год', days: 365 },
  { title: 'Два года', days: 730 },
  { title: 'Три года', days: 1095 },
];

export function SecuritySection(p: SectionProps) {
  const mode = String(p.values?.['web.tls_mode']?.value ?? 'off');
  const auditDays = Number(p.values?.['audit.retention_days']?.value ?? 365);
  const [tls, setTls] = useState<TLSState | null>(null);
  const [tlsError, setTlsError] = useState('');
  const tlsPoll = useRef<Poller<unknown> | null>(null);
  const [cert, setCert] = useState('');
  const [key, setKey] = useState('');
  const [installing, setInstalling] = useState(false);
  const [certNote, setCertNote] = useState<{ text: string; bad: boolean } | null>(null);
  const [backupError, setBackupError] = useState('');
  const [report, setReport] = useState<RestoreReport | null>(null);
  const [restoring, setRestoring] = useState(false);
  const fileInput = useRef<HTMLInputElement | null>(null);
  const off = !p.editable || p.writing;

  useEffect(() => {
    const poll = new Poller<unknown>(
      (s) => ApiClient.tls(s),
      (r) => {
        setTls(r as TLSState);
        setTlsError('');
      },
      (e) => {
        if (!isAccountChange(e)) setTlsError(message(e));
      },
    );
    tlsPoll.current = poll;
    return everyPeriod(poll, 10000);
  }, [mode]);

  const install = async () => {
    setInstalling(true);
    setCertNote(null);
    try {
      await ApiClient.installCertificate(cert, key);
      setCert('');
      setKey('');
      setCertNote({ text: 'Установлен', bad: false });
      tlsPoll.current?.refresh();
    } catch (e) {
      if (!isAccountChange(e)) setCertNote({ text: message(e), bad: true });
    } finally {
      setInstalling(false);
    }
  };

  const backup = async () => {
    setBackupError('');
    try {
      const { blob, name } = await ApiClient.backup();
      const url = URL.createObjectURL(blob);
      const a = document.createElement('a');
      a.href = url;
      a.download = name;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
    } catch (e) {
      if (!isAccountChange(e)) setBackupError(message(e));
    }
  };
  const restore = async (file: File) => {
    setRestoring(true);
    setBackupError('');
    setReport(null);
    try {
      const text = await file.text();
      setReport((await ApiClient.restore(text)) as RestoreReport);
    } catch (e) {
      if (!isAccountChange(e)) setBackupError(message(e));
    } finally {
      setRestoring(false);
      if (fileInput.current) fileInput.current.value = '';
    }
  };

  const blurWrite = (k: string) => (e: Event) => {
    const v = (e.target as HTMLInputElement).value;
    if (v !== String(p.values?.[k]?.value ?? '')) void p.write([[k, v]]);
  };

  return (
    <div>
      <SectionBar title="Доступ и защита" cameras={p.cameras.length} />
      <div class="pad">
        <div class="card">
          <div class="card-title">
            Шифрование соединения <span class="hint">Порт не меняется</span>
          </div>
          <div class="choices">
            {TLS_MODES.map((m) => (
              <button key={m.id} class={m.id === mode ? 'choice current' : 'choice'} disabled={off} onClick={() => p.write([['web.tls_mode', m.id]])}>
                <span class="choice-title">{m.title}</span>
                <span class="hint">{m.hint}</span>
              </button>
            ))}
          </div>
          {mode === 'letsencrypt' && (
            <div class="row wrap">
              <label>
                Доменное имя сервера
                <input placeholder="vms.example.ru" disabled={off} value={String(p.values?.['web.tls_domain']?.value ?? '')} onBlur={blurWrite('web.tls_domain')} />
              </label>
              <label>
                Почта для предупреждений
                <input placeholder="admin@example.ru" disabled={off} value={String(p.values?.['web.acme_email']?.value ?? '')} onBlur={blurWrite('web.acme_email')} />
              </label>
            </div>
          )}
          {mode === 'own' && (
            <div>
              <label>
                Сертификат (PEM, вместе с цепочкой)
                <textarea rows={4} placeholder="-----BEGIN CERTIFICATE-----" value={cert} onInput={(e) => setCert((e.target as HTMLTextAreaElement).value)} />
              </label>
              <label>
                Закрытый ключ (PEM)
                <textarea rows={4} placeholder="-----BEGIN PRIVATE KEY-----" value={key} onInput={(e) => setKey((e.target as HTMLTextAreaElement).value)} />
              </label>
              <div class="row">
                <button class="primary" disabled={installing || !p.editable || !cert || !key} onClick={install}>
                  {installing ? 'Проверка…' : 'Установить'}
                </button>
                {certNote && <span class={certNote.bad ? 'bad-text' : 'good-text'}>{certNote.text}</span>}
              </div>
            </div>
          )}
          {tlsError && <div class="banner bad">Сертификат: {tlsError}</div>}
          {tls && tls.mode && tls.mode !== 'off' && (
            <table class="facts">
              <tbody>
                <tr>
                  <th>Выдан на</th>
                  <td class="tls-subject">{tls.subject || '—'}</td>
                </tr>
                <tr>
                  <th>Кем выдан</th>
                  <td>
                    {tls.issuer || '—'} {tls.self_signed && <span class="chip">Самоподписанный</span>}
                  </td>
                </tr>
                <tr>
                  <th>Действует до</th>
                  <td>
                    {tls.not_after ? formatDate(new Date(tls.not_after)) : '—'}{' '}
                    {expiresSoon(tls.not_after, new Date()) && <span class="chip bad">Скоро истекает</span>}
                  </td>
                </tr>
                <tr>
                  <th>Имена и адреса</th>
                  <td>{hostsText(tls.hosts ?? [])}</td>
                </tr>
                <tr>
                  <th>Отпечаток</th>
                  <td class="mono">{tls.fingerprint}</td>
                </tr>
                {tls.problem && (
                  <tr>
                    <th>Проблема</th>
                    <td class="bad-text">{tls.problem}</td>
                  </tr>
                )}
              </tbody>
            </table>
          )}
        </div>

        <div class="card">
          <div class="card-title">
            Хранение журнала действий <span class="hint">Журнал доступа и изменений</span>
          </div>
          <div class="choices">
            {AUDIT_DAYS.map((a) => (
              <button key={a.days} class={a.days === auditDays ? 'choice current' : 'choice'} disabled={off} onClick={() => p.write([['audit.retention_days', a.days]])}>
                <span class="choice-title">{a.title}</span>
              </button>
            ))}
          </div>
        </div>

        <div class="card">
          <div class="card-title">
            Резервная копия настроек <span class="hint">Камеры, места хранения, расписания, реакции. Без архива</span>
          </div>
          <div class="row">
            <button onClick={backup}>Сохранить в файл</button>
            {p.editable && (
              <label class="check">
                Восстановить из файла
                <input
                  ref={fileInput}
                  type="file"
                  accept="application/json,.json"
                  disabled={restoring}
                  onChange={(e) => {
                    const f = (e.target as HTMLInputElement).files?.[0];
                    if (f) void restore(f);
                  }}
                />
              </label>
            )}
          </div>
          <ErrorBanner text={backupError} />
          {report &&
            (report.problems ?? []).map((x) => (
              <div key={x} class="banner bad">
                {x}
              </div>
            ))}
          {report && <div class="banner good restore-report">{restoreSummary(report)}</div>}
          <div class="hint">
            Настройки копии применяются одной транзакцией, после чего её камеры переподключаются. Ошибка проверки отменяет все изменения в базе.
          </div>
        </div>

        <UpdateCard editable={p.editable} write={p.write} formatWhen={(s) => formatDateTime(new Date(s))} />
      </div>
    </div>
  );
}
