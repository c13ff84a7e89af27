// Reaction rules as the form edits them.

export interface Rule {
  id?: string;
  name: string;
  enabled: boolean;
  event_type: string;
  cameras: string[];
  days: number[];
  from_minute: number;
  to_minute: number;
  action: string;
  params: Record<string, unknown>;
  cooldown_sec: number;
  fired_count?: number;
  last_error?: string;
}

export const ACTIONS: { id: string; name: string }[] = [
  { id: 'email', name: 'Письмо' },
  { id: 'webhook', name: 'HTTP-запрос' },
  { id: 'protect', name: 'Защитить запись' },
  { id: 'preset', name: 'Пресет камеры' },
];

export function actionTitle(a: string): string {
  return ACTIONS.find((x) => x.id === a)?.name ?? a;
}

// Secrets never go into a field; an untouched one sends what was stored.
export const SECRETS = ['pass', 'token'];

export function newRule(): Rule {
  return {
    name: '',
    enabled: true,
    event_type: 'signal_lost',
    cameras: [],
    days: [],
    from_minute: 0,
    to_minute: 1440,
    action: 'email',
    params: {},
    cooldown_sec: 60,
  };
}

// A rule from the list, with lists that may arrive as null.
export function fromReply(r: Partial<Rule>): Rule {
  return { ...newRule(), ...r, cameras: r.cameras ?? [], days: r.days ?? [], params: { ...(r.params ?? {}) } };
}

// Another action starts with no parameters.
export function switchAction(rule: Rule, action: string): Rule {
  return { ...rule, action, params: {} };
}

const number = (text: string, otherwise: number) => {
  const t = text.trim();
  const n = Number(t);
  return t === '' || !Number.isFinite(n) ? otherwise : n;
};

// The value a typed parameter is stored as.
export function paramValue(action: string, key: string, text: string): unknown {
  if (action === 'email' && key === 'port') return number(text, 25);
  if (action === 'protect' && (key === 'before_sec' || key === 'after_sec')) return number(text, 0);
  return text;
}

// Digits only; empty is 0.
export function cooldownOf(text: string): number {
  const d = text.replace(/\D/g, '');
  return d === '' ? 0 : Number(d);
}

// What "Сохранить" sends: the rule without its firing figures. Secrets the
// operator did not type are sent only as they came from the server.
export function ruleForSave(rule: Rule, typedSecrets: Record<string, string>): Record<string, unknown> {
  const params: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(rule.params)) {
    if (!SECRETS.includes(k)) params[k] = v;
  }
  for (const k of SECRETS) {
    if (k in typedSecrets) params[k] = typedSecrets[k];
    else if (typeof rule.params[k] === 'string' && rule.params[k] !== '') params[k] = rule.params[k];
  }
  const out: Record<string, unknown> = {
    name: rule.name,
    enabled: rule.enabled,
    event_type: rule.event_type,
    cameras: rule.cameras,
    days: rule.days,
    from_minute: rule.from_minute,
    to_minute: rule.to_minute,
    action: rule.action,
    params,
    cooldown_sec: rule.cooldown_sec,
  };
  if (rule.id) out.id = rule.id;
  return out;
}
