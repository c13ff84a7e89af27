import { useEffect, useState } from 'preact/hooks';
import { ApiClient, isAccountChange } from '../api';

import { message } from '../ui/action';
import { ErrorBanner } from '../ui/banner';

interface QStream {
  role: string;
  profile?: string;
  profile_token?: string;
  encoder_token?: string;
  encoding?: string;
  width: number;
  height: number;
  fps: number;
  bitrate_kbps: number;
  gop: number;
  quality?: number;
  options?: {
    resolutions?: { width: number; height: number }[] | null;
    fps_min?: number;
    fps_max?: number;
    bitrate_min?: number;
    bitrate_max?: number;
    gop_min?: number;
    gop_max?: number;
  };
}

// What the tab says when the camera's encoder settings could not be read:
// the device layer's text (English, from the camera client) is only the
// detail under a text of the interface's own.
export function qualityReadNote(error: string): { text: string; detail: string } | null {
  if (!error) return null;
  return {
    text: 'Настройки потоков недоступны: камера не ответила по ONVIF или не поддерживает его. Качество можно изменить в веб-интерфейсе самой камеры.',
    detail: error,
  };
}

type Edit = Partial<Pick<QStream, 'width' | 'height' | 'fps' | 'bitrate_kbps' | 'gop'>>;
const keyOf = (s: QStream) => s.encoder_token || s.profile_token || s.role;

export function QualityTab({ id }: { id: string }) {
  const [streams, setStreams] = useState<QStream[] | null>(null);
  const [error, setError] = useState('');
  const [readError, setReadError] = useState('');
  // Edits not yet applied survive a reread.
  const [edits, setEdits] = useState<Record<string, Edit>>({});
  const [busy, setBusy] = useState('');
  const [notes, setNotes] = useState<Record<string, { text: string; bad: boolean }>>({});

  const read = async () => {
    try {
      const r = (await ApiClient.quality(id)) as { streams?: QStream[] | null; error?: string };
      setStreams(r.streams ?? []);
      setReadError(r.error ?? '');
      setError('');
    } catch (e) {
      if (!isAccountChange(e)) {
        setError(message(e));
        setStreams((old) => old ?? []);
      }
    }
  };
  useEffect(() => {
    void read();
  }, [id]);

  const apply = async (s: QStream) => {
    const k = keyOf(s);
    const v = { ...s, ...edits[k] };
    setBusy(k);
    try {
      const body = {
        profile_token: v.profile_token,
        encoder_token: v.encoder_token,
        profile: v.profile,
        encoding: v.encoding,
        width: v.width,
        height: v.height,
        fps: v.fps,
        bitrate_kbps: v.bitrate_kbps,
        gop: v.gop,
        quality: v.quality,
      };
      const r = (await ApiClient.setQuality(id, body)) as { ok?: boolean; restarted?: boolean; error?: string };
      if (r.ok === false) setNotes((o) => ({ ...o, [k]: { text: r.error || 'Камера отказала', bad: true } }));
      else {
        setNotes((o) => ({ ...o, [k]: { text: r.restarted ? 'Применено, канал переподключается' : 'Применено', bad: false } }));
        setEdits((o) => {
          const n = { ...o };
          delete n[k];
          return n;
        });
      }
      await read();
    } catch (e) {
      if (!isAccountChange(e)) setNotes((o) => ({ ...o, [k]: { text: message(e), bad: true } }));
    } finally {
      setBusy('');
    }
  };

  if (streams === null) return <div class="muted">Загрузка…</div>;
  const readNote = qualityReadNote(readError);
  return (
    <div>
      {readNote && (
        <div class="banner bad quality-note">
          {readNote.text}
          <div class="hint mono quality-detail">{readNote.detail}</div>
        </div>
      )}
      <ErrorBanner text={error} />
      {streams.length === 0 && !error && !readError && <div class="muted">Настроек нет</div>}
      {streams.map((s) => {
        const k = keyOf(s);
        const v = { ...s, ...edits[k] };
        const o = s.options ?? {};
        const offers = [...(o.resolutions ?? [])];
        if (!offers.some((r) => r.width === v.width && r.height === v.height)) offers.push({ width: v.width, height: v.height });
        const set = (e: Edit) => setEdits((old) => ({ ...old, [k]: { ...old[k], ...e } }));
        const num = (label: string, field: 'fps' | 'bitrate_kbps' | 'gop', min?: number, max?: number, step = 1, extra?: string) => (
          <label>
            {label}
            <span class="row">
              <input type="number" step={step} value={v[field]} onInput={(e) => set({ [field]: Number((e.target as HTMLInputElement).value) })} />
              <span class="hint">
                {min !== undefined && `от ${min} `}
                {max !== undefined && `до ${max}`}
                {extra}
              </span>
            </span>
          </label>
        );
        return (
          <div key={k} class="card">
            <div class="card-title">
              {s.role === 'sub' ? 'Второй поток' : 'Основной поток'} · {s.profile} · {s.encoding || 'кодек неизвестен'}
            </div>
            <label>
              Разрешение
              <span class="row">
                <select
                  disabled={(o.resolutions ?? []).length === 0}
                  value={`${v.width}x${v.height}`}
                  onChange={(e) => {
                    const [w, h] = (e.target as HTMLSelectElement).value.split('x').map(Number);
                    set({ width: w, height: h });
                  }}
                >
                  {offers.map((r) => (
                    <option key={`${r.width}x${r.height}`} value={`${r.width}x${r.height}`}>
                      {r.width}×{r.height}
                    </option>
                  ))}
                </select>
                <span class="hint">{(o.resolutions ?? []).length} у камеры</span>
              </span>
            </label>
            {num('Кадров в секунду', 'fps', o.fps_min, o.fps_max)}
            {num('Битрейт, кбит/с', 'bitrate_kbps', o.bitrate_min, o.bitrate_max, 256)}
            {num('Опорный кадр, кадров', 'gop', o.gop_min, o.gop_max, 1, v.fps ? ` · ${(v.gop / v.fps).toFixed(1)} с между опорными` : '')}
            <div class="row">
              <button class="primary" disabled={busy === k} onClick={() => apply(s)}>
                {busy === k ? 'Применение…' : 'Применить'}
              </button>
              {notes[k] && <span class={notes[k].bad ? 'bad-text' : 'good-text'}>{notes[k].text}</span>}
            </div>
          </div>
        );
      })}
    </div>
  );
}
