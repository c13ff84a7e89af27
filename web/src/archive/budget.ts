// Ordinary failures become a lasting error only after many of them or after
// a while, so a short server hiccup never sticks on the tile.

export class FailureBudget {
  error: string | null = null;
  private first: number | null = null;
  private count = 0;

  fail(now: number, message: string): boolean {
    if (this.first === null) this.first = now;
    this.count++;
    if (this.count >= 12 || now - this.first >= 15000) this.error = message;
    return this.error !== null;
  }

  reset(): void {
    this.error = null;
    this.first = null;
    this.count = 0;
  }
}

// Playback expected but the media time standing still for 4 s is a stall.
export class StallWatch {
  private last: number | null = null;
  private since: number | null = null;

  see(mediaTime: number, now: number): void {
    if (mediaTime !== this.last) {
      this.last = mediaTime;
      this.since = now;
    }
  }

  stalled(now: number, expected: boolean): boolean {
    if (!expected) {
      this.clear();
      return false;
    }
    if (this.since === null) this.since = now;
    return now - this.since >= 4000;
  }

  clear(): void {
    this.last = null;
    this.since = null;
  }
}
