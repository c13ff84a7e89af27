import type { User } from './api';
import { hasGlobalConfig, hasPermission } from './perm';

export type Mode = 'live' | 'archive' | 'events' | 'cameras' | 'users' | 'settings';

export const MODES: { id: Mode; title: string }[] = [
  { id: 'live', title: 'Просмотр' },
  { id: 'archive', title: 'Архив' },
  { id: 'events', title: 'События' },
  { id: 'cameras', title: 'Камеры' },
  { id: 'users', title: 'Пользователи' },
  { id: 'settings', title: 'Настройки' },
];

export const SECTIONS: { id: string; title: string }[] = [
  { id: 'status', title: 'Состояние' },
  { id: 'record', title: 'Запись' },
  { id: 'storage', title: 'Хранилище' },
  { id: 'motion', title: 'Детекция движения' },
  { id: 'audio', title: 'Звук' },
  { id: 'schedules', title: 'Расписание' },
  { id: 'reactions', title: 'Реакции' },
  { id: 'security', title: 'Доступ и защита' },
  { id: 'expert', title: 'Дополнительно' },
];

export interface Place {
  mode: Mode;
  section: string;
}

export function parseHash(hash: string): Place {
  let h = hash.startsWith('#') ? hash.slice(1) : hash;
  if (h.startsWith('/')) h = h.slice(1);
  const parts = h.split('/');
  const m = MODES.find((x) => x.id === parts[0]);
  const mode: Mode = m ? m.id : 'live';
  let section = 'status';
  if (mode === 'settings' && SECTIONS.some((s) => s.id === parts[1])) section = parts[1];
  return { mode, section };
}

export function hashFor(p: Place): string {
  return p.mode === 'settings' ? `#/settings/${p.section}` : `#/${p.mode}`;
}

export function modeOffered(user: User, mode: Mode): boolean {
  switch (mode) {
    case 'live':
      return hasPermission(user, 'live.view');
    case 'archive':
      return hasPermission(user, 'archive.view');
    case 'events':
      return hasPermission(user, 'live.view') || hasPermission(user, 'archive.view');
    case 'cameras':
      return hasPermission(user, 'camera.manage') || hasPermission(user, 'config.edit');
    case 'users':
      return hasPermission(user, 'users.manage');
    case 'settings':
      return hasGlobalConfig(user);
  }
}

export function offeredModes(user: User): Mode[] {
  return MODES.map((m) => m.id).filter((m) => modeOffered(user, m));
}

// The mode actually shown: the asked one when offered, else the first offered.
export function effectiveMode(user: User, asked: Mode): Mode | null {
  if (modeOffered(user, asked)) return asked;
  return offeredModes(user)[0] ?? null;
}
