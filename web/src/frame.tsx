import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ApiClient, isAccountChange, type CameraView, type User } from './api';
import { Poller } from './poller';
import { canOnCamera, canReadMetadata, canView } from './perm';
import { MODES, SECTIONS, effectiveMode, hashFor, modeOffered, parseHash, type Mode } from './route';
import { CameraTree, type TreeMode } from './tree';
import { PasswordDialog } from './password';
import { formatTime } from './format';
import { pages, type ArchiveJump } from './pages';
import { ErrorBanner } from './ui/banner';

function Clock() {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const t = setInterval(() => setNow(new Date()), 1000);
    return () => clearInterval(t);
  }, []);
  return <span class="clock mono">{formatTime(now)}</span>;
}

// A poll the user may not make is never started, so rights lost or gained show up
// with the next "me" answer instead of as a stream of refusals.
function usePoll<T>(
  enabled: boolean,
  fn: (s: AbortSignal) => Promise<T>,
  periodMs: number,
  accept: (v: T) => void,
  reject?: (e: unknown) => void,
) {
  const ref = useRef<Poller<T> | null>(null);
  useEffect(() => {
    if (!enabled) return;
    const p = new Poller(fn, accept, reject);
    ref.current = p;
    p.poll();
    const t = setInterval(() => p.poll(), periodMs);
    return () => {
      clearInterval(t);
      p.close();
      if (ref.current === p) ref.current = null;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [enabled]);
  return ref;
}

export function MainFrame({ user, onSignedOut }: { user: User; onSignedOut: () => void }) {
  const [place, setPlace] = useState(() => parseHash(window.location.hash));
  const [cameras, setCameras] = useState<CameraView[]>([]);
  const [version, setVersion] = useState('');
  const [clientSettings, setClientSettings] = useState({ substreamThresholdCells: 9, osdCorner: 'tr' });
  const [params, setParams] = useState<unknown>(null);
  const [schedules, setSchedules] = useState<unknown>(null);
  const [passwordOpen, setPasswordOpen] = useState(false);
  const [logoutError, setLogoutError] = useState('');
  const [cameraDialog, setCameraDialog] = useState<string | null>(null);
  const [jump, setJump] = useState<ArchiveJump | null>(null);
  const [tree, setTree] = useState<TreeMode | null>(null);
  const lastSection = useRef(place.section);
  const jumpSeq = useRef(0);

  useEffect(() => {
    const onHash = () => setPlace(parseHash(window.location.hash));
    window.addEventListener('hashchange', onHash);
    return () => window.removeEventListener('hashchange', onHash);
  }, []);

  const viewing = canView(user);
  const metadata = canReadMetadata(user);
  useEffect(() => {
    if (!viewing) setVersion('');
  }, [viewing]);
  const camerasPoll = usePoll(
    metadata,
    (s) => ApiClient.cameras(s),
    2000,
    (r) => setCameras(r.cameras ?? []),
  );
  const infoPoll = usePoll(
    viewing,
    (s) => ApiClient.info(s),
    2000,
    (r) => setVersion(String((r as { version?: unknown }).version ?? '')),
    (e) => {
      if (!isAccountChange(e)) setVersion('');
    },
  );
  usePoll(
    viewing,
    (s) => ApiClient.params(s),
    60000,
    (r) => setParams(r),
  );
  usePoll(
    viewing,
    (s) => ApiClient.schedules(s),
    60000,
    (r) => setSchedules(r),
  );
  usePoll(
    metadata,
    (s) => ApiClient.settings(undefined, s),
    60000,
    (r) => {
      const list = ((r as { settings?: { key: string; value: string }[] }).settings ?? []) as { key: string; value: string }[];
      const value = (k: string) => list.find((x) => x.key === k)?.value;
      const cells = Number(value('client.substream_threshold_cells'));
      const corner = value('client.osd_corner');
      setClientSettings((old) => ({
        substreamThresholdCells: Number.isFinite(cells) && cells > 0 ? cells : old.substreamThresholdCells,
        osdCorner: corner ? corner : old.osdCorner,
      }));
    },
  );

  const refreshCameras = useCallback(() => {
    camerasPoll.current?.refresh();
    infoPoll.current?.refresh();
  }, []);

  const mode = effectiveMode(user, place.mode);
  useEffect(() => {
    if (mode && mode !== place.mode) {
      window.location.hash = hashFor({ mode, section: place.section });
    }
  }, [mode, place.mode]);
  if (place.mode === 'settings') lastSection.current = place.section;

  const choose = (m: Mode) => {
    if (m !== 'archive') setJump(null);
    window.location.hash = hashFor({ mode: m, section: lastSection.current });
  };

  const openArchiveAt = useCallback(
    (camera: string, at: Date) => {
      if (!canOnCamera(user, 'archive.view', camera)) return;
      setCameraDialog(null);
      jumpSeq.current++;
      setJump({ camera, at, seq: jumpSeq.current });
      window.location.hash = '#/archive';
    },
    [user],
  );

  const logout = async () => {
    setLogoutError('');
    try {
      await ApiClient.logout();
      onSignedOut();
    } catch (e) {
      if (!isAccountChange(e)) setLogoutError('Не удалось завершить сеанс. Повторите выход.');
    }
  };

  const shownCameras = useMemo(() => {
    if (mode === 'live') return cameras.filter((c) => canOnCamera(user, 'live.view', c.id));
    if (mode === 'archive') return cameras.filter((c) => canOnCamera(user, 'archive.view', c.id));
    return cameras;
  }, [cameras, mode, user]);

  const streaming = cameras.filter((c) => c.running && c.state === 'streaming').length;
  const Page = mode ? pages[mode] : undefined;
  const defaultTree: TreeMode = { onClick: (id) => setCameraDialog(id) };

  return (
    <div class="frame">
      <header class="top">
        <div class="brand">
          КОРВАНТА <span class="badge">VMS</span>
        </div>
        <nav>
          {MODES.filter((m) => modeOffered(user, m.id)).map((m) => (
            <button key={m.id} class={m.id === mode ? 'mode current' : 'mode'} onClick={() => choose(m.id)}>
              {m.title}
            </button>
          ))}
        </nav>
        <div class="spacer" />
        <span class="health" title="Каналы в эфире">
          <span class={streaming < cameras.length ? 'dot warn' : 'dot good'} />
          {streaming} / {cameras.length} каналов
        </span>
        <Clock />
        <span class="version mono">{version}</span>
        <button class="user" title={`${user.roles.join(', ')} · сменить пароль`} onClick={() => setPasswordOpen(true)}>
          {user.username}
        </button>
        <button onClick={logout}>Выход</button>
      </header>
      <ErrorBanner text={logoutError} />
      <div class="body">
        <aside class="side">
          {mode === 'settings' ? (
            <div class="sections">
              <div class="group-caption">Разделы</div>
              <ul>
                {SECTIONS.map((s) => (
                  <li
                    key={s.id}
                    class={s.id === place.section ? 'section current' : 'section'}
                    onClick={() => {
                      window.location.hash = hashFor({ mode: 'settings', section: s.id });
                    }}
                  >
                    {s.title}
                  </li>
                ))}
              </ul>
            </div>
          ) : (
            mode && (
              <CameraTree
                cameras={shownCameras}
                mode={mode}
                tree={tree ?? defaultTree}
                onSettings={(id) => setCameraDialog(id)}
              />
            )
          )}
        </aside>
        <main class="stage">
          {Page && mode ? (
            <Page
              key={mode}
              user={user}
              cameras={shownCameras}
              section={place.section}
              clientSettings={clientSettings}
              params={params}
              schedules={schedules}
              refreshCameras={refreshCameras}
              openCamera={(id) => setCameraDialog(id)}
              openArchiveAt={openArchiveAt}
              jump={mode === 'archive' ? jump : null}
              setTree={setTree}
            />
          ) : (
            <div class="empty-stage muted">{mode ? '' : 'Нет доступных разделов'}</div>
          )}
        </main>
      </div>
      {passwordOpen && <PasswordDialog user={user} onClose={() => setPasswordOpen(false)} />}
      {cameraDialog && cameraDialogHost.render?.({ id: cameraDialog, user, onClose: () => setCameraDialog(null), openArchiveAt })}
    </div>
  );
}

// The camera dialog is another page's; it registers its renderer here.
export const cameraDialogHost: {
  render?: (p: { id: string; user: User; onClose: () => void; openArchiveAt: (camera: string, at: Date) => void }) => preact.JSX.Element;
} = {};
