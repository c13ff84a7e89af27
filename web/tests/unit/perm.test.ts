import { describe, expect, it } from 'vitest';
import type { User } from '../../src/api';
import { user } from './user';
import { canOnCamera, hasGlobalConfig } from '../../src/perm';
import { effectiveMode, hashFor, parseHash } from '../../src/route';

describe('canOnCamera', () => {
  const a = { A: { live: true, archive: false, export: false, ptz: false, configure: false } };
  const cases: [string, User, string, string, boolean][] = [
    ['admin without rows', user(['system.admin']), 'camera.ptz', 'X', true],
    ['permission missing', user([], true), 'live.view', 'A', false],
    ['all cameras', user(['archive.export'], true), 'archive.export', 'Z', true],
    ['live on its camera', user(['live.view'], false, a), 'live.view', 'A', true],
    ['live on another', user(['live.view'], false, a), 'live.view', 'B', false],
    ['archive needs archive', user(['archive.view'], false, a), 'archive.view', 'A', false],
    ['protect needs archive', user(['archive.protect'], false, { A: { archive: true } }), 'archive.protect', 'A', true],
    ['export needs export', user(['archive.export'], false, { A: { archive: true } }), 'archive.export', 'A', false],
    ['ptz', user(['camera.ptz'], false, { A: { ptz: true } }), 'camera.ptz', 'A', true],
    ['manage needs configure', user(['camera.manage'], false, { A: { configure: true } }), 'camera.manage', 'A', true],
    ['config needs configure', user(['config.edit'], false, a), 'config.edit', 'A', false],
    ['ack with live', user(['events.ack'], false, a), 'events.ack', 'A', true],
    ['ack with archive', user(['events.ack'], false, { A: { archive: true } }), 'events.ack', 'A', true],
    ['other permission', user(['users.manage'], false, { A: { configure: true, live: true } }), 'users.manage', 'A', false],
  ];
  for (const [name, u, perm, cam, want] of cases) {
    it(name, () => expect(canOnCamera(u, perm, cam)).toBe(want));
  }
  it('global config', () => {
    expect(hasGlobalConfig(user(['config.edit'], true))).toBe(true);
    expect(hasGlobalConfig(user(['config.edit'], false))).toBe(false);
    expect(hasGlobalConfig(user(['system.admin']))).toBe(true);
  });
});

describe('hash routing', () => {
  const cases: [string, string, string][] = [
    ['', 'live', 'status'],
    ['#/', 'live', 'status'],
    ['#/archive', 'archive', 'status'],
    ['#events', 'events', 'status'],
    ['#/nothing', 'live', 'status'],
    ['#/settings/storage', 'settings', 'storage'],
    ['#/settings/unknown', 'settings', 'status'],
    ['#/settings', 'settings', 'status'],
  ];
  for (const [hash, mode, section] of cases) {
    it(hash || '(empty)', () => expect(parseHash(hash)).toEqual({ mode, section }));
  }
  it('round trip', () => {
    expect(hashFor({ mode: 'settings', section: 'expert' })).toBe('#/settings/expert');
    expect(hashFor({ mode: 'users', section: 'status' })).toBe('#/users');
  });
  it('switches to the first offered mode', () => {
    expect(effectiveMode(user(['users.manage']), 'live')).toBe('users');
    expect(effectiveMode(user(['archive.view']), 'events')).toBe('events');
    expect(effectiveMode(user(['config.edit'], false), 'settings')).toBe('cameras');
    expect(effectiveMode(user([]), 'live')).toBe(null);
  });
});
