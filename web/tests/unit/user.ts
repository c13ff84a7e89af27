import type { User } from '../../src/api';

// A signed-in user with the given permissions and camera rights.
export function user(perms: string[], all = false, cams: User['cameras'] = {}): User {
  return {
    id: 'u',
    username: 'u',
    full_name: '',
    enabled: true,
    roles: [],
    permissions: Object.fromEntries(perms.map((p) => [p, true])),
    all_cameras: all,
    cameras: cams,
  };
}
