import { useEffect, useReducer, useRef } from 'preact/hooks';
import type { Store } from './state';

// One level deep, so a selector may return a fresh object of the fields it reads.
function same(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) || Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

// Re-renders the calling component when the part of the store it selects
// changes, not on every change of the store.
export function useStore<S, T = S>(store: Store<S>, select: (state: S) => T = (s) => s as unknown as T): T {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  const picked = select(store.state);
  const last = useRef({ picked, select });
  last.current = { picked, select };
  useEffect(() => {
    const check = () => {
      if (!same(last.current.picked, last.current.select(store.state))) bump(undefined);
    };
    const off = store.subscribe(check);
    // A change between the render and this subscription.
    check();
    return () => void off();
  }, [store]);
  return picked;
}
