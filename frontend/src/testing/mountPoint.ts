// A node the tests of the calling block render into, under fake timers; the
// tree is unmounted and the node removed after each test.
import { render } from 'preact';
import { afterEach, beforeEach, vi } from 'vitest';

export function mountPoint(take: (root: HTMLElement) => void): void {
  let root: HTMLElement;
  beforeEach(() => {
    vi.useFakeTimers();
    root = document.createElement('div');
    document.body.appendChild(root);
    take(root);
  });
  afterEach(() => {
    render(null, root);
    root.remove();
    vi.useRealTimers();
  });
}
