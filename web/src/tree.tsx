import { useState } from 'preact/hooks';
import type { CameraView } from './api';
import type { Mode } from './route';

export interface TreeMode {
  // Live view: the cell a camera occupies (1-based), if any.
  cellOf?: (id: string) => number | null;
  selected?: (id: string) => boolean;
  onClick: (id: string) => void;
  onAll?: () => void;
  onNone?: () => void;
  noneLabel?: string;
  clickTitle?: (id: string) => string;
}

function dotClass(c: CameraView): string {
  if (c.running && c.state === 'streaming') return 'dot good';
  if (c.state === 'connecting' || c.state === 'reconnecting') return 'dot warn';
  return 'dot idle';
}

export function CameraTree(props: {
  cameras: CameraView[];
  mode: Mode;
  tree: TreeMode;
  onSettings: (id: string) => void;
}) {
  const [filter, setFilter] = useState('');
  const f = filter.toLowerCase();
  const shown = props.cameras.filter((c) => !f || c.name.toLowerCase().includes(f) || c.host.toLowerCase().includes(f));
  const notStreaming = props.cameras.filter((c) => !(c.running && c.state === 'streaming')).length;
  const t = props.tree;
  return (
    <div class="tree">
      <input class="tree-search" placeholder="Поиск камеры" value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
      <div class="group-caption">
        Объект · {props.cameras.length} камер
        {notStreaming > 0 && <> · {notStreaming} не в эфире</>}
      </div>
      {t.onAll && (
        <div class="row tree-tools">
          <button onClick={t.onAll}>Все</button>
          <button onClick={t.onNone}>{t.noneLabel ?? 'Ни одной'}</button>
        </div>
      )}
      {shown.length === 0 && <div class="muted pad">Ничего не найдено</div>}
      <ul>
        {shown.map((c) => {
          const cell = t.cellOf?.(c.id) ?? null;
          const sel = t.selected?.(c.id) ?? false;
          return (
            <li
              key={c.id}
              class={sel ? 'tree-item selected' : 'tree-item'}
              draggable={props.mode === 'live'}
              onDragStart={(e) => e.dataTransfer?.setData('korvanta/camera', c.id)}
              title={t.clickTitle?.(c.id)}
              onClick={() => t.onClick(c.id)}
            >
              <span class={dotClass(c)} />
              <span class="tree-name">{c.name}</span>
              {sel && <span class="tree-mark">✓</span>}
              {props.mode === 'live' && (
                <span class="tree-figure mono">{cell !== null ? cell : c.running ? Math.round(c.fps) : ''}</span>
              )}
              <button
                class="cog"
                title="Настройки камеры"
                onClick={(e) => {
                  e.stopPropagation();
                  props.onSettings(c.id);
                }}
              >
                ⚙
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
