import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiClient, isAccountChange, type CameraView } from '../api';
import { Poller, everyPeriod } from '../poller';
import { formatDateTime } from '../format';
import type { PageProps } from '../pages';
import { Dialog } from '../dialog';
import {
  RIGHT_COLUMNS,
  actionName,
  canCreate,
  objectName,
  emptyRow,
  hasAnyRight,
  passwordLongEnough,
  rolesGrantAdmin,
  toggleFour,
  type AuditEntry,
  type CameraRow,
  type PermissionGroup,
  type Role,
  type UserEntry,
} from './model';
import './users.css';

import { busyAction, message } from '../ui/action';
import { ErrorBanner } from '../ui/banner';
const value = (e: Event) => (e.target as HTMLInputElement).value;

type Tab = 'users' | 'roles' | 'journal';

export function UsersPage({ cameras }: PageProps) {
  const [tab, setTab] = useState<Tab>('users');
  const [users, setUsers] = useState<UserEntry[]>([]);
  const [roles, setRoles] = useState<Role[]>([]);
  const [usersError, setUsersError] = useState('');
  const [journal, setJournal] = useState<AuditEntry[]>([]);
  const [journalError, setJournalError] = useState('');
  const usersPoll = useRef<Poller<unknown> | null>(null);
  const journalRead = useRef(false);

  useEffect(() => {
    const p = new Poller<unknown>(
      (s) => ApiClient.users(s),
      (r) => {
        const j = r as { users?: UserEntry[] | null; roles?: Role[] | null };
        setUsers(j.users ?? []);
        setRoles(j.roles ?? []);
        setUsersError('');
      },
      (e) => {
        if (!isAccountChange(e)) setUsersError(message(e));
      },
    );
    usersPoll.current = p;
    return everyPeriod(p, 10000);
  }, []);

  // The journal is read once with the page, for the count beside the tabs,
  // and then polled only while its tab is open.
  useEffect(() => {
    const p = new Poller<unknown>(
      (s) => {
        const to = new Date();
        const from = new Date(to.getTime() - 24 * 3600000);
        return ApiClient.audit(from.toISOString(), to.toISOString(), s);
      },
      (r) => {
        journalRead.current = true;
        setJournal((r as { entries?: AuditEntry[] | null }).entries ?? []);
        setJournalError('');
      },
      (e) => {
        if (!isAccountChange(e)) setJournalError(message(e));
      },
    );
    if (tab !== 'journal') {
      if (!journalRead.current) p.poll();
      return () => p.close();
    }
    return everyPeriod(p, 10000);
  }, [tab]);

  const reread = () => usersPoll.current?.refresh();
  const tabs: [Tab, string][] = [
    ['users', 'Пользователи'],
    ['roles', 'Роли и права'],
    ['journal', 'Журнал доступа'],
  ];
  return (
    <div class="users-page">
      <div class="toolbar">
        {tabs.map(([id, title]) => (
          <button key={id} class={id === tab ? 'tab current' : 'tab'} onClick={() => setTab(id)}>
            {title}
          </button>
        ))}
        <span class="spacer" />
        <span class="dim">
          Пользователей {users.length} · ролей {roles.length} · записей за сутки {journal.length}
        </span>
      </div>
      {usersError && tab !== 'journal' && (
        <div class="banner bad" role="alert">
          {usersError}
        </div>
      )}
      {tab === 'users' && <UsersTab users={users} roles={roles} cameras={cameras} reread={reread} />}
      {tab === 'roles' && <RolesTab roles={roles} reread={reread} />}
      {tab === 'journal' && <JournalTab entries={journal} error={journalError} known={{ cameras, users, roles }} />}
    </div>
  );
}

function UsersTab(props: { users: UserEntry[]; roles: Role[]; cameras: CameraView[]; reread: () => void }) {
  const { users, roles, reread } = props;
  const [login, setLogin] = useState('');
  const [fullName, setFullName] = useState('');
  const [password, setPassword] = useState('');
  const [roleId, setRoleId] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [done, setDone] = useState('');
  const [resetFor, setResetFor] = useState('');
  const [resetPassword, setResetPassword] = useState('');
  const [accessFor, setAccessFor] = useState<UserEntry | null>(null);

  // The last role is preselected the first time roles arrive.
  useEffect(() => {
    if (!roleId && roles.length > 0) setRoleId(roles[roles.length - 1].id);
  }, [roles]);

  const act = busyAction(setBusy, setError, { clear: () => setDone('') });
  const create = () =>
    act(async () => {
      await ApiClient.createUser({ username: login, full_name: fullName, password, role_id: roleId });
      setDone(`Пользователь ${login.trim()} создан.`);
      setLogin('');
      setFullName('');
      setPassword('');
      reread();
    });
  const reset = (u: UserEntry) => {
    if (busy || !passwordLongEnough(resetPassword)) return;
    void act(async () => {
      await ApiClient.resetUserPassword(u.id, resetPassword);
      setResetFor('');
      setResetPassword('');
      setDone(`Пароль ${u.username} изменён, сеансы закрыты.`);
    });
  };
  const remove = (u: UserEntry) =>
    act(async () => {
      await ApiClient.deleteUser(u.id);
      reread();
    });

  return (
    <div class="pad">
      <div class="card users-new">
        <div class="card-title">Новый пользователь</div>
        <div class="row wrap">
          <label>
            Имя входа
            <input placeholder="operator" value={login} onInput={(e) => setLogin(value(e))} />
          </label>
          <label>
            Полное имя
            <input placeholder="Иванов Пётр" value={fullName} onInput={(e) => setFullName(value(e))} />
          </label>
          <label>
            Пароль
            <input type="password" autoComplete="new-password" placeholder="Не короче 8 знаков" value={password} onInput={(e) => setPassword(value(e))} />
          </label>
          <label>
            Роль
            <select aria-label="Роль" value={roleId} onChange={(e) => setRoleId(value(e))}>
              {roles.map((r) => (
                <option key={r.id} value={r.id}>
                  {r.name}
                </option>
              ))}
            </select>
          </label>
          <button class="primary" disabled={!canCreate(login, password, busy)} onClick={create}>
            Создать
          </button>
        </div>
      </div>
      <ErrorBanner text={error} />
      {done && <div class="banner good">{done}</div>}
      <table class="grid">
        <thead>
          <tr>
            <th>Пользователь</th>
            <th>Роли</th>
            <th>Последний вход</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {users.map((u) => (
            <tr key={u.id} data-user={u.username}>
              <td>
                <b>{u.username}</b> <span class="dim">{u.full_name || '—'}</span>
              </td>
              <td>
                {(u.roles ?? []).map((r) => (
                  <span key={r} class="chip">
                    {r}
                  </span>
                ))}
              </td>
              <td>{u.last_login_at ? formatDateTime(new Date(u.last_login_at)) : 'Не входил'}</td>
              <td class="user-actions">
                {resetFor === u.id ? (
                  <span class="row">
                    <input
                      type="password"
                      autoComplete="new-password"
                      placeholder="Новый пароль"
                      value={resetPassword}
                      onInput={(e) => setResetPassword(value(e))}
                      onKeyDown={(e) => {
                        if (e.key === 'Enter') reset(u);
                      }}
                    />
                    <button disabled={busy || !passwordLongEnough(resetPassword)} onClick={() => reset(u)}>
                      Задать
                    </button>
                    <button
                      disabled={busy}
                      onClick={() => {
                        setResetFor('');
                        setResetPassword('');
                      }}
                    >
                      Отмена
                    </button>
                  </span>
                ) : (
                  <button
                    disabled={busy}
                    onClick={() => {
                      setResetFor(u.id);
                      setResetPassword('');
                    }}
                  >
                    Сменить пароль
                  </button>
                )}
                <button disabled={busy} onClick={() => setAccessFor(u)}>
                  Доступ
                </button>
                <button disabled={busy} onClick={() => remove(u)}>
                  Удалить
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {accessFor && (
        <AccessDialog
          user={accessFor}
          roles={roles}
          cameras={props.cameras}
          onClose={() => setAccessFor(null)}
          onSaved={() => {
            setDone(`Доступ пользователя ${accessFor.username} сохранён.`);
            setAccessFor(null);
            reread();
          }}
        />
      )}
    </div>
  );
}

function AccessDialog(props: {
  user: UserEntry;
  roles: Role[];
  cameras: CameraView[];
  onClose: () => void;
  onSaved: () => void;
}) {
  const { user, roles, cameras } = props;
  const [chosen, setChosen] = useState<string[]>(() =>
    roles.filter((r) => (user.roles ?? []).includes(r.name)).map((r) => r.id),
  );
  const [all, setAll] = useState(false);
  const [rows, setRows] = useState<Record<string, CameraRow>>({});
  const [loaded, setLoaded] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  useEffect(() => {
    const c = new AbortController();
    ApiClient.userCameras(user.id, c.signal).then(
      (r) => {
        const j = r as { all_cameras?: boolean; cameras?: CameraRow[] | null };
        setAll(!!j.all_cameras);
        const m: Record<string, CameraRow> = {};
        for (const row of j.cameras ?? []) m[row.camera_id] = { ...emptyRow(row.camera_id), ...row };
        setRows(m);
        setLoaded(true);
      },
      (e) => {
        if (!isAccountChange(e)) setError(message(e));
      },
    );
    return () => c.abort();
  }, [user.id]);

  const admin = rolesGrantAdmin(roles, chosen);
  const rowOf = (id: string) => rows[id] ?? emptyRow(id);
  const setRow = (r: CameraRow) => setRows((old) => ({ ...old, [r.camera_id]: r }));
  const withRights = Object.values(rows).filter(hasAnyRight);
  const off = !loaded || busy;

  const save = async () => {
    setBusy(true);
    setError('');
    try {
      await ApiClient.setUserAccess(user.id, { roles: chosen, all_cameras: all, cameras: withRights });
      props.onSaved();
    } catch (e) {
      if (!isAccountChange(e)) setError(message(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog
      wide
      title={
        <div class="row">
          <span>Доступ · {user.username}</span>
          <span class="spacer" />
          <button onClick={props.onClose}>✕</button>
        </div>
      }
      onClose={props.onClose}
      foot={
        <>
          <button onClick={props.onClose}>Отмена</button>
          <button class="primary" disabled={off} onClick={save}>
            Сохранить
          </button>
        </>
      }
    >
      <ErrorBanner text={error} />
      <div class="card-title">Роли</div>
      <div class="row wrap">
        {roles.map((r) => (
          <label key={r.id} class="check">
            <input
              type="checkbox"
              disabled={off}
              checked={chosen.includes(r.id)}
              onChange={(e) => {
                const on = (e.target as HTMLInputElement).checked;
                setChosen((old) => (on ? [...old, r.id] : old.filter((x) => x !== r.id)));
              }}
            />
            {r.name}
          </label>
        ))}
      </div>
      <div class="card-title">Камеры</div>
      {admin && (
        <div class="banner warn">
          Выбранная роль даёт полный доступ ко всем камерам. Для ограничения доступа сначала снимите эту роль.
        </div>
      )}
      <div class="row">
        <label class="check">
          <input type="radio" name="scope" disabled={off || admin} checked={admin || all} onChange={() => setAll(true)} />
          Все камеры
        </label>
        <label class="check">
          <input type="radio" name="scope" disabled={off || admin} checked={!admin && !all} onChange={() => setAll(false)} />
          Выбранные ({withRights.length})
        </label>
      </div>
      {!all && (
        <table class="grid access-table">
          <thead>
            <tr>
              <th>Камера</th>
              {RIGHT_COLUMNS.map((c) => (
                <th key={c.key}>{c.title}</th>
              ))}
            </tr>
          </thead>
          <tbody>
            {cameras.map((cam) => {
              const r = rowOf(cam.id);
              return (
                <tr key={cam.id} data-camera={cam.name}>
                  <td>
                    <button class="link" disabled={off || admin} onClick={() => setRow(toggleFour(r))}>
                      {cam.name}
                    </button>
                  </td>
                  {RIGHT_COLUMNS.map((c) => (
                    <td key={c.key}>
                      <input
                        type="checkbox"
                        aria-label={`${cam.name}: ${c.title}`}
                        disabled={off || admin}
                        checked={r[c.key]}
                        onChange={(e) => setRow({ ...r, [c.key]: (e.target as HTMLInputElement).checked })}
                      />
                    </td>
                  ))}
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      <div class="hint">
        Разрешения выбранных ролей складываются. Камерные галочки ограничивают их; роль с полным доступом открывает все камеры.
      </div>
    </Dialog>
  );
}

function RolesTab({ roles, reread }: { roles: Role[]; reread: () => void }) {
  const [tree, setTree] = useState<PermissionGroup[] | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [name, setName] = useState('');
  const [perms, setPerms] = useState<Record<string, boolean>>({});
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const started = useRef(false);

  useEffect(() => {
    const c = new AbortController();
    ApiClient.permissions(c.signal).then(
      (r) => setTree((r as { permissions?: PermissionGroup[] | null }).permissions ?? []),
      (e) => {
        if (!isAccountChange(e)) setError(message(e));
      },
    );
    return () => c.abort();
  }, []);

  const pick = (r: Role | null) => {
    setSelected(r ? r.id : '');
    setName(r ? r.name : '');
    setPerms({ ...(r?.permissions ?? {}) });
  };
  // The first role is selected when the tab opens.
  useEffect(() => {
    if (!started.current && roles.length > 0) {
      started.current = true;
      pick(roles[0]);
    }
  }, [roles]);

  const current = roles.find((r) => r.id === selected);
  const admin = !!perms['system.admin'];
  const act = busyAction(setBusy, setError);
  const save = () =>
    act(async () => {
      const r = (await ApiClient.saveRole({ id: selected || undefined, name: name.trim(), permissions: perms })) as { id?: string };
      if (r.id) setSelected(r.id);
      reread();
    });
  const remove = () =>
    act(async () => {
      if (!selected) return;
      await ApiClient.deleteRole(selected);
      pick(null);
      setSelected(null);
      reread();
    });

  return (
    <div class="roles pad">
      <ul class="role-list">
        {roles.map((r) => (
          <li key={r.id} class={r.id === selected ? 'current' : ''} onClick={() => pick(r)}>
            {r.name}
            {r.builtin && <span class="muted"> встроенная</span>}
          </li>
        ))}
        <li class={selected === '' ? 'current' : ''} onClick={() => pick(null)}>
          + новая роль
        </li>
      </ul>
      {selected !== null && (
        <div class="role-editor">
          <ErrorBanner text={error} />
          <div class="row">
            <input placeholder="Название роли" aria-label="Название роли" value={name} onInput={(e) => setName(value(e))} />
            <button class="primary" disabled={busy || tree === null || name.trim() === ''} onClick={save}>
              Сохранить
            </button>
            {current && !current.builtin && (
              <button disabled={busy} onClick={remove}>
                Удалить
              </button>
            )}
          </div>
          {(tree ?? []).map((g) => (
            <div key={g.title} class="perm-group">
              <div class="card-title">{g.title}</div>
              {(g.items ?? []).map((it) => {
                const other = it.key !== 'system.admin' && admin;
                return (
                  <label key={it.key} class="check perm">
                    <input
                      type="checkbox"
                      disabled={other}
                      checked={other || !!perms[it.key]}
                      onChange={(e) => setPerms((old) => ({ ...old, [it.key]: (e.target as HTMLInputElement).checked }))}
                    />
                    <span>
                      {it.title} <span class="hint">{it.help}</span>
                    </span>
                  </label>
                );
              })}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}

function JournalTab({ entries, error, known }: { entries: AuditEntry[]; error: string; known: Parameters<typeof objectName>[1] }) {
  return (
    <div class="pad">
      <ErrorBanner text={error} />
      <table class="grid">
        <thead>
          <tr>
            <th>Время</th>
            <th>Пользователь</th>
            <th>Действие</th>
            <th>Объект</th>
            <th>Адрес</th>
            <th>Итог</th>
          </tr>
        </thead>
        <tbody>
          {entries.slice(0, 80).map((a) => (
            <tr key={a.id}>
              <td class="mono">{formatDateTime(new Date(a.ts))}</td>
              <td>{a.username || '—'}</td>
              <td>{actionName(a.action)}</td>
              <td class={objectName(a, known) === (a.object_id || '—') ? 'mono' : ''} title={a.object_id}>
                {objectName(a, known)}
              </td>
              <td class="mono">{a.ip || '—'}</td>
              <td>{a.result === 'ok' ? <span class="good-text">Выполнено</span> : <span class="warn-text">Отказано</span>}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
