import { describe, expect, it } from 'vitest';
import { PtzDriver } from '../../src/live/ptz';

function driver() {
  const log: string[] = [];
  const pending: { resolve: () => void; reject: (e: Error) => void }[] = [];
  const d = new PtzDriver({
    move: (p, t, z) => {
      log.push(`move ${p} ${t} ${z}`);
      return new Promise<void>((resolve, reject) => pending.push({ resolve, reject }));
    },
    stop: async () => {
      log.push('stop');
    },
  });
  const errors: string[] = [];
  d.onError = (t) => errors.push(t);
  return { d, log, pending, errors };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('PtzDriver', () => {
  it('a release during a pending move ends in a stop after the move', async () => {
    const { d, log, pending } = driver();
    const m = d.move(0.75, 0, 0);
    d.stop();
    expect(log).toEqual(['move 0.75 0 0', 'stop']);
    pending[0].resolve();
    await m;
    await tick();
    expect(log).toEqual(['move 0.75 0 0', 'stop', 'stop']);
    expect(d.running).toBe(false);
  });

  it('a move that finishes while still held sends nothing more', async () => {
    const { d, log, pending } = driver();
    const m = d.move(0, 1, 0);
    pending[0].resolve();
    await m;
    expect(log).toEqual(['move 0 1 0']);
    expect(d.running).toBe(true);
  });

  it('a move error shows only while it is the latest command', async () => {
    const { d, pending, errors } = driver();
    const a = d.move(1, 0, 0);
    const b = d.move(0, 1, 0);
    pending[0].reject(new Error('старый'));
    pending[1].reject(new Error('устройство не отвечает'));
    await a;
    await b;
    expect(errors).toEqual(['устройство не отвечает']);
  });
});
