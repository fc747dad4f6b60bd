// Small helpers the screens share for their own commands.
import { useEffect, useRef } from 'preact/hooks';

// A command's failure as the text the agent wrote for the user.
// A refused clipboard write rejects with a DOMException, whose text is its message.
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  const message = (e as { message?: unknown } | null)?.message;
  return typeof message === 'string' ? message : String(e);
}

// Whether the screen is still shown: answers that arrive after it is gone are dropped.
export function useMounted(): { current: boolean } {
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  return mounted;
}
