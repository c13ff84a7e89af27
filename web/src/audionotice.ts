// The players' notice of whether their stream has an audio track: an event
// on the video element, and the last notice kept, so that a sound control
// mounted after the player's first initialisation still learns it.
type Announcer = { dispatchEvent(e: Event): boolean };

const announced = new WeakMap<Announcer, boolean>();

export function announceAudio(video: Announcer, audio: boolean) {
  announced.set(video, audio);
  video.dispatchEvent(new CustomEvent('korvanta-audio', { detail: audio }));
}

export function announcedAudio(video: Announcer): boolean {
  return announced.get(video) ?? false;
}
