// A preview with its masked runs as mark elements; every run is a text node.
import { maskRuns } from '../display';

export function MaskedText({ text, warning }: { text: string; warning?: boolean }) {
  return (
    <>
      {maskRuns(text).map((r, i) =>
        r.masked ? (
          <mark key={i} class={warning ? 'is-warning' : undefined}>
            {r.text}
          </mark>
        ) : (
          r.text
        ),
      )}
    </>
  );
}
