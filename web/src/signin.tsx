import { useState } from 'preact/hooks';
import { ApiClient, type User } from './api';

export function SignIn({ onUser }: { onUser: (u: User) => void }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const submit = async (e: Event) => {
    e.preventDefault();
    if (busy || !username || !password) return;
    setBusy(true);
    setError('');
    try {
      const r = await ApiClient.login(username, password);
      onUser(r.user);
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
      setBusy(false);
    }
  };

  return (
    <div class="signin">
      <form class="signin-box" onSubmit={submit}>
        <div class="brand">
          КОРВАНТА <span class="badge">VMS</span>
        </div>
        <div class="muted">Система видеонаблюдения</div>
        <label>
          Пользователь
          <input
            name="username"
            autoFocus
            autoComplete="username"
            value={username}
            onInput={(e) => setUsername((e.target as HTMLInputElement).value)}
          />
        </label>
        <label>
          Пароль
          <input
            name="password"
            type="password"
            autoComplete="current-password"
            value={password}
            onInput={(e) => setPassword((e.target as HTMLInputElement).value)}
          />
        </label>
        {error && <div class="banner bad">{error}</div>}
        <button class="primary" type="submit" disabled={busy || !username || !password}>
          {busy ? 'Проверка…' : 'Войти'}
        </button>
      </form>
    </div>
  );
}
