// The sound control of an archive tile: one audible tile per page, only at
// speed 1 on the selected tile.
import type { RefObject } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { PLAY_REFUSED, VolumeSlider, soundTip, takeAudioFocus, useAudioTrack } from '../media-tools/sound';

export function SoundControl(p: { video: RefObject<HTMLVideoElement>; enabled: boolean; speedOne: boolean; selected: boolean }) {
  const [on, setOn] = useState(false);
  const [volume, setVolume] = useState(0.7);
  const [note, setNote] = useState('');
  const audio = useAudioTrack(() => p.video.current, p.video, () => setOn(false));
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
  const title = soundTip(audio, p.speedOne);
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
            takeAudioFocus(p.video.current);
            const v = p.video.current;
            if (v) {
              v.muted = false;
              v.play().catch(() => {
                setOn(false);
                setNote(PLAY_REFUSED);
              });
            }
          }
        }}
      >
        {on ? 'Звук вкл.' : 'Звук выкл.'}
      </button>
      {on && <VolumeSlider volume={volume} setVolume={setVolume} />}
      {note && <span class="hint">{note}</span>}
    </span>
  );
}
