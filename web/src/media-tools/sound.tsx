// Pieces shared by the live and archive sound controls: one audible camera
// per page, the audio-track notice of the player and the volume slider.
import { useEffect, useState } from 'preact/hooks';

import { announcedAudio } from '../audionotice';

// Whether the player reports an audio track; `onOtherFocus` runs when another
// control on the page takes the sound. `key` names the video for re-binding.
export function useAudioTrack(video: () => HTMLVideoElement | null, key: unknown, onOtherFocus: () => void): boolean {
  const [audio, setAudio] = useState(false);
  useEffect(() => {
    const v = video();
    if (!v) return;
    const onAudio = (e: Event) => setAudio(!!(e as CustomEvent).detail);
    // The player may have announced its track before this control mounted.
    setAudio(announcedAudio(v));
    const onFocus = (e: Event) => {
      if ((e as CustomEvent).detail !== v) onOtherFocus();
    };
    v.addEventListener('korvanta-audio', onAudio);
    window.addEventListener('korvanta-audio-focus', onFocus);
    return () => {
      v.removeEventListener('korvanta-audio', onAudio);
      window.removeEventListener('korvanta-audio-focus', onFocus);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  return audio;
}

export function takeAudioFocus(video: HTMLVideoElement | null) {
  window.dispatchEvent(new CustomEvent('korvanta-audio-focus', { detail: video }));
}

export function soundTip(audio: boolean, speedOne: boolean): string {
  return !audio ? 'В этом потоке нет аудиодорожки' : !speedOne ? 'Звук доступен на скорости ×1' : 'Включить или выключить звук камеры';
}

export const PLAY_REFUSED = 'Нажмите воспроизведение, затем включите звук';

export function VolumeSlider(p: { volume: number; setVolume: (v: number) => void }) {
  return (
    <input
      type="range"
      title="Громкость"
      min={0}
      max={1}
      step={0.05}
      value={p.volume}
      onInput={(e) => p.setVolume(Number((e.target as HTMLInputElement).value))}
    />
  );
}
