// The toast: one line at the bottom centre; the shell clears it after a while.
import { useLayoutEffect, useState } from 'preact/hooks';

const GAP = 18;

// How far above the window's bottom edge the toast stands: 18 px above the bars that
// sit on that edge (the screens' footers), so it never covers their notes, nor the
// sidebar's foot beside them.
export function toastLift(doc: Document = document, height: number = globalThis.innerHeight): number {
  let top = height;
  for (const footer of doc.querySelectorAll<HTMLElement>('.kt-footer')) {
    const r = footer.getBoundingClientRect();
    if (r.height > 0 && r.bottom >= height - 1 && r.top < top) top = r.top;
  }
  return Math.max(0, height - top) + GAP;
}

export function Toast({ text }: { text: string | null }) {
  const [bottom, setBottom] = useState(GAP);
  useLayoutEffect(() => {
    if (text) setBottom(toastLift());
  }, [text]);
  return (
    <div
      class={text ? 'kt-toast show' : 'kt-toast'}
      role="status"
      aria-hidden={text ? undefined : 'true'}
      style={{ bottom: `${bottom}px` }}
    >
      {text ?? ''}
    </div>
  );
}
