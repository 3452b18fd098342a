import { render } from 'preact';
import { act } from 'preact/test-utils';
import { describe, expect, it } from 'vitest';
import { settle } from '../testing/fakeBridge';
import { mountPoint } from '../testing/mountPoint';
import { PageStores, Store } from './state';
import { useStore } from './useStore';

describe('useStore with a selector', () => {
  let root: HTMLElement;
  mountPoint((r) => (root = r));

  type S = { a: number; b: number; list: number[] };
  const cases: Array<{ name: string; select: (s: S) => unknown; patch: Partial<S>; renders: number }> = [
    { name: 'a field left alone', select: (s) => s.a, patch: { b: 2 }, renders: 0 },
    { name: 'the field selected', select: (s) => s.a, patch: { a: 2 }, renders: 1 },
    { name: 'an object of fields left alone', select: (s) => ({ a: s.a, list: s.list }), patch: { b: 2 }, renders: 0 },
    { name: 'one of an object of fields', select: (s) => ({ a: s.a, list: s.list }), patch: { list: [1] }, renders: 1 },
    { name: 'the whole store, on any change', select: (s) => s, patch: { b: 2 }, renders: 1 },
  ];
  it.each(cases)('re-renders for $name: $renders', async ({ select, patch, renders }) => {
    const store = new Store<S>({ a: 1, b: 1, list: [] });
    let count = 0;
    function View() {
      const picked = useStore(store, select);
      count++;
      return <span>{JSON.stringify(picked)}</span>;
    }
    act(() => render(<View />, root));
    await act(() => settle());
    const before = count;
    store.set(patch);
    await act(() => settle());
    expect(count - before).toBe(renders);
    expect(root.textContent).toBe(JSON.stringify(select(store.state)));
  });
});

describe('the page stores', () => {
  it('route each field of a patch to the store that holds it, and each store hears of it once', () => {
    const stores = new PageStores();
    const heard: string[] = [];
    for (const name of ['notes', 'meeting', 'summary', 'dialogs', 'app'] as const) stores[name].subscribe(() => heard.push(name));
    stores.set({ vaultPath: '/v', hits: [], shortcuts: true });
    expect(heard).toEqual(['notes', 'dialogs']);
    expect([stores.notes.state.vaultPath, stores.dialogs.state.shortcuts, stores.state.vaultPath]).toEqual(['/v', true, '/v']);
    expect(() => stores.set({ nowhere: 1 } as never)).toThrow('no store holds nowhere');
  });
});
