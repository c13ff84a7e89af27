import { describe, expect, it } from 'vitest';
import { addressWithPort, changedMembers, decodeMask, encodeMask, fallbackMain, maskUri, ownPort, splitHost, uriUser, validMaskSize } from '../../src/cameras/model';

describe('address and port', () => {
  const cases: [string, string, string][] = [
    ['192.168.1.10', '', '192.168.1.10'],
    ['192.168.1.10', '8554', '192.168.1.10:8554'],
    [' cam.local ', ' 554 ', 'cam.local:554'],
    ['192.168.1.10:10554', '8554', '192.168.1.10:10554'],
    ['rtsp://cam/stream', '8554', 'rtsp://cam/stream'],
  ];
  for (const [a, p, want] of cases) it(`${a} + ${p}`, () => expect(addressWithPort(a, p)).toBe(want));
  it('stored hosts split at a trailing port', () => {
    expect(splitHost('cam:554')).toEqual({ address: 'cam', port: '554' });
    expect(splitHost('cam')).toEqual({ address: 'cam', port: '' });
    expect(splitHost('cam:123456')).toEqual({ address: 'cam:123456', port: '' });
    expect(splitHost('::1')).toEqual({ address: '::1', port: '' });
  });
  // The port field shows the address's own port, the one that is sent.
  const own: [string, string][] = [
    ['127.0.0.1:18900', '18900'],
    [' cam.local:8554 ', '8554'],
    ['[::1]:18900', '18900'],
    ['rtsp://127.0.0.1:18900/main', '18900'],
    ['rtsp://admin:pa:ss@cam:10554/ch1?x=1', '10554'],
    ['rtsp://admin:secret@cam/ch1', ''],
    ['rtsp://[fe80::1]:7070', '7070'],
    ['192.168.1.10', ''],
    ['::1', ''],
    ['fe80::1:554', ''],
    ['cam:123456', ''],
    ['', ''],
  ];
  for (const [a, want] of own) it(`own port of ${a || 'nothing'}`, () => expect(ownPort(a)).toBe(want));
});

describe('stream addresses', () => {
  const cases: [string, string][] = [
    ['rtsp://admin:secret@10.0.0.5:554/live', 'rtsp://admin:•••@10.0.0.5:554/live'],
    ['rtsp://admin:p%40ss@10.0.0.5/live', 'rtsp://admin:•••@10.0.0.5/live'],
    ['rtsp://admin@10.0.0.5/live', 'rtsp://admin@10.0.0.5/live'],
    ['rtsp://10.0.0.5/live?u=a@b', 'rtsp://10.0.0.5/live?u=a@b'],
    ['rtsp://a:b@c@host/x', 'rtsp://a:•••@host/x'],
    ['no scheme', 'no scheme'],
  ];
  for (const [uri, want] of cases) it(uri, () => expect(maskUri(uri)).toBe(want));
  it('user name of the main stream', () => {
    expect(uriUser('rtsp://ad%20min:x@h/p')).toBe('ad min');
    expect(uriUser('rtsp://h/p')).toBe('');
  });
  it('fallback main stream', () => {
    expect(fallbackMain([{ uri: 'rtsp://h/first' }], 'h')).toBe('rtsp://h/first');
    expect(fallbackMain([], '10.0.0.5:554')).toBe('rtsp://10.0.0.5:554');
    expect(fallbackMain([], 'rtsp://h/x')).toBe('rtsp://h/x');
  });
});

describe('zone mask', () => {
  it('cell k is bit k mod 8 of byte k div 8', () => {
    const cells = new Array(20 * 15).fill(false);
    cells[0] = true;
    cells[9] = true;
    cells[299] = true;
    const b64 = encodeMask(cells);
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    expect(bytes.length).toBe(38);
    expect([bytes[0], bytes[1], bytes[37]]).toEqual([0x01, 0x02, 0x08]);
    expect(decodeMask(b64, 300)).toEqual(cells);
  });
  it('no cell set is an empty text', () => {
    expect(encodeMask(new Array(300).fill(false))).toBe('');
    expect(decodeMask('', 300).some(Boolean)).toBe(false);
  });
  it('a short or broken mask reads as clear cells', () => {
    expect(decodeMask('AQ==', 16)).toEqual([true, ...new Array(15).fill(false)]);
    expect(decodeMask('%%%', 8).some(Boolean)).toBe(false);
  });
  const sizes: [unknown, unknown, boolean][] = [
    [20, 15, true],
    [64, 64, true],
    [65, 64, false],
    [0, 15, false],
    [2.5, 2, false],
    ['20', 15, false],
  ];
  for (const [c, r, ok] of sizes) it(`size ${c}×${r}`, () => expect(validMaskSize(c, r)).toBe(ok));
});

describe('saves send only changes', () => {
  it('unchanged members are left out', () => {
    expect(changedMembers({ name: 'A', enabled: true }, { name: 'A', enabled: true })).toEqual({});
    expect(changedMembers({ name: 'A', enabled: true }, { name: 'B', enabled: true })).toEqual({ name: 'B' });
  });
});

describe('quality tab', () => {
  it('says in its own words that the encoder settings are unreadable, the device text as detail', async () => {
    const { qualityReadNote } = await import('../../src/cameras/quality');
    expect(qualityReadNote('')).toBeNull();
    const device = 'camera is not available at 127.0.0.1:80 or it does not support ONVIF services';
    const n = qualityReadNote(device);
    expect(n?.detail).toBe(device);
    expect(n?.text).toMatch(/^Настройки потоков недоступны/);
    expect(n?.text.replaceAll('ONVIF', '')).not.toMatch(/[A-Za-z]/);
  });
});
