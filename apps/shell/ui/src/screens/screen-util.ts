// Small helpers the screens share for their own commands.
import { useEffect, useRef } from 'preact/hooks';

export { errorText } from '../bridge';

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
