// The red line a failed request leaves where it happened; nothing when empty.
export function ErrorBanner({ text }: { text: string | null | undefined }) {
  return text ? (
    <div class="banner bad" role="alert">
      {text}
    </div>
  ) : null;
}
