// The walkthrough's stops, where its card goes beside a stop's element, and the
// sample reel the strip shows while it runs.
import type { Frame, Link } from '../capture/captureTexts';

export type Place = 'right' | 'above';

export interface Stop {
  // The data-tour value of the element the stop points at.
  target: string;
  title: string;
  text: string;
  place: Place;
}

export const STOPS: Stop[] = [
  {
    target: 'newnote',
    title: 'One note per meeting',
    text: '+ starts one. Folders group them into projects — you are offered one after your first summary.',
    place: 'right',
  },
  {
    target: 'watch',
    title: 'Watch a window',
    text: 'Press this, then pick your browser, Zoom, Teams or Meet window. Pellinor saves a snapshot each time the slide changes.',
    place: 'right',
  },
  {
    target: 'reel',
    title: 'Your slides land here',
    text: 'Each slide is saved with the note. Click a thumbnail to preview it or copy its text.',
    place: 'above',
  },
  {
    target: 'links',
    title: 'Links from the slides',
    text: 'Every web address, email and QR code on your slides, in one list.',
    place: 'above',
  },
  {
    target: 'summarise',
    title: 'Summarize the meeting',
    text: 'Summarizes the meeting right on this computer, without uploading anything to a cloud AI.',
    place: 'above',
  },
];

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Size {
  width: number;
  height: number;
}

// How far the cut-out reaches beyond the element, and the card's distances.
export const CUTOUT_PAD = 6;
const GAP = 20;
const INSET_ABOVE = 24;
const MARGIN = 12;

// The stop's element box, or null when it is missing or has no area.
export function targetBox(doc: Document, target: string): Box | null {
  const el = [...doc.querySelectorAll('[data-tour]')].find((e) => e.getAttribute('data-tour') === target);
  if (!el) return null;
  const r = el.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return null;
  return { left: r.left, top: r.top, width: r.width, height: r.height };
}

// The card's top-left corner beside box, kept inside the window by 12 pixels
// (never above or left of 12 even when the card does not fit).
export function cardPosition(box: Box, place: Place, card: Size, win: Size): { left: number; top: number } {
  const left = place === 'right' ? box.left + box.width + GAP : box.left + INSET_ABOVE;
  const top = place === 'right' ? box.top + box.height / 2 - card.height / 2 : box.top - GAP - card.height;
  const clamp = (v: number, room: number) => Math.max(MARGIN, Math.min(v, room - MARGIN));
  return { left: clamp(left, win.width - card.width), top: clamp(top, win.height - card.height) };
}

// The sample slides are the page's own pictures, not vault files.
const SAMPLE_HOUR = '2026-03-12T10:';

export const SAMPLE_FRAMES: Frame[] = [1, 2, 3].map((n) => ({
  vaultPath: `tour/slide-${n}.svg`,
  capturedAt: `${SAMPLE_HOUR}${String(n * 2).padStart(2, '0')}:00Z`,
  width: 480,
  height: 300,
  bytes: 700,
  analyzed: true,
  links: null,
  inNote: false,
  keep: false,
}));

export const SAMPLE_LINKS: Link[] = [
  { value: 'https://example.com/roadmap', type: 'url', vaultPath: 'tour/slide-1.svg', frames: 1, exact: false },
  { value: 'https://example.com/pricing', type: 'url', vaultPath: 'tour/slide-2.svg', frames: 1, exact: false },
  { value: 'team@example.com', type: 'email', vaultPath: 'tour/slide-3.svg', frames: 1, exact: false },
];
