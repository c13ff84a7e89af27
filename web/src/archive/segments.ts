// The segment list rows the archive engines read, with times in ms.

import { ApiClient } from '../api';
import { holds, isoMs, msOf } from './time';

export interface Seg {
  id: string;
  start: string;
  end: string;
  startMs: number;
  endMs: number;
}

export async function listSegments(camera: string, from: number, to: number, signal: AbortSignal): Promise<Seg[]> {
  const r = (await ApiClient.segments(camera, isoMs(from), isoMs(to), signal)) as { segments?: unknown };
  const rows = Array.isArray(r.segments) ? r.segments : [];
  const out: Seg[] = [];
  for (const row of rows as { id?: unknown; start?: unknown; end?: unknown }[]) {
    // Segment ids arrive as JSON numbers.
    const id = typeof row?.id === 'number' && Number.isFinite(row.id) ? String(row.id) : row?.id;
    if (typeof id !== 'string' || id === '' || typeof row.start !== 'string' || typeof row.end !== 'string') continue;
    const s = msOf(row.start);
    const e = msOf(row.end);
    if (!Number.isFinite(s) || !Number.isFinite(e)) continue;
    out.push({ id, start: row.start, end: row.end, startMs: s, endMs: e });
  }
  return out.sort((a, b) => a.startMs - b.startMs);
}

export const holding = (segs: Seg[], t: number) => segs.find((s) => holds(s, t)) ?? null;
