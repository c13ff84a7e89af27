import { afterEach, describe, expect, it, vi } from 'vitest';
import { h, render } from 'preact';
import { user } from './user';
import { MainFrame } from '../../src/frame';

// Only the frame's own requests matter here; the pages make their own.
vi.mock('../../src/pages', () => ({ pages: {} }));

// The shared polls of the frame, by the path they ask.
const shared = ['/api/v1/cameras', '/api/v1/system/info', '/api/v1/system/params', '/api/v1/schedules', '/api/v1/settings'];

async function polledBy(perms: string[], hash: string): Promise<string[]> {
  const asked: string[] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      asked.push(String(url).split('?')[0]);
      return new Response('{}', { status: 200 });
    }),
  );
  window.location.hash = hash;
  const root = document.createElement('div');
  document.body.appendChild(root);
  render(h(MainFrame, { user: user(perms, true), onSignedOut: () => {} }), root);
  await new Promise((r) => setTimeout(r, 50));
  render(null, root);
  root.remove();
  return shared.filter((p) => asked.includes(p));
}

describe('frame polls', () => {
  afterEach(() => vi.unstubAllGlobals());
  const cases: [string, string[], string, string[]][] = [
    ['user manager', ['users.manage'], '#/users', ['/api/v1/cameras', '/api/v1/settings']],
    ['live viewer', ['live.view'], '#/live', shared],
    ['archive viewer', ['archive.view'], '#/archive', shared],
    ['administrator', ['system.admin'], '#/live', shared],
    ['no readable data', ['audit.view'], '#/users', []],
  ];
  for (const [name, perms, hash, want] of cases) {
    it(name, async () => expect(await polledBy(perms, hash)).toEqual(want));
  }
});
