// The sound control of an archive tile: one audible tile per page, only at
// speed 1 on the selected tile.
import type { RefObject } from 'preact';
import { useEffect, useState } from 'preact/hooks';

export function SoundControl(p: { video: RefObject<HTMLVideoElement>; enabled: boolean; speedOne: boolean; selected: boolean }) {
  const [audio, setAudio] = useState(false);
  const [on, setOn] = useState(false);
  const [volume, setVolume] = useState(0.7);
  const [note, setNote] = useState('');
  useEffect(() => {
    const v = p.video.current;
    if (!v) return;
    const onAudio = (e: Event) => setAudio(!!(e as CustomEvent).detail);
    const onFocus = (e: Event) => {
      if ((e as CustomEvent).detail !== v) setOn(false);
    };
    v.addEventListener('korvanta-audio', onAudio);
    window.addEventListener('korvanta-audio-focus', onFocus);
    return () => {
      v.removeEventListener('korvanta-audio', onAudio);
      window.removeEventListener('korvanta-audio-focus', onFocus);
    };
  }, [p.video]);
  const audible = on && p.speedOne && p.selected;
  useEffect(() => {
    const v = p.video.current;
    if (!v) return;
    v.muted = !audible;
    v.volume = volume;
  }, [audible, volume]);
  useEffect(() => {
    if (!p.speedOne || !p.selected) setOn(false);
  }, [p.speedOne, p.selected]);
  const enabled = audio && p.enabled;
  const title = !audio ? 'В этом потоке нет аудиодорожки' : !p.speedOne ? 'Звук доступен на скорости ×1' : 'Включить или выключить звук камеры';
  return (
    <span class="arch-sound" onClick={(e) => e.stopPropagation()}>
      <button
        class="small"
        disabled={!enabled}
        title={title}
        aria-label="Звук камеры"
        onClick={() => {
          const next = !on;
          setOn(next);
          setNote('');
          if (next) {
            window.dispatchEvent(new CustomEvent('korvanta-audio-focus', { detail: p.video.current }));
            const v = p.video.current;
            if (v) {
              v.muted = false;
              v.play().catch(() => {
                setOn(false);
                setNote('Нажмите воспроизведение, затем включите звук');
              });
            }
          }
        }}
      >
        {on ? 'Звук вкл.' : 'Звук выкл.'}
      </button>
      {on && (
        <input
          type="range"
          title="Громкость"
          min={0}
          max={1}
          step={0.05}
          value={volume}
          onInput={(e) => setVolume(Number((e.target as HTMLInputElement).value))}
        />
      )}
      {note && <span class="hint">{note}</span>}
    </span>
  );
}
