export function SectionBar({ title, cameras }: { title: string; cameras: number }) {
  return (
    <div class="toolbar section-bar">
      <b>{title}</b>
      <span class="dim">действует на {cameras} камер · переопределяется в свойствах камеры</span>
    </div>
  );
}
