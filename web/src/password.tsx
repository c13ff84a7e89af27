import { useState } from 'preact/hooks';
import { ApiClient, type User } from './api';
import { Dialog } from './dialog';

// Characters, not bytes: four Cyrillic letters are four.
export function charCount(s: string): number {
  return [...s].length;
}

export function PasswordDialog({ user, onClose }: { user: User; onClose: () => void }) {
  const [old, setOld] = useState('');
  const [next, setNext] = useState('');
  const [again, setAgain] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [done, setDone] = useState(false);
  const n = charCount(next);
  const ok = old !== '' && n >= 8 && next === again && !busy && !done;

  const submit = async () => {
    if (!ok) return;
    setBusy(true);
    setError('');
    try {
      await ApiClient.changePassword(old, next);
      setDone(true);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  const field = (v: string, set: (s: string) => void, onEnter?: () => void) => ({
    type: 'password',
    value: v,
    onInput: (e: Event) => set((e.target as HTMLInputElement).value),
    onKeyDown: (e: KeyboardEvent) => {
      if (e.key === 'Enter' && onEnter) onEnter();
    },
  });

  return (
    <Dialog
      title={<>Смена пароля · {user.username}</>}
      onClose={onClose}
      foot={
        <>
          <button onClick={onClose}>{done ? 'Закрыть' : 'Отмена'}</button>
          <button class="primary" disabled={!ok} onClick={submit}>
            {busy ? 'Смена…' : 'Сменить пароль'}
          </button>
        </>
      }
    >
      <label>
        Текущий пароль
        <input autoComplete="current-password" {...field(old, setOld)} />
      </label>
      <label>
        Новый пароль
        <input autoComplete="new-password" {...field(next, setNext)} />
        <span class={n >= 1 && n <= 7 ? 'hint bad-text' : 'hint'}>Не короче восьми знаков</span>
      </label>
      <label>
        Ещё раз
        <input autoComplete="new-password" {...field(again, setAgain, submit)} />
        {again !== next && <span class="hint bad-text">Пароли не совпадают</span>}
      </label>
      {error && <div class="banner bad">{error}</div>}
      {done && <div class="banner good">Пароль изменён</div>}
    </Dialog>
  );
}
