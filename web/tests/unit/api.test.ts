import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApiError, raiseAccountGeneration, requestJson, setSignOutHook } from '../../src/api';

function reply(status: number, text: string, statusText = '') {
  return new Response(text, { status, statusText });
}

afterEach(() => {
  vi.unstubAllGlobals();
  setSignOutHook(null);
});

describe('requestJson', () => {
  const cases: { name: string; status: number; text: string; statusText?: string; ok?: unknown; error?: string }[] = [
    { name: 'JSON success', status: 200, text: '{"a":1}', ok: { a: 1 } },
    { name: 'empty success is an object', status: 204, text: '', ok: {} },
    { name: 'bad JSON on success', status: 200, text: '<html>', error: 'Сервер вернул некорректный JSON' },
    { name: 'server error text', status: 403, text: '{"error":"недостаточно прав: users.manage"}', error: 'недостаточно прав: users.manage' },
    { name: 'bad JSON on error', status: 502, text: 'gateway', statusText: 'Bad Gateway', error: '502 Bad Gateway' },
    { name: 'non-text error member', status: 500, text: '{"error":5}', statusText: 'Internal Server Error', error: '500 Internal Server Error' },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      vi.stubGlobal('fetch', vi.fn(async () => reply(c.status, c.text, c.statusText)));
      const p = requestJson('/api/v1/x');
      if (c.error === undefined) {
        await expect(p).resolves.toEqual(c.ok);
      } else {
        const e = (await p.catch((x) => x)) as ApiError;
        expect(e).toBeInstanceOf(ApiError);
        expect(e.message).toBe(c.error);
        expect(e.status).toBe(c.status);
      }
    });
  }

  it('calls the sign-out hook before failing on 401', async () => {
    const order: string[] = [];
    setSignOutHook(() => order.push('hook'));
    vi.stubGlobal('fetch', vi.fn(async () => reply(401, '{"error":"не выполнен вход"}')));
    await requestJson('/api/v1/x').catch(() => order.push('fail'));
    expect(order).toEqual(['hook', 'fail']);
  });

  it('drops a result of another account silently', async () => {
    let resolve!: (r: Response) => void;
    vi.stubGlobal('fetch', vi.fn(() => new Promise<Response>((r) => (resolve = r))));
    const p = requestJson('/api/v1/x');
    raiseAccountGeneration();
    resolve(reply(200, '{"secret":1}'));
    const e = (await p.catch((x) => x)) as ApiError;
    expect(e.name).toBe('AbortError');
    expect(e.message).toBe('Account changed');
  });

  it('sends JSON with the caller headers winning', async () => {
    const f = vi.fn(async (_u: string, _i: RequestInit) => reply(200, '{}'));
    vi.stubGlobal('fetch', f);
    await requestJson('/api/v1/x', { method: 'POST', body: 'x', headers: { 'Content-Type': 'text/plain', 'X-A': '1' } });
    const init = f.mock.calls[0][1] as RequestInit;
    const h = new Headers(init.headers);
    expect(h.get('content-type')).toBe('text/plain');
    expect(h.get('x-a')).toBe('1');
    expect(init.method).toBe('POST');
  });
});
