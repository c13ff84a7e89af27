import type { User } from './api';

export function hasPermission(user: User, perm: string): boolean {
  return !!user.permissions['system.admin'] || !!user.permissions[perm];
}

export function canOnCamera(user: User, perm: string, camera: string): boolean {
  if (user.permissions['system.admin']) return true;
  if (!user.permissions[perm]) return false;
  if (user.all_cameras) return true;
  const r = user.cameras?.[camera];
  if (!r) return false;
  switch (perm) {
    case 'live.view':
      return !!r.live;
    case 'archive.view':
    case 'archive.protect':
      return !!r.archive;
    case 'archive.export':
      return !!r.export;
    case 'camera.ptz':
      return !!r.ptz;
    case 'camera.manage':
    case 'config.edit':
      return !!r.configure;
    case 'events.ack':
      return !!r.live || !!r.archive;
    default:
      return false;
  }
}

export function hasGlobalConfig(user: User): boolean {
  return !!user.permissions['system.admin'] || (!!user.permissions['config.edit'] && user.all_cameras);
}

// Mirrors the server guard on system info, parameters, schedules and events.
export function canView(user: User): boolean {
  return hasPermission(user, 'live.view') || hasPermission(user, 'archive.view');
}

// Mirrors the server guard on the camera list and the effective settings.
export function canReadMetadata(user: User): boolean {
  return ['live.view', 'archive.view', 'camera.manage', 'config.edit', 'users.manage'].some((p) => hasPermission(user, p));
}
