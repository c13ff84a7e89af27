// Pan, tilt and zoom over the single-camera picture, with presets.
import { useEffect, useRef, useState } from 'preact/hooks';
import { ApiClient, isAccountChange } from '../api';

export interface PtzApi {
  move: (pan: number, tilt: number, zoom: number) => Promise<unknown>;
  stop: () => Promise<unknown>;
}

// The command sequence: a move that ends after its release, with a newer
// command issued meanwhile, is followed by another stop, so a slow move never
// outlives its release.
export class PtzDriver {
  private seq = 0;
  private moving = false;
  error = '';
  onError: (text: string) => void = () => {};
  constructor(private readonly api: PtzApi) {}

  get running(): boolean {
    return this.moving;
  }

  async move(pan: number, tilt: number, zoom: number): Promise<void> {
    const mine = ++this.seq;
    this.moving = true;
    try {
      await this.api.move(pan, tilt, zoom);
      if (mine === this.seq) this.onError('');
    } catch (e) {
      if (mine === this.seq && !isAccountChange(e)) this.onError(e instanceof Error ? e.message : String(e));
    }
    if (!this.moving && mine !== this.seq) void this.send();
  }

  stop(): void {
    this.moving = false;
    void this.send();
  }

  private async send(): Promise<void> {
    ++this.seq;
    try {
      await this.api.stop();
    } catch (e) {
      if (!isAccountChange(e)) this.onError(e instanceof Error ? e.message : String(e));
    }
  }
}

const PAD: [string, string, number, number][] = [
  ['↖', 'Влево-вверх', -1, 1],
  ['↑', 'Вверх', 0, 1],
  ['↗', 'Вправо-вверх', 1, 1],
  ['←', 'Влево', -1, 0],
  ['■', 'Стоп', 0, 0],
  ['→', 'Вправо', 1, 0],
  ['↙', 'Влево-вниз', -1, -1],
  ['↓', 'Вниз', 0, -1],
  ['↘', 'Вправо-вниз', 1, -1],
];

const KEYS: Record<string, [number, number, number]> = {
  ArrowLeft: [-1, 0, 0],
  ArrowRight: [1, 0, 0],
  ArrowUp: [0, 1, 0],
  ArrowDown: [0, -1, 0],
  PageUp: [0, 0, 1],
  PageDown: [0, 0, -1],
};

const typing = (t: EventTarget | null) => t instanceof HTMLElement && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable);

export function PtzPanel({ camera }: { camera: string }) {
  const [speed, setSpeed] = useState(0.75);
  const [error, setError] = useState('');
  const [presets, setPresets] = useState<{ token: string; name: string }[]>([]);
  const [naming, setNaming] = useState<string | null>(null);
  const speedRef = useRef(speed);
  speedRef.current = speed;
  const driver = useRef<PtzDriver | null>(null);
  if (!driver.current) {
    driver.current = new PtzDriver({
      move: (p, t, z) => ApiClient.ptzMove(camera, p, t, z),
      stop: () => ApiClient.ptzStop(camera),
    });
  }
  const d = driver.current;
  d.onError = setError;

  const loadPresets = async () => {
    try {
      const r = (await ApiClient.ptzPresets(camera)) as { presets?: { token: string; name: string }[] | null };
      setPresets(r.presets ?? []);
    } catch (e) {
      if (!isAccountChange(e)) setError(e instanceof Error ? e.message : String(e));
    }
  };

  useEffect(() => {
    void loadPresets();
    const down = (e: KeyboardEvent) => {
      const k = KEYS[e.key];
      if (!k || e.repeat || typing(e.target)) return;
      e.preventDefault();
      const s = speedRef.current;
      void d.move(k[0] * s, k[1] * s, k[2] * s);
    };
    const up = (e: KeyboardEvent) => {
      if (KEYS[e.key] && !typing(e.target) && d.running) d.stop();
    };
    const release = () => {
      if (d.running) d.stop();
    };
    const hidden = () => {
      if (document.hidden) release();
    };
    window.addEventListener('keydown', down);
    window.addEventListener('keyup', up);
    window.addEventListener('blur', release);
    window.addEventListener('mouseup', release);
    document.addEventListener('visibilitychange', hidden);
    return () => {
      window.removeEventListener('keydown', down);
      window.removeEventListener('keyup', up);
      window.removeEventListener('blur', release);
      window.removeEventListener('mouseup', release);
      document.removeEventListener('visibilitychange', hidden);
      if (d.running) d.stop();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [camera]);

  const press = (pan: number, tilt: number, zoom: number) => () => {
    void d.move(pan * speed, tilt * speed, zoom * speed);
  };
  const release = () => {
    if (d.running) d.stop();
  };
  const hold = (pan: number, tilt: number, zoom: number) => ({
    onMouseDown: press(pan, tilt, zoom),
    onTouchStart: press(pan, tilt, zoom),
    onMouseUp: release,
    onMouseLeave: release,
    onTouchEnd: release,
    onTouchCancel: release,
  });
  const savePreset = async () => {
    const name = (naming ?? '').trim() || `Позиция ${presets.length + 1}`;
    setNaming(null);
    try {
      await ApiClient.ptzSavePreset(camera, name);
      await loadPresets();
    } catch (e) {
      if (!isAccountChange(e)) setError(e instanceof Error ? e.message : String(e));
    }
  };

  return (
    <div class="ptz" onPointerDown={(e) => e.stopPropagation()} onWheel={(e) => e.stopPropagation()} onDblClick={(e) => e.stopPropagation()}>
      <div class="ptz-pad">
        {PAD.map(([glyph, title, pan, tilt]) =>
          pan === 0 && tilt === 0 ? (
            <button key={glyph} title={title} onClick={() => d.stop()}>
              {glyph}
            </button>
          ) : (
            <button key={glyph} title={title} {...hold(pan, tilt, 0)}>
              {glyph}
            </button>
          ),
        )}
      </div>
      <div class="row">
        <button title="Приблизить" {...hold(0, 0, 1)}>
          + увеличить
        </button>
        <button title="Отдалить" {...hold(0, 0, -1)}>
          − отдалить
        </button>
      </div>
      <label>
        Скорость {Math.round(speed * 100)}%
        <input type="range" min={0.2} max={1} step={0.1} value={speed} onInput={(e) => setSpeed(Number((e.target as HTMLInputElement).value))} />
      </label>
      <div class="group-caption">Позиции</div>
      {presets.length === 0 && <div class="muted">Позиций нет</div>}
      <div class="ptz-presets">
        {presets.map((p) => (
          <button
            key={p.token}
            onClick={() =>
              ApiClient.ptzGoto(camera, p.token).catch((e) => {
                if (!isAccountChange(e)) setError(e instanceof Error ? e.message : String(e));
              })
            }
          >
            {p.name}
          </button>
        ))}
      </div>
      {naming === null ? (
        <button onClick={() => setNaming('')}>Запомнить</button>
      ) : (
        <div class="row">
          <input
            autoFocus
            placeholder={`Позиция ${presets.length + 1}`}
            value={naming}
            onInput={(e) => setNaming((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') void savePreset();
              if (e.key === 'Escape') {
                e.stopPropagation();
                setNaming(null);
              }
            }}
          />
          <button onClick={savePreset}>Ок</button>
        </div>
      )}
      {error && <div class="bad-text">{error}</div>}
    </div>
  );
}
