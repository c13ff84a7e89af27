import { describe, expect, it } from 'vitest';
import { plural, stateWord } from '../../src/format';
import { charCount } from '../../src/password';

describe('Russian forms', () => {
  const cases: [number, string][] = [
    [1, 'камера'], [3, 'камеры'], [5, 'камер'], [11, 'камер'], [12, 'камер'], [14, 'камер'],
    [21, 'камера'], [22, 'камеры'], [111, 'камер'], [0, 'камер'],
  ];
  for (const [n, want] of cases) it(`${n}`, () => expect(plural(n, 'камера', 'камеры', 'камер')).toBe(want));
  it('state words', () => {
    expect(stateWord('streaming')).toBe('в эфире');
    expect(stateWord('weird')).toBe('weird');
  });
  it('counts characters, not bytes', () => {
    expect(charCount('пароль12')).toBe(8);
    expect(charCount('абвг')).toBe(4);
  });
});
