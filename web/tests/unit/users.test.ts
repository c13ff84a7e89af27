import { describe, expect, it } from 'vitest';
import { actionName, canCreate, emptyRow, objectName, rolesGrantAdmin, toggleFour, type Role } from '../../src/users/model';

describe('journal action names', () => {
  const cases: [string, string][] = [
    ['auth.login', 'Вход'],
    ['user.password.reset', 'Сброшен пароль'],
    ['user.cameras', 'Изменён доступ к камерам'],
    ['camera.delete', 'Удалена камера'],
    ['event.ack', 'Подтверждено событие'],
    ['archive.export', 'Выгрузка записи'],
    ['user.access', 'Изменён доступ пользователя'],
    ['some.future.action', 'some.future.action'],
    ['toString', 'toString'],
  ];
  for (const [a, want] of cases) it(a, () => expect(actionName(a)).toBe(want));
  // Every action the server writes to the journal has a Russian name.
  const written = [
    'access.denied', 'archive.export', 'archive.export.cancel', 'archive.export.delete', 'archive.protect',
    'archive.unprotect', 'auth.login', 'auth.logout', 'auth.password', 'camera.connect', 'camera.create',
    'camera.delete', 'camera.pool', 'camera.ptz.preset', 'camera.quality', 'camera.update', 'camera.zones',
    'config.set', 'event.ack', 'event.note', 'ptz.tour.delete', 'ptz.tour.run', 'ptz.tour.save',
    'reaction.delete', 'reaction.save', 'reaction.test', 'role.delete', 'role.save', 'schedule.assign',
    'schedule.save', 'settings.apply_to', 'settings.backup', 'settings.restore', 'storage.pool.bind',
    'storage.pool.create', 'storage.pool.default', 'storage.pool.delete', 'storage.pool.update',
    'system.tls.install', 'update.apply', 'update.check', 'update.download', 'user.access', 'user.cameras',
    'user.create', 'user.delete', 'user.password.reset', 'user.roles',
  ];
  it('names every written action in Russian', () => {
    const unnamed = written.filter((a) => !/^[А-ЯЁ][а-яё ,]+$/u.test(actionName(a)));
    expect(unnamed).toEqual([]);
  });
});

describe('journal objects', () => {
  const known = {
    cameras: [{ id: 'c1', name: 'Двор' }],
    users: [{ id: 'u1', username: 'operator' }],
    roles: [{ id: 'r1', name: 'Оператор' }],
  };
  const cases: [string, { object_type?: string; object_id?: string }, string][] = [
    ['camera by type', { object_type: 'camera', object_id: 'c1' }, 'Двор'],
    ['user by type', { object_type: 'user', object_id: 'u1' }, 'operator'],
    ['role by type', { object_type: 'role', object_id: 'r1' }, 'Оператор'],
    ['untyped id', { object_id: 'u1' }, 'operator'],
    ['type and id disagree', { object_type: 'camera', object_id: 'u1' }, 'u1'],
    ['unknown id', { object_type: 'camera', object_id: 'gone' }, 'gone'],
    ['permission key', { object_type: 'permission', object_id: 'live.view' }, 'live.view'],
    ['no object', {}, '—'],
  ];
  for (const [name, e, want] of cases) it(name, () => expect(objectName(e, known)).toBe(want));
});

describe('creation rule', () => {
  const cases: [string, string, boolean, boolean][] = [
    ['op', '1234567', false, false],
    ['op', '12345678', false, true],
    ['op', 'абвгдеж', false, false], // 14 bytes, 7 characters
    ['op', 'абвгдежз', false, true],
    ['  ', '12345678', false, false],
    ['op', '12345678', true, false],
  ];
  for (const [login, pw, busy, want] of cases) {
    it(`${JSON.stringify(login)} ${pw} busy=${busy}`, () => expect(canCreate(login, pw, busy)).toBe(want));
  }
});

describe('camera name click', () => {
  it('sets the four viewing rights when none is set, keeping configure', () => {
    const r = toggleFour({ ...emptyRow('c'), configure: true });
    expect(r).toEqual({ camera_id: 'c', live: true, archive: true, export: true, ptz: true, configure: true });
  });
  it('clears all four when any is set', () => {
    expect(toggleFour({ ...emptyRow('c'), export: true })).toEqual(emptyRow('c'));
  });
  it('an administrator role among the chosen ones', () => {
    const roles: Role[] = [
      { id: 'a', name: 'Администратор', builtin: true, permissions: { 'system.admin': true } },
      { id: 'v', name: 'Наблюдатель', builtin: true, permissions: null },
    ];
    expect(rolesGrantAdmin(roles, ['v'])).toBe(false);
    expect(rolesGrantAdmin(roles, ['v', 'a'])).toBe(true);
  });
});
