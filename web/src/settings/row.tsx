import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiClient, isAccountChange } from '../api';
import { boundsText, originText, parseEntry, shownValue, type Param, type Resolved, type Scope } from './model';

import { message } from '../ui/action';

// One registry parameter: its title, where its value comes from, and a
// control that stores a change at once.
export function SettingRow(props: {
  param: Param;
  scope: Scope;
  camera?: string;
  value: Resolved | undefined;
  editable: boolean;
  onSaved: () => void;
}) {
  const { param: p, scope, value: v, editable } = props;
  const [help, setHelp] = useState(false);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<{ text: string; bad: boolean } | null>(null);
  const [draft, setDraft] = useState(shownValue(v?.value));
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const stored = shownValue(v?.value);

  useEffect(() => setDraft(stored), [stored]);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const show = (text: string, bad: boolean, fades: boolean) => {
    if (timer.current) clearTimeout(timer.current);
    setNote({ text, bad });
    if (fades) timer.current = setTimeout(() => setNote(null), 2500);
  };
  const send = async (body: { value?: unknown; clear?: boolean }) => {
    setBusy(true);
    try {
      const r = (await ApiClient.putSetting({ scope, id: scope === 'camera' ? props.camera : undefined, key: p.key, ...body })) as {
        apply?: string;
      };
      if (body.clear) show('Наследуется', false, false);
      else show(r.apply === 'reconnect' ? 'Сохранено, канал переподключится' : 'Сохранено', false, true);
      props.onSaved();
    } catch (e) {
      if (!isAccountChange(e)) show(message(e), true, false);
    } finally {
      setBusy(false);
    }
  };
  const submit = (text: string) => {
    const parsed = parseEntry(p.kind, text);
    if ('error' in parsed) {
      show(parsed.error, true, false);
      return;
    }
    void send({ value: parsed.value });
  };

  const off = busy || !editable || v === undefined;
  const overridden = v !== undefined && !v.inherited;
  let control;
  if (p.kind === 'enum') {
    control = (
      <select aria-label={p.title_ru} disabled={off} value={stored} onChange={(e) => submit((e.target as HTMLSelectElement).value)}>
        {(p.enum ?? []).map((o) => (
          <option key={o.value} value={String(o.value)}>
            {o.title_ru}
          </option>
        ))}
      </select>
    );
  } else if (p.kind === 'bool') {
    control = (
      <select aria-label={p.title_ru} disabled={off} value={stored} onChange={(e) => submit((e.target as HTMLSelectElement).value)}>
        <option value="false">Выключено</option>
        <option value="true">Включено</option>
      </select>
    );
  } else {
    control = (
      <input
        aria-label={p.title_ru}
        disabled={off}
        value={draft}
        onInput={(e) => setDraft((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') (e.target as HTMLInputElement).blur();
        }}
        onBlur={() => {
          if (draft !== stored) submit(draft);
        }}
      />
    );
  }
  return (
    <div class="setting-row" data-key={p.key}>
      <div class="setting-text">
        <div class="setting-title">
          {p.title_ru}
          {p.impact === 'storage' && <span class="chip">Объём архива</span>}
          {p.apply === 'reconnect' && <span class="chip warn">Переподключение</span>}
          {overridden && <span class="chip good">Переопределено</span>}
          {p.help_ru && (
            <button class="mini" title="Пояснение" onClick={() => setHelp(!help)}>
              ?
            </button>
          )}
        </div>
        {help && p.help_ru && <div class="hint">{p.help_ru}</div>}
        <div class="hint">
          {v && originText(v.origin, v.inherited, scope)}
          {boundsText(p) && <> · {boundsText(p)}</>}
          {note && <span class={note.bad ? 'bad-text' : 'good-text'}> · {note.text}</span>}
        </div>
      </div>
      <div class="setting-control row">
        {control}
        {p.unit && <span class="dim">{p.unit}</span>}
        {overridden && editable && (
          <button class="mini" title="Вернуть наследование" disabled={busy} onClick={() => send({ clear: true })}>
            Сбросить
          </button>
        )}
      </div>
    </div>
  );
}
