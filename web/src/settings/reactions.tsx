import { useEffect, useState } from 'preact/hooks';
import { ApiClient, isAccountChange } from '../api';
import { EVENT_TYPES, eventTypeName } from '../events/names';
import type { SectionProps } from './page';
import { ACTIONS, actionTitle, cooldownOf, fromReply, newRule, paramValue, ruleForSave, switchAction, type Rule } from './reactions_model';

import { busyAction, message } from '../ui/action';
import { ErrorBanner } from '../ui/banner';
const text = (e: Event) => (e.target as HTMLInputElement).value;
const DAYS = ['Пн', 'Вт', 'Ср', 'Чт', 'Пт', 'Сб', 'Вс'];

export function ReactionsSection(p: SectionProps) {
  const [rules, setRules] = useState<Rule[] | null>(null);
  const [error, setError] = useState('');
  const [note, setNote] = useState('');
  const [busy, setBusy] = useState(false);
  const [editing, setEditing] = useState<Rule | null>(null);

  const load = async () => {
    try {
      const r = (await ApiClient.reactions()) as { reactions?: Partial<Rule>[] | null };
      setRules((r.reactions ?? []).map(fromReply));
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    }
  };
  useEffect(() => {
    void load();
  }, []);

  const act = busyAction(setBusy, setError, { clear: () => setNote(''), after: load });
  const test = (r: Rule) =>
    act(async () => {
      const reply = (await ApiClient.testReaction(r.id!)) as { ok?: boolean; error?: string };
      setNote(reply.ok ? 'Сработало' : reply.error || 'Не сработало');
    });

  return (
    <div>
      <div class="toolbar section-bar">
        <b>Реакции</b>
        <span class="spacer" />
        {p.editable && (
          <button disabled={busy} onClick={() => setEditing(newRule())}>
            Добавить правило
          </button>
        )}
      </div>
      <ErrorBanner text={error} />
      {note && <div class="banner good">{note}</div>}
      {editing && (
        <RuleForm
          rule={editing}
          {...p}
          onCancel={() => setEditing(null)}
          onSave={(body) =>
            act(async () => {
              await ApiClient.saveReaction(body);
              setEditing(null);
            })
          }
          busy={busy}
        />
      )}
      {rules === null ? (
        <div class="pad muted">Загрузка…</div>
      ) : rules.length === 0 ? (
        <div class="pad muted">Правил нет</div>
      ) : (
        <table class="grid">
          <thead>
            <tr>
              <th>Правило</th>
              <th>Событие</th>
              <th>Действие</th>
              <th>Срабатываний</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {rules.map((r) => (
              <tr key={r.id} class={r.enabled ? '' : 'dimmed'} data-rule={r.name}>
                <td>
                  {r.name}
                  {r.last_error && <div class="bad-text">{r.last_error}</div>}
                </td>
                <td>{eventTypeName(r.event_type)}</td>
                <td>{actionTitle(r.action)}</td>
                <td class="mono">{r.fired_count ?? 0}</td>
                <td class="user-actions">
                  <button disabled={busy || !p.editable} onClick={() => test(r)}>
                    Проверить
                  </button>
                  {p.editable && (
                    <>
                      <button disabled={busy} onClick={() => setEditing(r)}>
                        Изменить
                      </button>
                      <button disabled={busy} onClick={() => act(async () => void (await ApiClient.deleteReaction(r.id!)))}>
                        Удалить
                      </button>
                    </>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </div>
  );
}

function RuleForm(props: SectionProps & { rule: Rule; busy: boolean; onCancel: () => void; onSave: (body: Record<string, unknown>) => void }) {
  const [rule, setRule] = useState<Rule>(props.rule);
  const [secrets, setSecrets] = useState<Record<string, string>>({});
  const [cooldown, setCooldown] = useState(String(props.rule.cooldown_sec));
  const [ptz, setPtz] = useState<{ id: string; name: string }[]>([]);
  const existing = !!props.rule.id && props.rule.action === rule.action;

  useEffect(() => {
    setPtz(props.cameras.filter((c) => c.ptz).map((c) => ({ id: c.id, name: c.name })));
  }, [props.cameras]);

  const set = (r: Partial<Rule>) => setRule((old) => ({ ...old, ...r }));
  const param = (key: string) => rule.params[key];
  const setParam = (key: string, t: string) => set({ params: { ...rule.params, [key]: paramValue(rule.action, key, t) } });
  const field = (label: string, key: string, placeholder = '') => (
    <label>
      {label}
      <input placeholder={placeholder} value={param(key) === undefined ? '' : String(param(key))} onInput={(e) => setParam(key, text(e))} />
    </label>
  );
  // A masked field: the stored secret is never put into the page.
  const secret = (label: string, key: string) => (
    <label>
      {label}
      <input
        type="password"
        autoComplete="new-password"
        placeholder={existing && typeof props.rule.params[key] === 'string' && props.rule.params[key] !== '' ? 'Сохранён' : ''}
        value={secrets[key] ?? ''}
        onInput={(e) => setSecrets((old) => ({ ...old, [key]: text(e) }))}
      />
    </label>
  );
  const number = (label: string, key: string, unset: number) => (
    <label>
      {label}
      <input value={param(key) === undefined ? String(unset) : String(param(key))} onInput={(e) => setParam(key, text(e))} />
    </label>
  );

  let params;
  switch (rule.action) {
    case 'email':
      params = (
        <>
          {field('Сервер', 'host')}
          {field('Порт', 'port')}
          {field('Кому', 'to')}
          {field('Пользователь', 'user')}
          {secret('Пароль', 'pass')}
        </>
      );
      break;
    case 'webhook':
      params = (
        <>
          {field('Адрес', 'url', 'https://…')}
          {secret('Маркер', 'token')}
        </>
      );
      break;
    case 'protect':
      params = (
        <>
          {number('До, с', 'before_sec', 30)}
          {number('После, с', 'after_sec', 60)}
        </>
      );
      break;
    case 'preset':
      params = (
        <>
          <label>
            Камера
            <select value={String(param('camera') ?? '')} onChange={(e) => setParam('camera', text(e))}>
              <option value="">Та, что сработала</option>
              {ptz.map((c) => (
                <option key={c.id} value={c.id}>
                  {c.name}
                </option>
              ))}
            </select>
          </label>
          {field('Пресет', 'preset')}
        </>
      );
      break;
  }

  return (
    <div class="card pad rule-form">
      <div class="row wrap">
        <label>
          Название
          <input value={rule.name} onInput={(e) => set({ name: text(e) })} />
        </label>
        <label class="check">
          <input type="checkbox" checked={rule.enabled} onChange={(e) => set({ enabled: (e.target as HTMLInputElement).checked })} />
          Включено
        </label>
        <label>
          Событие
          <select value={rule.event_type} onChange={(e) => set({ event_type: text(e) })}>
            {EVENT_TYPES.filter((t) => t.type !== 'scene_ok').map((t) => (
              <option key={t.type} value={t.type}>
                {t.name}
              </option>
            ))}
          </select>
        </label>
        <label>
          Действие
          <select
            value={rule.action}
            onChange={(e) => {
              setRule((old) => switchAction(old, text(e)));
              setSecrets({});
            }}
          >
            {ACTIONS.map((a) => (
              <option key={a.id} value={a.id}>
                {a.name}
              </option>
            ))}
          </select>
        </label>
        <label>
          Пауза, с
          <input
            value={cooldown}
            onInput={(e) => {
              const d = text(e).replace(/\D/g, '');
              setCooldown(d);
              set({ cooldown_sec: cooldownOf(d) });
            }}
          />
        </label>
      </div>
      <div class="row wrap">
        <label>
          Камеры
          <select
            multiple
            size={4}
            onChange={(e) => set({ cameras: Array.from((e.target as HTMLSelectElement).selectedOptions).map((o) => o.value) })}
          >
            {props.cameras.map((c) => (
              <option key={c.id} value={c.id} selected={rule.cameras.includes(c.id)}>
                {c.name}
              </option>
            ))}
          </select>
        </label>
        <div>
          <div class="dim">Дни</div>
          <div class="row">
            {DAYS.map((d, i) => {
              const n = i + 1;
              const on = rule.days.includes(n);
              return (
                <button key={d} class={on ? 'primary' : ''} onClick={() => set({ days: on ? rule.days.filter((x) => x !== n) : [...rule.days, n].sort() })}>
                  {d}
                </button>
              );
            })}
          </div>
          <div class="hint">Ни одного — круглосуточно</div>
        </div>
      </div>
      <div class="row wrap">{params}</div>
      <div class="row">
        <button class="primary" disabled={props.busy} onClick={() => props.onSave(ruleForSave(rule, secrets))}>
          Сохранить
        </button>
        <button onClick={props.onCancel}>Отмена</button>
      </div>
    </div>
  );
}

