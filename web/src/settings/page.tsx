import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { ApiClient, isAccountChange } from '../api';
import { Poller, everyPeriod } from '../poller';
import { hasPermission } from '../perm';
import type { PageProps } from '../pages';
import { paramsOf, settingsMap, verdict, type Forecast, type Param, type Resolved } from './model';
import { SettingRow } from './row';
import { SectionBar } from './bar';
import { SchedulesSection } from './schedules';
import { ReactionsSection } from './reactions';
import { SecuritySection } from './security';
import { StatusSection } from './status';
import { StorageSection } from './storage';
import { AudioSection } from './audio';
import './settings.css';

import { message } from '../ui/action';
import { ErrorBanner } from '../ui/banner';

// What every section gets from the frame.
export interface SectionProps extends PageProps {
  values: Record<string, Resolved> | null;
  plist: Param[];
  editable: boolean;
  writing: boolean;
  write: (changes: [string, unknown][]) => Promise<void>;
  reread: () => void;
}

export function SettingsPage(props: PageProps) {
  const [values, setValues] = useState<Record<string, Resolved> | null>(null);
  const [readError, setReadError] = useState('');
  const [writeError, setWriteError] = useState('');
  const [writing, setWriting] = useState(false);
  const [forecast, setForecast] = useState<Forecast | null>(null);
  const [forecastError, setForecastError] = useState('');
  const settingsPoll = useRef<Poller<unknown> | null>(null);
  const forecastPoll = useRef<Poller<unknown> | null>(null);
  const editable = hasPermission(props.user, 'config.edit');

  useEffect(() => {
    const p = new Poller<unknown>(
      (s) => ApiClient.settings(undefined, s),
      (r) => {
        setValues(settingsMap(r));
        setReadError('');
      },
      (e) => {
        if (!isAccountChange(e)) setReadError(message(e));
      },
    );
    settingsPoll.current = p;
    return everyPeriod(p, 15000);
  }, []);
  useEffect(() => {
    const p = new Poller<unknown>(
      (s) => ApiClient.forecast(s),
      (r) => {
        setForecast(r as Forecast);
        setForecastError('');
      },
      (e) => {
        if (!isAccountChange(e)) setForecastError(message(e));
      },
    );
    forecastPoll.current = p;
    return everyPeriod(p, 15000);
  }, []);

  const reread = useCallback(() => {
    settingsPoll.current?.refresh();
    forecastPoll.current?.refresh();
  }, []);

  // System values in order; the first failure stops the rest.
  const write = async (changes: [string, unknown][]) => {
    if (!editable || writing || values === null) return;
    setWriting(true);
    setWriteError('');
    try {
      for (const [key, value] of changes) await ApiClient.putSetting({ scope: 'system', key, value });
    } catch (e) {
      if (!isAccountChange(e)) setWriteError(message(e));
    } finally {
      setWriting(false);
      reread();
    }
  };

  const plist = paramsOf(props.params);
  const sp: SectionProps = { ...props, values, plist, editable, writing, write, reread };
  const section = props.section;
  const immediate = ['status', 'storage', 'schedules', 'reactions', 'audio'].includes(section);
  let body;
  if (!immediate && values === null) {
    body = readError ? <div class="banner bad">{readError}</div> : <div class="pad muted">Загрузка настроек…</div>;
  } else if (section === 'record') body = <RecordSection {...sp} forecast={forecast} forecastError={forecastError} />;
  else if (section === 'motion') body = <MotionSection {...sp} />;
  else if (section === 'expert') body = <ExpertSection {...sp} />;
  else if (section === 'schedules') body = <SchedulesSection {...sp} />;
  else if (section === 'reactions') body = <ReactionsSection {...sp} />;
  else if (section === 'security') body = <SecuritySection {...sp} />;
  else if (section === 'storage') body = <StorageSection {...sp} />;
  else if (section === 'audio') body = <AudioSection {...sp} />;
  else body = <StatusSection />;
  return (
    <div class="settings-page">
      <ErrorBanner text={writeError} />
      {props.params === null && section !== 'status' && <div class="pad muted hint">Описание настроек загружается…</div>}
      {body}
    </div>
  );
}

function valueOf(values: Record<string, Resolved> | null, key: string): unknown {
  return values?.[key]?.value;
}

interface Choice<T> {
  title: string;
  hint?: string;
  value: T;
}

function Choices<T>(props: { items: Choice<T>[]; active: (v: T) => boolean; pick: (v: T) => void; disabled: boolean }) {
  return (
    <div class="choices">
      {props.items.map((c) => (
        <button key={c.title} class={props.active(c.value) ? 'choice current' : 'choice'} disabled={props.disabled} onClick={() => props.pick(c.value)}>
          <span class="choice-title">{c.title}</span>
          {c.hint && <span class="hint">{c.hint}</span>}
        </button>
      ))}
    </div>
  );
}

const MODES: Choice<string>[] = [
  { title: 'Всё время', hint: 'Круглосуточно. Максимум места.', value: 'continuous' },
  { title: 'Только когда есть движение', hint: 'По детектору. Объём зависит от активности в кадре.', value: 'motion' },
  {
    title: 'По расписанию',
    hint: 'Создайте шаблон в разделе «Расписание» и назначьте каждой камере. Без назначения запись выключена.',
    value: 'schedule',
  },
];

export const RETENTION: Choice<number>[] = [
  { title: 'Неделя', value: 7 },
  { title: 'Две недели', value: 14 },
  { title: 'Месяц', value: 30 },
  { title: 'Два месяца', value: 60 },
  { title: 'Три месяца', value: 90 },
  { title: 'Полгода', value: 180 },
];

const ROLLS: Choice<[number, number]>[] = [
  { title: 'Коротко', hint: '3 секунды до и 5 после', value: [3, 5] },
  { title: 'Обычно', hint: '5 секунд до и 15 после', value: [5, 15] },
  { title: 'С запасом', hint: '10 секунд до и 30 после', value: [10, 30] },
];

function RecordSection(p: SectionProps & { forecast: Forecast | null; forecastError: string }) {
  const mode = String(valueOf(p.values, 'recording.mode') ?? 'continuous');
  const days = Number(valueOf(p.values, 'recording.retention_days') ?? 30);
  const pre = Number(valueOf(p.values, 'recording.prerecord_sec') ?? 5);
  const post = Number(valueOf(p.values, 'recording.postrecord_sec') ?? 15);
  const off = !p.editable || p.writing;
  const v = p.forecast ? verdict(p.forecast, days) : null;
  const known = ROLLS.some((r) => r.value[0] === pre && r.value[1] === post);
  return (
    <div>
      <SectionBar title="Запись" cameras={p.cameras.length} />
      {p.forecastError && <div class="banner bad">Прогноз хранения: {p.forecastError}</div>}
      <div class="pad">
        <div class="card-title">Что записывать</div>
        <Choices items={MODES} active={(m) => m === mode} pick={(m) => p.write([['recording.mode', m]])} disabled={off} />
        <div class="card-title">Глубина архива</div>
        <Choices items={RETENTION} active={(d) => d === days} pick={(d) => p.write([['recording.retention_days', d]])} disabled={off} />
        {v && (
          <div class={v.enough ? 'forecast good-text' : 'forecast warn-text'}>
            <div>{v.head}</div>
            <div class="hint">{v.line}</div>
            {!v.enough && p.editable && (
              <div class="row">
                {v.lasts >= 7 && (
                  <button disabled={off} onClick={() => p.write([['recording.retention_days', v.lasts]])}>
                    Поставить {v.lasts} суток
                  </button>
                )}
                {mode === 'continuous' && (
                  <button disabled={off} onClick={() => p.write([['recording.mode', 'motion']])}>
                    Писать только движение
                  </button>
                )}
                <span>{v.shortfall}</span>
              </div>
            )}
          </div>
        )}
        {mode !== 'continuous' && (
          <>
            <div class="card-title">Запас вокруг события</div>
            <Choices
              items={ROLLS}
              active={(r) => r[0] === pre && r[1] === post}
              pick={(r) =>
                p.write([
                  ['recording.prerecord_sec', r[0]],
                  ['recording.postrecord_sec', r[1]],
                ])
              }
              disabled={off}
            />
            {!known && (
              <div class="hint">
                Задано вручную: {pre} с / {post} с
              </div>
            )}
          </>
        )}
      </div>
    </div>
  );
}

const SENSITIVITY: Choice<[number, number]>[] = [
  { title: 'Только на крупное', hint: 'Только крупное: человек, машина.', value: [35, 3] },
  { title: 'Обычная', hint: 'По умолчанию', value: [50, 1] },
  { title: 'Замечать всё', hint: 'Ловит и мелкое. Для помещений.', value: [75, 0.3] },
];

function MotionSection(p: SectionProps) {
  const sens = Number(valueOf(p.values, 'detect.sensitivity') ?? 50);
  const size = Number(valueOf(p.values, 'detect.min_object_percent') ?? 1);
  const near = (c: [number, number]) => Math.abs(sens - c[0]) <= 5 && Math.abs(size - c[1]) <= 0.2;
  return (
    <div>
      <SectionBar title="Детекция движения" cameras={p.cameras.length} />
      <div class="pad">
        <div class="card-title">На что реагировать</div>
        <div class="hint">Чувствительность и размер объекта</div>
        <Choices
          items={SENSITIVITY}
          active={near}
          pick={(c) =>
            p.write([
              ['detect.sensitivity', c[0]],
              ['detect.min_object_percent', c[1]],
            ])
          }
          disabled={!p.editable || p.writing}
        />
        {!SENSITIVITY.some((c) => near(c.value)) && (
          <div class="hint">
            Своя настройка: чувствительность {sens}, размер объекта {size} %.
          </div>
        )}
        <div class="hint">Зоны исключения задаются отдельно для каждой камеры.</div>
      </div>
    </div>
  );
}

function ExpertSection(p: SectionProps) {
  return (
    <div>
      <div class="toolbar section-bar">
        <b>Дополнительно</b>
        <span class="dim">Параметры реестра, действуют на все камеры</span>
      </div>
      <div class="pad">
        {p.plist.map((param) => (
          <SettingRow key={param.key} param={param} scope="system" value={p.values?.[param.key]} editable={p.editable} onSaved={p.reread} />
        ))}
      </div>
    </div>
  );
}
