import { describe, expect, it } from 'vitest';
import { actionName, canCreate, emptyRow, rolesGrantAdmin, toggleFour, type Role } from '../../src/users/model';

describe('journal action names', () => {
  const cases: [string, string][] = [
    ['auth.login', 'Вход'],
    ['user.password.reset', 'Сброшен пароль'],
    ['user.cameras', 'Изменён доступ к камерам'],
    ['camera.delete', 'Удалена камера'],
    ['event.ack', 'event.ack'],
    ['toString', 'toString'],
  ];
  for (const [a, want] of cases) it(a, () => expect(actionName(a)).toBe(want));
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
