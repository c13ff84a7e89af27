// Data of the users page and the rules its controls follow.
import { charCount } from '../password';

export interface UserEntry {
  id: string;
  username: string;
  full_name: string;
  roles: string[] | null;
  last_login_at?: string;
}

export interface Role {
  id: string;
  name: string;
  builtin: boolean;
  permissions: Record<string, boolean> | null;
}

export interface PermissionGroup {
  title: string;
  items: { key: string; title: string; help: string }[] | null;
}

export interface CameraRow {
  camera_id: string;
  live: boolean;
  archive: boolean;
  export: boolean;
  ptz: boolean;
  configure: boolean;
}

export interface AuditEntry {
  id: number;
  ts: string;
  username: string;
  action: string;
  object_type?: string;
  object_id?: string;
  ip?: string;
  result: string;
}

const ACTIONS: Record<string, string> = {
  'auth.login': 'Вход',
  'auth.logout': 'Выход',
  'access.denied': 'Отказ в доступе',
  'user.create': 'Создан пользователь',
  'user.delete': 'Удалён пользователь',
  'user.password.reset': 'Сброшен пароль',
  'user.roles': 'Изменены роли',
  'user.cameras': 'Изменён доступ к камерам',
  'role.save': 'Сохранена роль',
  'role.delete': 'Удалена роль',
  'settings.backup': 'Снята копия настроек',
  'settings.restore': 'Восстановлены настройки',
  'auth.password': 'Смена пароля',
  'config.set': 'Изменена настройка',
  'camera.create': 'Добавлена камера',
  'camera.delete': 'Удалена камера',
  'user.access': 'Изменён доступ пользователя',
  'camera.update': 'Изменена камера',
  'camera.connect': 'Изменено подключение камеры',
  'camera.quality': 'Изменено качество потока',
  'camera.zones': 'Изменены зоны детектора',
  'camera.pool': 'Камера перенесена в хранилище',
  'camera.ptz.preset': 'Сохранено положение камеры',
  'settings.apply_to': 'Настройки перенесены на камеры',
  'schedule.save': 'Сохранено расписание',
  'schedule.assign': 'Назначено расписание',
  'storage.pool.create': 'Добавлено хранилище',
  'storage.pool.default': 'Выбрано основное хранилище',
  'storage.pool.update': 'Изменено хранилище',
  'storage.pool.delete': 'Удалено хранилище',
  'storage.pool.bind': 'Хранилище привязано к диску',
  'system.tls.install': 'Установлен сертификат',
  'update.check': 'Проверка обновлений',
  'update.download': 'Загрузка обновления',
  'update.apply': 'Установка обновления',
  'event.ack': 'Подтверждено событие',
  'event.note': 'Поставлена метка',
  'archive.export': 'Выгрузка записи',
  'archive.export.cancel': 'Отменена выгрузка',
  'archive.export.delete': 'Удалена выгрузка',
  'archive.protect': 'Защищён архив',
  'archive.unprotect': 'Снята защита архива',
  'ptz.tour.save': 'Сохранён обход',
  'ptz.tour.delete': 'Удалён обход',
  'ptz.tour.run': 'Запуск или остановка обхода',
  'reaction.save': 'Сохранена реакция',
  'reaction.delete': 'Удалена реакция',
  'reaction.test': 'Проверка реакции',
};

// Any other action is shown as its code.
export function actionName(action: string): string {
  return Object.prototype.hasOwnProperty.call(ACTIONS, action) ? ACTIONS[action] : action;
}

// The journal's object: the name of the camera, user or role its id names
// (by the entry's object type, or any of them when it has none), else the
// id as it stands.
export function objectName(
  e: Pick<AuditEntry, 'object_type' | 'object_id'>,
  known: { cameras: { id: string; name: string }[]; users: { id: string; username: string }[]; roles: { id: string; name: string }[] },
): string {
  const id = e.object_id ?? '';
  if (!id) return '—';
  const type = e.object_type ?? '';
  if (!type || type === 'camera') {
    const c = known.cameras.find((x) => x.id === id);
    if (c) return c.name;
  }
  if (!type || type === 'user') {
    const u = known.users.find((x) => x.id === id);
    if (u) return u.username;
  }
  if (!type || type === 'role') {
    const r = known.roles.find((x) => x.id === id);
    if (r) return r.name;
  }
  return id;
}

export const RIGHT_COLUMNS: { key: keyof Omit<CameraRow, 'camera_id'>; title: string }[] = [
  { key: 'live', title: 'Просмотр' },
  { key: 'archive', title: 'Архив' },
  { key: 'export', title: 'Выгрузка' },
  { key: 'ptz', title: 'Поворот' },
  { key: 'configure', title: 'Настройка' },
];

export function emptyRow(camera_id: string): CameraRow {
  return { camera_id, live: false, archive: false, export: false, ptz: false, configure: false };
}

export function hasAnyRight(r: CameraRow): boolean {
  return r.live || r.archive || r.export || r.ptz || r.configure;
}

// A click on a camera's name: the four viewing rights all on when none is
// set, else all off; "configure" stays as it was.
export function toggleFour(r: CameraRow): CameraRow {
  const on = !(r.live || r.archive || r.export || r.ptz);
  return { ...r, live: on, archive: on, export: on, ptz: on };
}

// At least eight characters, counted as characters.
export function passwordLongEnough(p: string): boolean {
  return charCount(p) >= 8;
}

export function canCreate(login: string, password: string, busy: boolean): boolean {
  return !busy && login.trim() !== '' && passwordLongEnough(password);
}

export function rolesGrantAdmin(roles: Role[], chosen: string[]): boolean {
  return roles.some((r) => chosen.includes(r.id) && !!r.permissions?.['system.admin']);
}
