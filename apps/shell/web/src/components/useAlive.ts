import { useEffect, useRef } from 'preact/hooks';

/** A flag that turns false when the component goes away, so late command results are dropped. */
export function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}
