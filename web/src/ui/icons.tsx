// Small line icons drawn inline, so no button depends on a font that a
// server host may lack (stock Debian has no colour emoji).
import type { ComponentChildren } from 'preact';

function Icon({ children }: { children: ComponentChildren }) {
  return (
    <svg class="icon" viewBox="0 0 16 16" width="14" height="14" aria-hidden="true" focusable="false">
      <g fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round">
        {children}
      </g>
    </svg>
  );
}

// Magnifier: the zoom lens tool.
export const LensIcon = () => (
  <Icon>
    <circle cx="6.5" cy="6.5" r="4.5" />
    <path d="M10 10l4.5 4.5" />
  </Icon>
);

// Open hand: the pan tool.
export const HandIcon = () => (
  <Icon>
    <path d="M5 8.5V3.5a1 1 0 0 1 2 0V8M7 7.5V2.5a1 1 0 0 1 2 0V8M9 7.5V3.5a1 1 0 0 1 2 0V9M11 8V5.5a1 1 0 0 1 2 0V10c0 3-2 5-4.5 5S4.5 14 3 11.5L1.8 9.3a1 1 0 0 1 1.7-1L5 10" />
  </Icon>
);

// Four corners pointing out: the whole frame.
export const FitIcon = () => (
  <Icon>
    <path d="M2 6V2h4M10 2h4v4M14 10v4h-4M6 14H2v-4" />
  </Icon>
);

// Arrow into a tray: save a picture.
export const DownloadIcon = () => (
  <Icon>
    <path d="M8 2v8M4.5 6.5L8 10l3.5-3.5M2.5 12.5v1h11v-1" />
  </Icon>
);

// Clock with a back arrow: the camera's archive.
export const ArchiveIcon = () => (
  <Icon>
    <path d="M2.5 8a5.5 5.5 0 1 0 1.6-3.9" />
    <path d="M2 2.5v2.5h2.5" />
    <path d="M8 5v3l2 1.5" />
  </Icon>
);
