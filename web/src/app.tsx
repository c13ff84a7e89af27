import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiClient, ApiError, raiseAccountGeneration, setSignOutHook, type User } from './api';
import { accountChangedNotify } from './account';
import { SignIn } from './signin';
import { MainFrame } from './frame';

type Account = { kind: 'checking' } | { kind: 'none' } | { kind: 'user'; user: User };

export function App() {
  const [account, setAccount] = useState<Account>({ kind: 'checking' });
  const [unreachable, setUnreachable] = useState(false);
  const userId = useRef<string | null>(null);

  // Every change of the account id, to none included, raises the generation
  // and resets the live socket.
  const setUser = (u: User | null) => {
    const id = u ? u.id : null;
    if (id !== userId.current) {
      userId.current = id;
      raiseAccountGeneration();
      accountChangedNotify();
    }
    setAccount(u ? { kind: 'user', user: u } : { kind: 'none' });
  };

  useEffect(() => {
    setSignOutHook(() => setUser(null));
    let timer: ReturnType<typeof setTimeout> | null = null;
    let inFlight = false;
    let closed = false;
    const check = async () => {
      if (inFlight || closed) return;
      inFlight = true;
      try {
        const r = await ApiClient.me();
        setUnreachable(false);
        setUser(r.user);
      } catch (e) {
        if (e instanceof ApiError && e.status === 401) {
          setUnreachable(false);
          setUser(null);
        } else if (userId.current === null && e instanceof Error && e.name !== 'AbortError') {
          setUnreachable(true);
        }
      } finally {
        inFlight = false;
      }
    };
    check();
    timer = setInterval(check, 5000);
    return () => {
      closed = true;
      if (timer) clearInterval(timer);
      setSignOutHook(null);
    };
  }, []);

  if (account.kind === 'checking') {
    return (
      <div class="splash muted">
        {unreachable
          ? 'Сервер временно недоступен. Сохранённый сеанс будет проверен повторно автоматически.'
          : 'Проверка сохранённого сеанса…'}
      </div>
    );
  }
  if (account.kind === 'none') return <SignIn onUser={(u) => setUser(u)} />;
  return <MainFrame key={account.user.id} user={account.user} onSignedOut={() => setUser(null)} />;
}
