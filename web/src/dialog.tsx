import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';

// A modal over a darkened backdrop; Escape or a click outside closes it
// unless the caller says otherwise.
export function Dialog(props: {
  title: ComponentChildren;
  onClose: () => void;
  children: ComponentChildren;
  foot?: ComponentChildren;
  wide?: boolean;
  sticky?: boolean;
}) {
  const { onClose, sticky } = props;
  useEffect(() => {
    if (sticky) return;
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [onClose, sticky]);
  return (
    <div
      class="backdrop"
      onMouseDown={(e) => {
        if (!sticky && e.target === e.currentTarget) onClose();
      }}
    >
      <div class={props.wide ? 'dialog wide' : 'dialog'} role="dialog">
        <div class="dialog-head">{props.title}</div>
        <div class="dialog-body">{props.children}</div>
        {props.foot && <div class="dialog-foot">{props.foot}</div>}
      </div>
    </div>
  );
}
